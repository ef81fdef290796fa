// A cpp-httplib server on a free loopback port, run on its own thread.
#pragma once


#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testserver {

class Running {
 public:
  explicit Running(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket already listens; wait until the loop runs so stop() can end it.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Running() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string Url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Server& server() { return *server_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// A plain-HTTP forward proxy on loopback: answers every GET with "via proxy" and keeps the
// request target it received (the absolute URL, for a proxied request).
class RecordingProxy {
 public:
  RecordingProxy() : running_(MakeServer(this)) {}
  std::string url() const { return running_.Url(""); }
  std::string last_target() const {
    std::lock_guard lock(mu_);
    return target_;
  }

 private:
  static std::unique_ptr<httplib::Server> MakeServer(RecordingProxy* self) {
    auto server = std::make_unique<httplib::Server>();
    server->Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(self->mu_);
        self->target_ = req.target;
      }
      res.set_content("via proxy", "text/plain");
    });
    return server;
  }

  mutable std::mutex mu_;
  std::string target_;
  Running running_;  // last: stops before the members its handler uses go
};

// A port nobody listens on: bound, then released.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testserver
