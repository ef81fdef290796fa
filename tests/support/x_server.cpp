#include "support/x_server.h"
#include "support/built_skin.h"

#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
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
XServer::~XServer() {
  if (connection_) XCloseDisplay(static_cast<Display*>(connection_));
}

void XServer::Start() {
  for (const char* tool : {"Xvfb", "xdotool", "scrot"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  // A display number of its own: Xvfb picks a free one and tells it.
  server_ = std::make_unique<skintest::Xvfb>();
  ASSERT_TRUE(server_->ok()) << "Xvfb did not start";
  display_ = server_->display();
}

std::string XServer::Run(const std::vector<std::string>& argv) const {
  std::string out;
  skintest::RunCapture(argv, &out, {"DISPLAY=" + display_});
  return out;
}

std::string XServer::Xdo(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

namespace {

// A window may be gone by the time it is asked about; the answer is then simply empty.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// The viewable windows below `w` whose class matches, in the order `xdotool search` lists them.
void CollectViewable(Display* d, ::Window w, const std::regex& pattern, std::vector<std::string>* ids) {
  ::Window root_return = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, w, &root_return, &parent, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) {
    const ::Window c = children[i];
    XWindowAttributes a{};
    XClassHint hint{};
    if (XGetWindowAttributes(d, c, &a) != 0 && a.map_state == IsViewable && XGetClassHint(d, c, &hint) != 0) {
      if (hint.res_class && std::regex_search(hint.res_class, pattern)) ids->push_back(std::to_string(c));
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    CollectViewable(d, c, pattern, ids);
  }
  if (children) XFree(children);
}

}  // namespace

void* XServer::Connection() const {
  if (!connection_ && !display_.empty()) {
    connection_ = XOpenDisplay(display_.c_str());
    if (connection_) XSetErrorHandler(IgnoreXErrors);
  }
  return connection_;
}

std::vector<std::string> XServer::Windows(const std::string& window_class) const {
  // Asked on a connection of the test's own rather than through a new xdotool process each
  // time: the waits below ask often, and the program under test shares the machine's cores.
  std::vector<std::string> ids;
  auto* d = static_cast<Display*>(Connection());
  if (!d) return ids;
  // The class is a POSIX extended expression, matched without case as xdotool does.
  const std::regex pattern(window_class, std::regex::extended | std::regex::icase);
  CollectViewable(d, DefaultRootWindow(d), pattern, &ids);
  return ids;
}

std::string XServer::FindWindow(const std::string& window_class, const std::function<bool()>& give_up) const {
  // A minute, as WaitUntil: a window program starting under ASan on a loaded machine takes long.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    auto ids = Windows(window_class);
    if (!ids.empty()) return ids.front();
    if (give_up && give_up()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

Geometry XServer::WindowGeometry(const std::string& id) const {
  Geometry g;
  auto* d = static_cast<Display*>(Connection());
  if (!d) return g;
  const ::Window w = std::stoul(id);
  XWindowAttributes a{};
  ::Window child = 0;
  int x = 0, y = 0;
  if (XGetWindowAttributes(d, w, &a) == 0 ||
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child) == 0)
    return g;
  g = {x, y, a.width, a.height};
  return g;
}

void XServer::ClickAt(const Geometry& g, const skin::Rect& r) const {
  const int cx = g.x + (r.left + r.right) / 2, cy = g.y + (r.top + r.bottom) / 2;
  // `mousemove --sync` waits until the pointer moves: with the pointer already there (a second
  // click on the same spot) it would wait until its time-out. Where it is, the test's own
  // connection tells.
  int px = -1, py = -1;
  if (auto* d = static_cast<Display*>(Connection())) {
    ::Window root = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned int mask = 0;
    if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &px, &py, &wx, &wy, &mask) == 0) px = py = -1;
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
