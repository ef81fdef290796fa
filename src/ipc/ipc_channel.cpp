#include "ipc/ipc_channel.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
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

constexpr char kFolder[] = "ipc";

// The file name of a channel variant: the flag, then the name; a name that would not make
// a plain file name is replaced by its digest.
std::string SocketFileName(std::string_view name, bool elevated) {
  bool plain = !name.empty() && name.size() <= 80 && name[0] != '.';
  for (char c : name) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.');
  }
  return fmt::format("{}-{}", elevated ? 1 : 0, plain ? std::string(name) : fmt::format("#{:016x}", Fnv1a(name)));
}

// The channels' folder, opened without following links: -1 unless it is private (no
// access for group or others) and owned by the owner of the prefix. `create` makes it.
int OpenChannelFolder(bool create) {
  const std::filesystem::path prefix = platform::Prefix();
  int prefix_fd = open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (prefix_fd < 0) return -1;
  struct stat prefix_st;
  if (fstat(prefix_fd, &prefix_st) != 0) {
    close(prefix_fd);
    return -1;
  }
  if (create && mkdirat(prefix_fd, kFolder, 0700) == 0 && geteuid() == 0 && prefix_st.st_uid != 0) {
    // Made by root in a user's prefix: the user's own processes listen there too.
    fchownat(prefix_fd, kFolder, prefix_st.st_uid, prefix_st.st_gid, AT_SYMLINK_NOFOLLOW);
  }
  int fd = openat(prefix_fd, kFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(prefix_fd);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != prefix_st.st_uid || (st.st_mode & 077) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An address naming `file` inside the opened folder, whatever the folder's path length.
socklen_t MakeAddress(int folder_fd, const std::string& file, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  std::string path = fmt::format("/proc/self/fd/{}/{}", folder_fd, file);
  if (path.size() >= sizeof(addr->sun_path)) return 0;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Takes the lock that makes this process the one receiver of `file`. The lock file is
// removed by its holder on disconnect; a lock taken on a file removed meanwhile is retried.
int LockName(int folder_fd, const std::string& file) {
  const std::string lock = file + ".lock";
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Read-only: a lock needs no write access.
    int fd = openat(folder_fd, lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return -1;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && fstatat(folder_fd, lock.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
    close(fd);
  }
  return -1;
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

std::filesystem::path ChannelSocketPath(std::string_view name, bool elevated) {
  return platform::Prefix() / kFolder / SocketFileName(name, elevated);
}

Channel::~Channel() { Disconnect(); }

bool Channel::Connect(std::string_view name, bool elevated, Mode mode) {
  Disconnect();
  int folder = OpenChannelFolder(mode == Mode::kReceiver);
  if (folder < 0) return false;
  const std::string file = SocketFileName(name, elevated);
  sockaddr_un addr;
  socklen_t len = MakeAddress(folder, file, &addr);
  int fd = len == 0 ? -1 : socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    close(folder);
    return false;
  }
  if (mode == Mode::kSender) {
    // Connecting fails when nobody is bound to the name.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    close(folder);
    if (!ok) {
      close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }
  int lock = LockName(folder, file);
  int on = 1;
  bool ok = lock >= 0 && setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0;
  if (ok) {
    // Holding the name: a socket file still there was left by a receiver that is gone.
    unlinkat(folder, file.c_str(), 0);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  if (ok) wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!ok || wake_fd_ < 0) {
    if (lock >= 0) close(lock);
    close(fd);
    close(folder);
    return false;
  }
  fd_ = fd;
  dir_fd_ = folder;
  lock_fd_ = lock;
  file_ = file;
  return true;
}

void Channel::Disconnect() {
  if (lock_fd_ >= 0) {
    // Removed while the name is still held, so no later receiver loses its files.
    unlinkat(dir_fd_, file_.c_str(), 0);
    unlinkat(dir_fd_, (file_ + ".lock").c_str(), 0);
    close(lock_fd_);
  }
  if (dir_fd_ >= 0) close(dir_fd_);
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
  dir_fd_ = -1;
  lock_fd_ = -1;
  file_.clear();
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
