// The first frame of the real installer's window, as the X server shows it at the map: a
// stand-in window manager maps the window with the server grabbed and takes its picture,
// so the picture is what a person sees first whatever the timing of the installer's paint.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "skin/first_frame.h"
#include "support/installer_e2e.h"
#include "support/x_server.h"

namespace {

class FirstFrameE2eTest : public testsupport::InstallerE2eTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(x_.Start()); }
  testsupport::XServer x_;
};

// Mapped before its first picture reached the server, a window shows black (the bare root of
// Xvfb) until the installer paints; the skin must be there at the map itself.
TEST_F(FirstFrameE2eTest, TheWindowIsDrawnInTheFirstFrameShown) {
  StartServices();
  struct Case {
    const char* name;
    int install_ui;
    const char* window_class;
    int width, height;
  };
  const Case cases[] = {
      {"install window", 0, "tavrins_install", 664, 480},
      {"SDK window", 1, "tavrins_install_sdk", 606, 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skintest::FirstFrameWatch watch(x_.display(), c.window_class);
    ASSERT_TRUE(watch.ok()) << "another client redirects the root of " << x_.display();
    std::vector<std::string> args = DefaultArgs();
    args.insert(args.end(), {"--install-ui", std::to_string(c.install_ui)});
    testsupport::Child installer = StartInstaller(Stamp(WindowConfig()), args, {{"DISPLAY", x_.display()}});
    std::optional<skintest::Frame> frame = watch.Wait(std::chrono::seconds(60));
    installer.Kill(SIGTERM);
    installer.Wait();
    ASSERT_TRUE(frame.has_value()) << "no window was mapped\n" << Diagnostics();
    ASSERT_FALSE(frame->pixels.empty()) << "the window could not be captured at its map";
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    // The skin: its pictures and texts in many colours, next to no black.
    EXPECT_GE(frame->Colours(), 16u);
    EXPECT_LT(frame->BlackShare(), 0.05);
  }
}

}  // namespace
