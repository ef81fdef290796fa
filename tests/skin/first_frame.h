// The first frame of a window as the X server shows it. A stand-in window manager of the
// test: the map requests of top-level windows come to it (SubstructureRedirect on the root),
// and for each one of a given class it grabs the server, maps the window and takes its
// picture before any other client is served. So the picture is exactly what the server shows
// at the map, whatever the timing of the program that asked for it; a program that paints only
// after the map shows black there (the bare root of Xvfb). Other windows are mapped and
// configured as asked.
//
//   skintest::FirstFrameWatch watch(display, "tavrins_install");   // before the window shows
//   ASSERT_TRUE(watch.ok());
//   ... the program shows its window ...
//   std::optional<skintest::Frame> f = watch.Wait(std::chrono::seconds(60));  // the first map
// The watch must live on a server without a window manager (a test's own Xvfb).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace skintest {

// 0xRRGGBB pixels, row by row.
struct Frame {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  // How many different colours (counting stops at `limit`).
  size_t Colours(size_t limit = 64) const {
    std::set<uint32_t> seen;
    for (uint32_t p : pixels) {
      if (seen.size() >= limit) break;
      seen.insert(p);
    }
    return seen.size();
  }
  // The share of pure black pixels, 0..1.
  double BlackShare() const {
    if (pixels.empty()) return 1;
    size_t black = 0;
    for (uint32_t p : pixels) black += p == 0;
    return double(black) / double(pixels.size());
  }
};

class FirstFrameWatch {
 public:
  FirstFrameWatch(const std::string& display, std::string window_class) : class_(std::move(window_class)) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    previous_handler_ = XSetErrorHandler(IgnoreErrors);
    redirect_refused_ = false;
    // Only one client may redirect the root; a window manager already there refuses us.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display_, False);
    if (redirect_refused_) {
      XSetErrorHandler(previous_handler_);
      XCloseDisplay(display_);
      display_ = nullptr;
      return;
    }
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~FirstFrameWatch() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (display_) {
      // The redirect is given up before the call returns: the server drops a closed
      // connection's only when it notices the close, and a next watch asking before that
      // would be refused.
      XSelectInput(display_, DefaultRootWindow(display_), NoEventMask);
      XSync(display_, False);
      XCloseDisplay(display_);
      XSetErrorHandler(previous_handler_);
    }
  }
  FirstFrameWatch(const FirstFrameWatch&) = delete;
  FirstFrameWatch& operator=(const FirstFrameWatch&) = delete;

  bool ok() const { return display_ != nullptr; }

  // The frame taken when the `n`th map (from 1) of a window of the class was done, waiting
  // up to `timeout`; empty pixels when its picture could not be taken.
  std::optional<Frame> Wait(std::chrono::milliseconds timeout, size_t n = 1) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
    if (n == 0 || frames_.size() < n) return std::nullopt;
    return frames_[n - 1];
  }

 private:
  static inline std::atomic<bool> redirect_refused_{false};
  static int IgnoreErrors(Display*, XErrorEvent* e) {
    if (e->request_code == 2 /* X_ChangeWindowAttributes */ && e->error_code == BadAccess) redirect_refused_ = true;
    return 0;
  }

  bool HasClass(::Window w) const {
    XClassHint hint{};
    if (!XGetClassHint(display_, w, &hint)) return false;
    const bool match = (hint.res_name && class_ == hint.res_name) || (hint.res_class && class_ == hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match;
  }

  // Maps `w` and takes its picture with no other client served in between.
  std::optional<Frame> MapAndCapture(::Window w) {
    XGrabServer(display_);
    XMapWindow(display_, w);
    std::optional<Frame> out;
    XWindowAttributes a{};
    if (XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable) {
      if (XImage* image = XGetImage(display_, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap)) {
        Frame f;
        f.width = a.width;
        f.height = a.height;
        f.pixels.resize(size_t(f.width) * size_t(f.height));
        for (int y = 0; y < f.height; ++y)
          for (int x = 0; x < f.width; ++x)
            f.pixels[size_t(y) * size_t(f.width) + size_t(x)] = uint32_t(XGetPixel(image, x, y)) & 0xffffff;
        XDestroyImage(image);
        out = std::move(f);
      }
    }
    XUngrabServer(display_);
    XFlush(display_);
    return out;
  }

  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (XPending(display_) == 0) {
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type == MapRequest) {
        const ::Window w = ev.xmaprequest.window;
        if (HasClass(w)) {
          std::optional<Frame> f = MapAndCapture(w);
          std::lock_guard lock(mutex_);
          frames_.push_back(f ? std::move(*f) : Frame{});
          cv_.notify_all();
        } else {
          XMapWindow(display_, w);
          XFlush(display_);
        }
      } else if (ev.type == ConfigureRequest) {
        const XConfigureRequestEvent& c = ev.xconfigurerequest;
        XWindowChanges changes{c.x, c.y, c.width, c.height, c.border_width, c.above, c.detail};
        XConfigureWindow(display_, c.window, unsigned(c.value_mask), &changes);
        XFlush(display_);
      } else if (ev.type == CirculateRequest) {
        XCirculateSubwindows(display_, ev.xcirculaterequest.parent,
                             ev.xcirculaterequest.place == PlaceOnTop ? RaiseLowest : LowerHighest);
        XFlush(display_);
      }
    }
  }

  std::string class_;
  Display* display_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;  // one a map of the class
  XErrorHandler previous_handler_ = nullptr;
  std::jthread thread_;
};

}  // namespace skintest
