/*
 * Turns one event into a wire frame and carries that frame to a host over a single TCP connection.
 * The encoder leaves its result in the request's body, and an empty body is the sign that encoding
 * failed. The uploader knows nothing of events: it sends the bytes it is given, closes its sending
 * side and collects the answer until the peer closes too. Its sockets are non-blocking, so that
 * one deadline can cover connecting, sending and receiving together.
 */
#include "skelda/skelda_request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "skelda/utils/log/log.h"
#include "skelda/wire/wire_format.h"

namespace skelda {

SkeldaRequest::SkeldaRequest(std::string event_code, Params params, std::shared_ptr<const RequestEnv> env, bool encode)
    : event_code_(std::move(event_code)), params_(std::move(params)), env_(std::move(env)) {
  if (env_->config.transport == 1)
    uploader_ = std::make_shared<TcpUploader>(env_->running);
  else
    uploader_ = std::make_shared<HttpUploader>();
  if (encode) ReEncode();
}

namespace {

// Cuts `value` to at most `size` bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& value, size_t size) {
  // value[size] is the first byte to be dropped; while it is a continuation byte, the cut would
  // fall inside a character and moves back. The bytes 61 C3 A9 62 cut to 2 find A9 at index 2,
  // step to C3 at index 1 and keep only 61.
  if (value.size() <= size) return;
  while (size > 0 && (static_cast<unsigned char>(value[size]) & 0xC0) == 0x80) --size;
  value.resize(size);
}

}  // namespace

// Shortening changes the parameters themselves, so a store record made afterwards holds the
// shortened values as well.
void SkeldaRequest::ReEncode() {
  for (int i = 0; i < 3; ++i) {
    bool too_big = false;
    std::string frame = wire::EncodeRequest(env_->config.app_key, event_code_, params_, &too_big);
    if (!frame.empty()) {
      body_ = std::move(frame);
      return;
    }
    if (too_big) {
      // One event must fit one frame: halve the longest value until it does.
      auto longest = params_.end();
      for (auto it = params_.begin(); it != params_.end(); ++it) {
        if (longest == params_.end() || it->second.size() > longest->second.size()) longest = it;
      }
      // This ends the halving: each round makes a non-empty value shorter, a single byte becoming
      // none, until the event fits or nothing is left to cut.
      if (longest == params_.end() || longest->second.empty()) break;
      size_t before = longest->second.size();
      CutUtf8(longest->second, before / 2);
      SKLOG(log::kWarn, "event {} too big for one frame: value {} shortened from {} to {} bytes", event_code_,
            longest->first, before, longest->second.size());
      i = -1;  // a shortened event gets its own three tries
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
  // A running transport allows 3000 + 2 x 3000 = 9000 ms in total, a stopping one 500 + 2 x 500 =
  // 1500 ms.
  int connect_ms = running ? 3000 : 500;
  int recv_ms = running ? 3000 : 500;
  // The whole exchange is bounded: a peer that trickles its answer cannot hold the upload
  // thread, or the process exit, any longer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connect_ms + 2 * recv_ms);
  auto left_ms = [&deadline] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  // Waits for `events` until the deadline; false on time-out or error.
  auto wait_for = [&left_ms](int fd, short events, int limit_ms) {
    for (;;) {
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, std::min(limit_ms, left_ms()));
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  };

  addrinfo hints{};
  // IPv4 only, which the cast to sockaddr_in below relies on.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  freeaddrinfo(res);
  addr.sin_port = htons(port);

  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return false;
  int buf = 65536;
  setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);

  int rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) return false;
  if (rc != 0) {
    if (!wait_for(s.fd, POLLOUT, connect_ms)) return false;
    // Writable only means that the connect has finished; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }

  size_t sent = 0;
  while (sent < body.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process.
    ssize_t n = ::send(s.fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(s.fd, POLLOUT, recv_ms)) return false;
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(s.fd, SHUT_WR);

  char chunk[512];
  for (;;) {
    if (!wait_for(s.fd, POLLIN, recv_ms)) return false;
    ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      answer.append(chunk, static_cast<size_t>(n));
      if (answer.size() > kMaxAnswer) return false;  // no answer frame is this long
      continue;
    }
    // The peer's close marks the end of the answer, which may be empty.
    if (n == 0) return true;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    std::printf("recv failed with error: %d\n", errno);
    std::fflush(stdout);
    return false;
  }
}

}  // namespace skelda
