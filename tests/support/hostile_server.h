// A loopback server that misbehaves on purpose: answers that trickle, never end, never start,
// are larger than any cap, or are not what they claim. Every route serves GET and POST.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace testsupport {

// A PNG signature and IHDR chunk stating `width` × `height`, then a few bytes: a picture's
// header without the picture.
inline std::string PngDeclaring(uint32_t width, uint32_t height) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((v >> shift) & 0xFF));
  s += std::string("\x08\x06\0\0\0", 5) + std::string(64, '\0');
  return s;
}

class HostileServer {
 public:
  HostileServer() : running_(Make(this)) {}
  ~HostileServer() { stopping_ = true; }  // providers end before the server joins them

  std::string Url(const std::string& path) const { return running_.Url(path); }

 private:
  using Clock = std::chrono::steady_clock;

  static std::unique_ptr<httplib::Server> Make(HostileServer* self) {
    auto server = std::make_unique<httplib::Server>();
    // Tests may hold many of its answers open at once (a trickle or a silence each).
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    auto route = [&](const std::string& path, httplib::Server::Handler handler) {
      server->Get(path, handler);
      server->Post(path, handler);
    };
    // 10 bytes a second, for a minute.
    route("/slow", [self](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("image/png", [self](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 600 && !self->stopping_; ++i) {
          if (!sink.write("x", 1)) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        sink.done();
        return true;
      });
    });
    // 16 KiB chunks without end.
    route("/endless", [self](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("image/png", [self](size_t, httplib::DataSink& sink) {
        const std::string chunk(16 * 1024, 'e');
        while (!self->stopping_)
          if (!sink.write(chunk.data(), chunk.size())) return false;
        sink.done();
        return true;
      });
    });
    // A stated length of 1 GiB, then bytes as fast as they are taken.
    route("/huge", [self](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size_t(1) << 30, "image/png", [self](size_t, size_t length, httplib::DataSink& sink) {
        const std::string chunk(std::min<size_t>(length, 64 * 1024), 'h');
        if (self->stopping_) return false;
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // The headers, then nothing for a minute.
    route("/silent", [self](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("image/png", [self](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 600 && !self->stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sink.done();
        return true;
      });
    });
    route("/giant.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(PngDeclaring(60000, 60000), "image/png");
    });
    route("/error.png",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>busy</html>", "text/html"); });
    return server;
  }

  std::atomic<bool> stopping_{false};
  LoopbackHttpServer running_;  // last: stops before the flag its providers read goes
};

}  // namespace testsupport
