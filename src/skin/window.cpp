#include "skin/window.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_syswm.h>
#include <SDL_ttf.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "skin/archive.h"

namespace skin {

namespace {

constexpr uint32_t kCloseMessage = 0x0010;  // the role of WM_CLOSE: wparam = result

struct Posted {
  uint64_t serial;
  uint32_t msg;
  uintptr_t wparam;
  intptr_t lparam;
};

std::mutex g_mu;  // guards the maps below (posting and timers come from other threads)
std::unordered_map<uint64_t, Window*> g_windows;        // serial -> window
std::unordered_map<int, std::pair<uint64_t, std::pair<Control*, int>>> g_timers;  // key -> owner
std::atomic<uint64_t> g_next_serial{1};
std::atomic<int> g_next_timer{1};
uint32_t g_post_event = 0, g_timer_event = 0;
std::once_flag g_init_once;
bool g_init_ok = false;
std::string g_init_error;

Window* Lookup(uint64_t serial) {
  std::lock_guard lk(g_mu);
  auto it = g_windows.find(serial);
  return it == g_windows.end() ? nullptr : it->second;
}

Window* FromSdlId(uint32_t id) {
  SDL_Window* w = SDL_GetWindowFromID(id);
  return w ? static_cast<Window*>(SDL_GetWindowData(w, "skin")) : nullptr;
}

uint32_t TimerCallback(uint32_t interval, void* param) {
  SDL_Event e{};
  e.type = g_timer_event;
  e.user.code = int(reinterpret_cast<intptr_t>(param));
  SDL_PushEvent(&e);
  return interval;
}

bool IsMinimized(SDL_Window* w) { return w && (SDL_GetWindowFlags(w) & SDL_WINDOW_MINIMIZED); }

SDL_HitTestResult HitTest(SDL_Window*, const SDL_Point* p, void* data) {
  auto* w = static_cast<Window*>(data);
  if (!w->IsInputEnabled() || !w->form()) return SDL_HITTEST_NORMAL;
  return w->form()->IsCaption(p->x, p->y) ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
}

}  // namespace

struct Window::Impl {
  static void Dispatch(const SDL_Event& e);
  static void PaintAll();
};

bool InitToolkit(std::string* error) {
  std::call_once(g_init_once, [] {
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // Windows are painted in software; no GL driver needs to be loaded for their surface.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0) {
      g_init_error = SDL_GetError();
      return;
    }
    if (!TTF_WasInit() && TTF_Init() != 0) {
      g_init_error = TTF_GetError();
      return;
    }
    IMG_Init(IMG_INIT_PNG);
    uint32_t base = SDL_RegisterEvents(2);
    if (base == uint32_t(-1)) {
      g_init_error = "no user events left";
      return;
    }
    g_post_event = base;
    g_timer_event = base + 1;
    g_init_ok = true;
  });
  if (!g_init_ok && error) *error = g_init_error;
  return g_init_ok;
}

void RunLoopUntil(const std::function<bool()>& done) {
  if (!g_init_ok) return;
  Window::Impl::PaintAll();
  while (!done()) {
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, 100)) {
      Window::Impl::Dispatch(e);
      // Drain what is queued before painting once.
      int budget = 256;
      while (!done() && budget-- > 0 && SDL_PollEvent(&e)) Window::Impl::Dispatch(e);
    }
    Window::Impl::PaintAll();
  }
}

void Window::Impl::Dispatch(const SDL_Event& e) {
  if (e.type == g_post_event) {
    std::unique_ptr<Posted> p(static_cast<Posted*>(e.user.data1));
    Window* w = Lookup(p->serial);
    if (!w || !w->sdl_) return;
    if (p->msg == kCloseMessage) w->HandleClose(int(p->wparam));
    else w->OnCustomMessage(p->msg, p->wparam, p->lparam);
    return;
  }
  if (e.type == g_timer_event) {
    Window* w = nullptr;
    std::pair<Control*, int> target{nullptr, 0};
    {
      std::lock_guard lk(g_mu);
      auto it = g_timers.find(e.user.code);
      if (it == g_timers.end()) return;  // killed while the tick was queued
      auto wit = g_windows.find(it->second.first);
      if (wit == g_windows.end()) return;
      w = wit->second;
      target = it->second.second;
    }
    if (w->sdl_ && w->form_) w->form_->SendNotify(target.first, "timer", target.second);
    return;
  }
  switch (e.type) {
    case SDL_MOUSEMOTION: {
      Window* w = FromSdlId(e.motion.windowID);
      if (w && w->input_enabled_ && w->form_) w->form_->MouseMove(e.motion.x, e.motion.y);
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      Window* w = FromSdlId(e.button.windowID);
      if (!w || !w->form_ || e.button.button != SDL_BUTTON_LEFT) break;
      if (!w->input_enabled_) {
        // A click on a disabled owner brings its modal box forward, as on Windows.
        std::vector<Window*> boxes;
        {
          std::lock_guard lk(g_mu);
          for (auto& [serial, other] : g_windows)
            if (other->owner_ == w) boxes.push_back(other);
        }
        for (Window* b : boxes)
          if (b->sdl_) SDL_RaiseWindow(b->sdl_);
        break;
      }
      if (e.type == SDL_MOUSEBUTTONDOWN) w->form_->MouseDown(e.button.x, e.button.y);
      else w->form_->MouseUp(e.button.x, e.button.y);
      break;
    }
    case SDL_TEXTINPUT: {
      Window* w = FromSdlId(e.text.windowID);
      if (w && w->input_enabled_ && w->form_) w->form_->TextInput(e.text.text);
      break;
    }
    case SDL_KEYDOWN: {
      Window* w = FromSdlId(e.key.windowID);
      if (w && w->input_enabled_ && w->form_ && e.key.keysym.sym == SDLK_BACKSPACE) w->form_->KeyBackspace();
      break;
    }
    case SDL_WINDOWEVENT: {
      Window* w = FromSdlId(e.window.windowID);
      if (!w || !w->form_) break;
      if (e.window.event == SDL_WINDOWEVENT_LEAVE) w->form_->MouseLeave();
      else if (e.window.event == SDL_WINDOWEVENT_CLOSE && w->input_enabled_) w->HandleClose(kSystemClose);
      else if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN ||
               e.window.event == SDL_WINDOWEVENT_RESTORED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
        w->form_->Invalidate();
      break;
    }
    default:
      break;
  }
}

void Window::Impl::PaintAll() {
  std::vector<Window*> ws;
  {
    std::lock_guard lk(g_mu);
    for (auto& [s, w] : g_windows) ws.push_back(w);
  }
  for (Window* w : ws)
    if (w->sdl_ && w->form_ && w->form_->dirty()) w->Paint();
}

Window::Window() : serial_(g_next_serial++) {}

Window::~Window() {
  Destroy();
  std::lock_guard lk(g_mu);
  g_windows.erase(serial_);
}

bool Window::Create(Window* owner, std::string_view title, std::string* error) {
  if (!InitToolkit(error)) return false;
  if (sdl_) {
    if (error) *error = "window exists";
    return false;
  }
  form_ = Form::Load(ResourceZip(), GetSkinFile(), error);
  if (!form_) return false;
  owner_ = owner;
  Size sz = form_->size();
  // The class names the window for the window manager (WM_CLASS), set before it is mapped.
  std::string cls = GetWindowClassName();
  SDL_SetHint(SDL_HINT_APP_NAME, cls.c_str());
  setenv("SDL_VIDEO_X11_WMCLASS", cls.c_str(), 1);
  std::string t(title);
  sdl_ = SDL_CreateWindow(t.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, std::max(1, sz.cx),
                          std::max(1, sz.cy), SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN);
  if (!sdl_) {
    if (error) *error = SDL_GetError();
    form_.reset();
    return false;
  }
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (SDL_GetWindowWMInfo(sdl_, &wm) && wm.subsystem == SDL_SYSWM_X11) {
    XClassHint hint{cls.data(), cls.data()};
    XSetClassHint(wm.info.x11.display, wm.info.x11.window, &hint);
    if (owner && owner->sdl_) {
      SDL_SysWMinfo owm;
      SDL_VERSION(&owm.version);
      if (SDL_GetWindowWMInfo(owner->sdl_, &owm)) XSetTransientForHint(wm.info.x11.display, wm.info.x11.window, owm.info.x11.window);
    }
    XFlush(wm.info.x11.display);
  }
  SDL_SetWindowData(sdl_, "skin", this);
  SDL_SetWindowHitTest(sdl_, HitTest, this);
  {
    std::lock_guard lk(g_mu);
    g_windows[serial_] = this;
  }
  form_->SetNotifySink([this](const Notify& n) { OnNotify(n); });
  form_->DoLayout();
  InitWindow();
  form_->DoLayout();
  return true;
}

void Window::ShowWindow(bool show) {
  if (!sdl_) return;
  if (show) {
    SDL_ShowWindow(sdl_);
    Paint();
  } else {
    SDL_HideWindow(sdl_);
  }
}

void Window::CenterWindow() {
  if (!sdl_) return;
  int w, h;
  SDL_GetWindowSize(sdl_, &w, &h);
  SDL_Rect area{0, 0, 0, 0};
  if (owner_ && owner_->sdl_ && !IsMinimized(owner_->sdl_)) {
    SDL_GetWindowPosition(owner_->sdl_, &area.x, &area.y);
    SDL_GetWindowSize(owner_->sdl_, &area.w, &area.h);
  } else {
    int display = SDL_GetWindowDisplayIndex(sdl_);
    if (SDL_GetDisplayUsableBounds(display < 0 ? 0 : display, &area) != 0) return;
  }
  int x = area.x + (area.w - w) / 2, y = area.y + (area.h - h) / 2;
  // Keep the caption reachable on the monitor.
  SDL_Rect bounds;
  int display = SDL_GetWindowDisplayIndex(sdl_);
  if (SDL_GetDisplayUsableBounds(display < 0 ? 0 : display, &bounds) == 0) {
    x = std::max(bounds.x, std::min(x, bounds.x + bounds.w - w));
    y = std::max(bounds.y, std::min(y, bounds.y + bounds.h - h));
  }
  SDL_SetWindowPosition(sdl_, x, y);
}

void Window::ResizeClient(int width, int height) {
  if (!form_) return;
  form_->SetSize({width, height});
  if (sdl_) {
    Size s = form_->size();
    SDL_SetWindowSize(sdl_, s.cx, s.cy);
  }
  form_->Invalidate();
}

Size Window::ClientSize() const { return form_ ? form_->size() : Size{}; }

Rect Window::WindowRect() const {
  if (!sdl_) return {};
  int x, y, w, h;
  SDL_GetWindowPosition(sdl_, &x, &y);
  SDL_GetWindowSize(sdl_, &w, &h);
  return {x, y, x + w, y + h};
}

void Window::Minimize() {
  if (sdl_) SDL_MinimizeWindow(sdl_);
}

void Window::BringToFront() {
  if (!sdl_) return;
  SDL_ShowWindow(sdl_);
  SDL_RaiseWindow(sdl_);
}

bool Window::SetIcon(std::span<const uint8_t> picture) {
  if (!sdl_ || picture.empty()) return false;
  SDL_RWops* rw = SDL_RWFromConstMem(picture.data(), int(picture.size()));
  SDL_Surface* s = rw ? IMG_Load_RW(rw, 1) : nullptr;
  if (!s) return false;
  SDL_SetWindowIcon(sdl_, s);
  SDL_FreeSurface(s);
  return true;
}

void Window::Close(int result) { PostMessage(kCloseMessage, uintptr_t(result), 0); }

void Window::HandleClose(int result) {
  if (!sdl_) return;
  if (!OnClose(result)) return;
  result_ = result;
  Destroy();
}

void Window::Destroy() {
  if (!sdl_) return;
  KillAllTimers();
  SDL_Window* w = sdl_;
  SDL_SetWindowData(w, "skin", nullptr);
  sdl_ = nullptr;
  SDL_DestroyWindow(w);
  if (owner_ && owner_->sdl_) SDL_RaiseWindow(owner_->sdl_);
  OnFinalMessage();
}

int Window::ShowModal() {
  if (!sdl_) return result_;
  Window* owner = owner_;
  bool owner_was_enabled = owner && owner->input_enabled_;
  if (owner) owner->input_enabled_ = false;
  ShowWindow(true);
  RunLoopUntil([this] { return sdl_ == nullptr; });
  if (owner && owner_was_enabled) owner->input_enabled_ = true;
  return result_;
}

bool Window::PostMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  if (!g_init_ok) return false;
  auto* p = new Posted{serial_, msg, wparam, lparam};
  SDL_Event e{};
  e.type = g_post_event;
  e.user.data1 = p;
  if (SDL_PushEvent(&e) != 1) {
    delete p;
    return false;
  }
  return true;
}

bool Window::SetTimer(Control* control, int id, uint32_t elapse_ms) {
  if (!sdl_ || !control || elapse_ms == 0) return false;
  KillTimer(control, id);
  int key = g_next_timer++;
  {
    std::lock_guard lk(g_mu);
    g_timers[key] = {serial_, {control, id}};
  }
  SDL_TimerID tid = SDL_AddTimer(elapse_ms, TimerCallback, reinterpret_cast<void*>(intptr_t(key)));
  if (!tid) {
    std::lock_guard lk(g_mu);
    g_timers.erase(key);
    return false;
  }
  timers_[{control, id}] = {key, tid};
  return true;
}

bool Window::KillTimer(Control* control, int id) {
  auto it = timers_.find({control, id});
  if (it == timers_.end()) return false;
  SDL_RemoveTimer(it->second.second);
  {
    std::lock_guard lk(g_mu);
    g_timers.erase(it->second.first);
  }
  timers_.erase(it);
  return true;
}

void Window::KillAllTimers() {
  while (!timers_.empty()) {
    auto k = timers_.begin()->first;
    KillTimer(k.first, k.second);
  }
}

void Window::Paint() {
  if (!sdl_ || !form_) return;
  SDL_Surface* canvas = form_->Render();
  SDL_Surface* target = SDL_GetWindowSurface(sdl_);
  if (!canvas || !target) return;
  SDL_SetSurfaceBlendMode(canvas, SDL_BLENDMODE_NONE);
  SDL_BlitSurface(canvas, nullptr, target, nullptr);
  SDL_UpdateWindowSurface(sdl_);
}

bool Window::SaveScreenshot(const std::filesystem::path& png) { return form_ && form_->SavePng(png); }

}  // namespace skin
