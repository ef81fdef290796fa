/*
 * Finds out whether a graphical display is there by connecting to its socket, and prepares the
 * process for Xlib and the session bus. DisplayReachable takes the names from the environment, and
 * the X11 and Wayland checks turn them into addresses for ConnectWithin. Nothing is sent over the
 * connection, so success means that something is listening, not that it will admit this client.
 * The timeout bounds each connection attempt separately, so one check can last several timeouts.
 */
#include "installer/boot/display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace installer::boot {
namespace {

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Connects `fd` (non-blocking) to `addr` within `timeout`; closes it.
bool ConnectWithin(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  if (fd < 0) return false;
  bool ok = false;
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
    if (connect(fd, addr, len) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t error_len = sizeof error;
      // A socket also becomes ready when its connect fails, so SO_ERROR has to tell the two apart.
      // A timeout makes poll return 0, which counts as unreachable.
      ok = poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
           getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) == 0 && error == 0;
    }
  }
  close(fd);
  return ok;
}

bool UnixSocketReachable(const std::string& path, bool abstract, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.empty() || path.size() + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  // For an abstract name the length decides which bytes belong to it, so a trailing NUL must not
  // be counted; a file path does count its NUL.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  return ConnectWithin(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), reinterpret_cast<sockaddr*>(&addr), len,
                       timeout);
}

}  // namespace

// Xlib requires this before any other Xlib call in the process.
void InitXlibThreads() { XInitThreads(); }

std::string DefaultSessionBusAddress(const std::string& runtime_dir, unsigned uid) {
  const std::string dir = runtime_dir.empty() ? "/run/user/" + std::to_string(uid) : runtime_dir;
  return "unix:path=" + dir + "/bus";
}

void NameTheSessionBus() {
  const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (given && *given) return;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  const std::string address = DefaultSessionBusAddress(runtime_dir ? runtime_dir : "", getuid());
  // Changes the environment of the whole process, so no other thread may be reading it at this
  // moment.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

bool XServerReachable(const std::string& display, std::chrono::milliseconds timeout) {
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = display.substr(0, colon);
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  // Five digits at most also keep std::stoi below from overflowing. ":1.0" arrives here as "1" and
  // leads to the socket X1.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5) return false;
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + number;
    return UnixSocketReachable(path, true, timeout) || UnixSocketReachable(path, false, timeout);
  }
  // A display on another host (ssh forwarding: "localhost:10.0") listens on 6000 + N.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(6000 + std::stoi(number));
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next)
    ok = ConnectWithin(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol), a->ai_addr, a->ai_addrlen,
                       timeout);
  freeaddrinfo(found);
  return ok;
}

bool WaylandReachable(const std::string& name, const std::string& runtime_dir, std::chrono::milliseconds timeout) {
  if (name.empty()) return false;
  // An absolute name is the socket's own path and needs no runtime directory.
  if (name.front() == '/') return UnixSocketReachable(name, false, timeout);
  if (runtime_dir.empty()) return false;
  return UnixSocketReachable(runtime_dir + "/" + name, false, timeout);
}

bool DisplayReachable(std::string* why, std::chrono::milliseconds timeout) {
  // A chosen SDL driver settles the answer without any probe, since it may need no display server.
  if (!Env("SDL_VIDEODRIVER").empty()) return true;
  const std::string display = Env("DISPLAY");
  if (!display.empty() && XServerReachable(display, timeout)) return true;
  const std::string wayland = Env("WAYLAND_DISPLAY");
  if (!wayland.empty() && WaylandReachable(wayland, Env("XDG_RUNTIME_DIR"), timeout)) return true;
  if (why) {
    *why = "no display: ";
    *why += display.empty() ? "DISPLAY is not set" : "no X server at " + display;
    *why += wayland.empty() ? ", WAYLAND_DISPLAY is not set" : ", no Wayland compositor at " + wayland;
  }
  // Only this path fills in the reason; on success the caller's string stays as it was.
  return false;
}

}  // namespace installer::boot
