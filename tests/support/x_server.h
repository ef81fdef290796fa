// A real X server of the test's own (Xvfb on a display number it picks free), and what the
// window tests do on it: find windows by class (on a connection of its own), click at a
// control of a skin layout with xdotool, take a screenshot and read its pixels. One thread
// uses an XServer.
//
//   XServer x;
//   ASSERT_NO_FATAL_FAILURE(x.Start());               // skips the test without Xvfb/xdotool/scrot
//   ... start the program with DISPLAY=x.display() ...
//   std::string id = x.FindWindow("tavrins_install", [&] { return installer.Ended(); });
//   auto g = x.WindowGeometry(id);
//   x.ClickAt(g, ControlRect("tavrin_install_ui.xml", "install_btn"));
//
// Link the test with tavrins_e2e_support (and build tavrins_skin_zip first: ControlRect
// reads the skin archive of the build).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skin/geometry.h"

namespace skin {
class Form;
}
namespace skintest {
class Xvfb;
}

namespace testsupport {

// Where a window is on the screen and how big it is (x = -1 when unknown).
struct Geometry {
  int x = -1, y = -1, w = 0, h = 0;
};

// A screenshot as 0xAARRGGBB pixels, row by row.
struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
};

class XServer {
 public:
  XServer();
  ~XServer();  // stops the server
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Starts Xvfb (1280x800x24 with SHAPE, no TCP) on a free display. Skips the test (GTEST_SKIP) when
  // Xvfb, xdotool or scrot is missing; a fatal failure when the server does not come up.
  // Call through ASSERT_NO_FATAL_FAILURE and return when IsSkipped().
  void Start();
  // ":N", empty before Start.
  const std::string& display() const { return display_; }

  // Output of a program run with DISPLAY set to this server (searched on PATH, no shell).
  std::string Run(const std::vector<std::string>& argv) const;
  std::string Xdo(const std::vector<std::string>& args) const;
  // Visible windows of `window_class` (a POSIX extended expression searched in the class,
  // without case, as `xdotool search --onlyvisible --class` does) now, without waiting.
  std::vector<std::string> Windows(const std::string& window_class) const;
  // The first visible window of `window_class`, waiting up to a minute for it; empty when none
  // came or `give_up` answered true first (e.g. the program ended).
  std::string FindWindow(const std::string& window_class, const std::function<bool()>& give_up = {}) const;
  Geometry WindowGeometry(const std::string& id) const;
  // Moves the pointer to the middle of `r` (window coordinates of the window at `g`) and
  // clicks the left button.
  void ClickAt(const Geometry& g, const skin::Rect& r) const;
  // The whole screen; saved as <png> and read back. Empty when it could not be taken.
  std::optional<Image> Screenshot(const std::filesystem::path& png) const;
  // A window is mapped before its first frame is drawn: screenshots taken until `shows`
  // holds (up to about 5 s); the last one taken, or empty when none could be.
  std::optional<Image> ScreenshotWhen(const std::filesystem::path& png,
                                      const std::function<bool(const Image&)>& shows) const;

 private:
  // The test's own connection to the server (a Display*), opened on first use.
  void* Connection() const;

  std::unique_ptr<skintest::Xvfb> server_;
  std::string display_;
  mutable void* connection_ = nullptr;
};

// Every top-level window mapped on the server from the watch's start on: the server reports
// each map to it, so a window shown only for a moment is not missed.
class MapWatch {
 public:
  explicit MapWatch(const std::string& display);
  ~MapWatch();
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;
  bool ok() const { return display_ != nullptr; }
  // Takes in what the server did up to now (one round trip) and returns every window mapped
  // so far as "<instance>/<class>" ("0x<id>" when it was gone before its class was read).
  const std::vector<std::string>& Poll();

 private:
  void* display_ = nullptr;  // Display*
  std::vector<std::string> mapped_;
};

// Where control `name` of skin layout `layout` (a file of the build's skin archive) lies in
// its window, after `prepare` changed the form (e.g. showed a card). Empty when not found.
skin::Rect ControlRect(const std::string& layout, const std::string& name,
                       const std::function<void(skin::Form&)>& prepare = {});

}  // namespace testsupport
