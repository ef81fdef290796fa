#include "skelda/skelda_request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "skelda/wire/wire_format.h"

namespace skelda {

SkeldaRequest::SkeldaRequest(std::string event_code, Params params, std::shared_ptr<const RequestEnv> env)
    : event_code_(std::move(event_code)), params_(std::move(params)), env_(std::move(env)) {
  if (env_->config.transport == 1)
    uploader_ = std::make_shared<TcpUploader>(env_->running);
  else
    uploader_ = std::make_shared<HttpUploader>();
  ReEncode();
}

void SkeldaRequest::ReEncode() {
  for (int i = 0; i < 3; ++i) {
    std::string frame = wire::EncodeRequest(env_->config.app_key, event_code_, params_);
    if (!frame.empty()) {
      body_ = std::move(frame);
      return;
    }
  }
  body_.clear();
}

namespace {
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

bool TcpUploader::Upload(const std::string& host, uint16_t port, const std::string& body, std::string& answer) {
  bool running = running_ && running_->load();
  int connect_ms = running ? 3000 : 500;
  int recv_ms = running ? 3000 : 500;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  freeaddrinfo(res);
  addr.sin_port = htons(port);

  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return false;
  int buf = 65536;
  setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  timeval tv{recv_ms / 1000, (recv_ms % 1000) * 1000};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  int flags = fcntl(s.fd, F_GETFL, 0);
  fcntl(s.fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) return false;
  fcntl(s.fd, F_SETFL, flags);
  if (rc != 0) {
    pollfd p{s.fd, POLLOUT, 0};
    int n = 0;
    do {
      n = ::poll(&p, 1, connect_ms);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }

  size_t sent = 0;
  while (sent < body.size()) {
    ssize_t n = ::send(s.fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(s.fd, SHUT_WR);

  char chunk[512];
  for (;;) {
    ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      answer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    std::printf("recv failed with error: %d\n", errno);
    std::fflush(stdout);
    return false;
  }
}

}  // namespace skelda
