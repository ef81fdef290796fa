// Whether a window run has a display: real sockets stand in for an X server and a Wayland
// compositor.
#include "installer/boot/display.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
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
