#include "ipc/ipc_channel.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/prefix.h"

namespace ipc {
namespace {

uint64_t Fnv1a(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string PrefixTag() {
  std::error_code ec;
  std::filesystem::path prefix = platform::Prefix();
  auto canonical = std::filesystem::weakly_canonical(prefix, ec);
  if (!ec) prefix = canonical;
  return fmt::format("{:016x}", Fnv1a(prefix.string()));
}

// sockaddr_un for an abstract name; the length covers exactly the name.
socklen_t MakeAddress(const std::string& abstract_name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  addr->sun_path[0] = '\0';
  std::memcpy(addr->sun_path + 1, abstract_name.data(), abstract_name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
}

// Another process may talk to us only when it runs as our user or as root.
bool TrustedSender(const ucred& cred) {
  return cred.uid == 0 || cred.uid == geteuid() || cred.uid == getuid();
}

int64_t MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

}  // namespace

std::string ChannelAddress(std::string_view name, bool elevated) {
  std::string base = fmt::format("tavrins-ipc/{}/{}/", PrefixTag(), elevated ? 1 : 0);
  // Abstract names hold at most 107 bytes; long channel names are replaced by a digest.
  constexpr size_t kMaxName = sizeof(sockaddr_un::sun_path) - 1;
  if (base.size() + name.size() > kMaxName || name.find('\0') != std::string_view::npos) {
    return base + fmt::format("#{:016x}", Fnv1a(name));
  }
  return base + std::string(name);
}

Channel::~Channel() { Disconnect(); }

bool Channel::Connect(std::string_view name, bool elevated, Mode mode) {
  Disconnect();
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = MakeAddress(ChannelAddress(name, elevated), &addr);
  if (mode == Mode::kSender) {
    // Connecting fails with ECONNREFUSED when nobody is bound to the name.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      close(fd);
      return false;
    }
  } else {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      close(fd);
      return false;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      close(fd);
      return false;
    }
  }
  fd_ = fd;
  return true;
}

void Channel::Disconnect() {
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
}

bool Channel::Send(std::string_view bytes) {
  if (fd_ < 0 || bytes.size() > kMaxPacketBytes) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || attempt == 1) return false;
    // The reader's queue is full: give it a moment to drain, once.
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 200) <= 0) return false;
  }
  return false;
}

void Channel::Wake() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
  }
}

std::string Channel::Receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || wake_fd_ < 0) return {};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<char> buffer(kMaxPacketBytes + 1);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = poll(fds, 2, static_cast<int>(MillisLeft(deadline)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    if (fds[1].revents & POLLIN) return {};
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return {};
      continue;
    }

    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return {};
    }
    bool trusted = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
        trusted = TrustedSender(cred);
      }
    }
    bool oversized = (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > kMaxPacketBytes;
    if (!trusted || oversized || n == 0) {
      if (MillisLeft(deadline) == 0) return {};
      continue;
    }
    return std::string(buffer.data(), static_cast<size_t>(n));
  }
}

}  // namespace ipc
