// Whether a window run has a display: real sockets stand in for an X server and a Wayland
// compositor.
#include "installer/boot/display.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/temp_prefix.h"

namespace {

using installer::boot::WaylandReachable;
using installer::boot::XServerReachable;
constexpr std::chrono::milliseconds kWait{1000};

// A listening Unix socket at `path`; closed with the object.
class Listener {
 public:
  // `abstract`: in the abstract namespace, as X servers also listen.
  explicit Listener(const std::string& path, bool abstract = false) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t at = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + at, path.data(), std::min(path.size(), sizeof addr.sun_path - 1 - at));
    const auto len = static_cast<socklen_t>(abstract ? offsetof(sockaddr_un, sun_path) + 1 + path.size() : sizeof addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 4) == 0;
  }
  ~Listener() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(DisplayTest, WaylandSocketIsReachableOnlyWhileSomeoneListens) {
  testsupport::TempDir dir;
  const std::string runtime = dir.path().string();
  {
    Listener compositor(runtime + "/wayland-test");
    ASSERT_TRUE(compositor.ok());
    EXPECT_TRUE(WaylandReachable("wayland-test", runtime, kWait));
    EXPECT_TRUE(WaylandReachable(runtime + "/wayland-test", "", kWait)) << "an absolute path";
    EXPECT_FALSE(WaylandReachable("wayland-test", "", kWait)) << "a name without a runtime folder";
    EXPECT_FALSE(WaylandReachable("wayland-other", runtime, kWait));
  }
  // The socket file stays behind a compositor that is gone: not a display.
  EXPECT_FALSE(WaylandReachable("wayland-test", runtime, kWait));
}

TEST(DisplayTest, XServerListeningInTheAbstractNamespaceIsReachable) {
  // A display number of this process's own: the abstract namespace is machine-wide.
  const std::string number = std::to_string(30000 + getpid() % 30000);
  Listener server("/tmp/.X11-unix/X" + number, true);
  ASSERT_TRUE(server.ok());
  for (const std::string& display : {":" + number, ":" + number + ".0", "unix:" + number})
    EXPECT_TRUE(XServerReachable(display, kWait)) << display;
}

TEST(DisplayTest, MalformedOrUnservedXDisplaysAreNotReachable) {
  struct Case {
    const char* name;
    const char* display;
  } cases[] = {
      {"empty", ""},
      {"no colon", "0"},
      {"no number", ":"},
      {"letters", ":x"},
      {"unserved number", ":9871"},
      {"unserved screen", ":9871.0"},
      {"too long", ":123456"},
      {"unserved tcp", "127.0.0.1:9871"},
  };
  for (const auto& c : cases) EXPECT_FALSE(XServerReachable(c.display, kWait)) << c.name;
}

}  // namespace

// The session bus named when none is given: the user's standard socket, never an address that
// would make libdbus start a bus of its own; a given address is kept.
TEST(DisplayTest, TheSessionBusIsNamedOnlyWhenNoneIsGiven) {
  struct Case {
    const char* name;
    const char* given;  // null: unset
    const char* runtime_dir;
    std::string expected;
  };
  const std::string own = "/run/user/" + std::to_string(getuid()) + "/bus";
  const Case cases[] = {
      {"unset, runtime dir", nullptr, "/tmp/rt", "unix:path=/tmp/rt/bus"},
      {"unset, no runtime dir", nullptr, "", "unix:path=" + own},
      {"empty counts as unset", "", "/tmp/rt", "unix:path=/tmp/rt/bus"},
      {"given is kept", "unix:abstract=/tmp/dbus-x,guid=1", "/tmp/rt", "unix:abstract=/tmp/dbus-x,guid=1"},
  };
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string keep_bus = saved_bus ? saved_bus : "";
  const char* saved_rt = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep_rt = saved_rt ? saved_rt : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.given) {
      setenv("DBUS_SESSION_BUS_ADDRESS", c.given, 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (*c.runtime_dir) {
      setenv("XDG_RUNTIME_DIR", c.runtime_dir, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    installer::boot::NameTheSessionBus();
    const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(now ? std::string(now) : "", c.expected);
  }
  saved_bus ? setenv("DBUS_SESSION_BUS_ADDRESS", keep_bus.c_str(), 1) : unsetenv("DBUS_SESSION_BUS_ADDRESS");
  saved_rt ? setenv("XDG_RUNTIME_DIR", keep_rt.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
}
