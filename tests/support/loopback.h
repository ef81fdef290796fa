// The loopback servers of the tests: a cpp-httplib server on a free port run on its own
// thread, a recording proxy, a raw TCP server whose connections a test answers byte by byte,
// and a port nobody listens on.
#pragma once

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// Serves `server` on 127.0.0.1 until the object goes.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket already listens; wait until the loop runs so stop() can end it.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LoopbackHttpServer() {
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
  LoopbackHttpServer running_;  // last: stops before the members its handler uses go
};

// A raw TCP server on 127.0.0.1 for answers no HTTP library would give: `connection` gets
// each accepted socket (and its number, from 0) on the server's thread, up to `connections`
// of them, and closes nothing (the server closes the socket after it).
class RawServer {
 public:
  using Connection = std::function<void(int fd, int index)>;
  RawServer(int connections, Connection connection) : connection_(std::move(connection)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++accepted_;
        connection_(c, i);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The connections accepted so far.
  int accepted() const { return accepted_; }

  // Reads until the end of the request's header block (or the peer's end); what was read.
  static std::string ReadHead(int fd) {
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    return head;
  }
  // Sends all of `bytes` (no SIGPIPE); false when the peer is gone.
  static bool Send(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  Connection connection_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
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

}  // namespace testsupport
