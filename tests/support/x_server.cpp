#include "support/x_server.h"
#include "support/built_skin.h"

#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "skin/archive.h"
#include "skin/form.h"
#include "skin/xvfb.h"
#include "support/installer_e2e.h"

// Last: Xlib defines names such as Bool and None as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;

namespace testsupport {

XServer::XServer() = default;
XServer::~XServer() = default;

void XServer::Start() {
  for (const char* tool : {"Xvfb", "xdotool", "scrot"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  // A display number of its own: Xvfb picks a free one and tells it.
  server_ = std::make_unique<skintest::Xvfb>();
  ASSERT_TRUE(server_->ok()) << "Xvfb did not start";
  display_ = server_->display();
}

std::string XServer::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> with_display{"env", "DISPLAY=" + display_};
  with_display.insert(with_display.end(), argv.begin(), argv.end());
  std::string out;
  skintest::RunCapture(with_display, &out);
  return out;
}

std::string XServer::Xdo(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

std::vector<std::string> XServer::Windows(const std::string& window_class) const {
  std::vector<std::string> ids;
  std::istringstream out(Xdo({"search", "--onlyvisible", "--class", window_class}));
  for (std::string id; out >> id;) ids.push_back(id);
  return ids;
}

std::string XServer::FindWindow(const std::string& window_class, const std::function<bool()>& give_up) const {
  for (int i = 0; i < 300; ++i) {
    auto ids = Windows(window_class);
    if (!ids.empty()) return ids.front();
    if (give_up && give_up()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

Geometry XServer::WindowGeometry(const std::string& id) const {
  Geometry g;
  std::istringstream lines(Xdo({"getwindowgeometry", "--shell", id}));
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("X=", 0) == 0) g.x = std::stoi(l.substr(2));
    if (l.rfind("Y=", 0) == 0) g.y = std::stoi(l.substr(2));
    if (l.rfind("WIDTH=", 0) == 0) g.w = std::stoi(l.substr(6));
    if (l.rfind("HEIGHT=", 0) == 0) g.h = std::stoi(l.substr(7));
  }
  return g;
}

void XServer::ClickAt(const Geometry& g, const skin::Rect& r) const {
  const int cx = g.x + (r.left + r.right) / 2, cy = g.y + (r.top + r.bottom) / 2;
  // `mousemove --sync` waits until the pointer moves: with the pointer already there (a second
  // click on the same spot) it would wait until its time-out.
  int px = -1, py = -1;
  std::istringstream at(Xdo({"getmouselocation", "--shell"}));
  for (std::string l; std::getline(at, l);) {
    if (l.rfind("X=", 0) == 0) px = std::stoi(l.substr(2));
    if (l.rfind("Y=", 0) == 0) py = std::stoi(l.substr(2));
  }
  if (px != cx || py != cy) Xdo({"mousemove", "--sync", std::to_string(cx), std::to_string(cy)});
  Xdo({"click", "1"});
}

std::optional<Image> XServer::Screenshot(const fs::path& png) const {
  Run({"scrot", "-o", png.string()});
  SDL_Surface* raw = IMG_Load(png.c_str());
  if (!raw) return std::nullopt;
  SDL_Surface* s = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(raw);
  if (!s) return std::nullopt;
  Image image;
  image.width = s->w;
  image.height = s->h;
  image.pixels.resize(static_cast<size_t>(s->w) * s->h);
  for (int y = 0; y < s->h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(s->pixels) + y * s->pitch);
    std::copy(row, row + s->w, image.pixels.begin() + static_cast<ptrdiff_t>(y) * s->w);
  }
  SDL_FreeSurface(s);
  return image;
}

std::optional<Image> XServer::ScreenshotWhen(const fs::path& png,
                                             const std::function<bool(const Image&)>& shows) const {
  std::optional<Image> last;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto image = Screenshot(png)) {
      last = std::move(image);
      if (shows(*last)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

namespace {

// A watched window may be gone by the time its class is asked for.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

MapWatch::MapWatch(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  XSetErrorHandler(IgnoreXErrors);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  display_ = d;
}

MapWatch::~MapWatch() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

const std::vector<std::string>& MapWatch::Poll() {
  auto* d = static_cast<Display*>(display_);
  if (!d) return mapped_;
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != MapNotify) continue;
    XClassHint hint{};
    if (XGetClassHint(d, ev.xmap.window, &hint) != 0) {
      mapped_.push_back(std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : ""));
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    } else {
      std::ostringstream id;
      id << "0x" << std::hex << ev.xmap.window;
      mapped_.push_back(id.str());
    }
  }
  return mapped_;
}

skin::Rect ControlRect(const std::string& layout, const std::string& name,
                       const std::function<void(skin::Form&)>& prepare) {
  auto form = skin::Form::Load(BuiltSkin(), layout);
  if (!form) return {};
  if (prepare) prepare(*form);
  form->DoLayout();
  auto* c = form->FindControl(name);
  return c ? c->pos() : skin::Rect{};
}

}  // namespace testsupport
