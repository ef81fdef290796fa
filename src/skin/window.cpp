#include "skin/window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/jobs.h"
#include "platform/process.h"
#include "skin/archive.h"
#include "skin/painter.h"
#include "skin/toolkit_libraries.h"

namespace skin {

namespace {

constexpr uint32_t kCloseMessage = 0x0010;  // the role of WM_CLOSE: wparam = result

struct Posted {
  uint64_t serial;
  uint32_t msg;
  uintptr_t wparam;
  intptr_t lparam;
  std::unique_ptr<MessagePayload> payload;
  std::function<void()> task;
};

std::mutex g_mu;                                  // guards the maps below (posting and timers come from other threads)
std::unordered_map<uint64_t, Window*> g_windows;  // serial -> window
std::unordered_map<int, std::pair<uint64_t, std::pair<Control*, int>>> g_timers;  // key -> owner
std::atomic<uint64_t> g_next_serial{1};
std::atomic<int> g_next_timer{1};
uint32_t g_post_event = 0, g_timer_event = 0;
std::once_flag g_video_once;  // StartVideo
bool g_video_ok = false;
std::string g_video_error;
std::once_flag g_init_once;  // InitToolkit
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
  static void SetHandCursor(Window* w, bool hand);
  static bool Post(std::unique_ptr<Posted> p);
};

namespace {

std::mutex g_tag_mu;
std::string g_tag;
constexpr const char* kTagAtom = "_TAVRINS_PREFIX";

// Drops the queued posts of a window that is gone (their payloads and tasks are freed).
int DropPostsOf(void* serial, SDL_Event* e) {
  if (e->type != g_post_event || !e->user.data1) return 1;
  auto* p = static_cast<Posted*>(e->user.data1);
  if (p->serial != *static_cast<uint64_t*>(serial)) return 1;
  delete p;
  e->user.data1 = nullptr;
  return 0;
}

// The rows of a window with round corners: for each row the transparent inset at both ends.
std::vector<int> CornerInsets(int rx, int ry, int height) {
  std::vector<int> insets;
  for (int y = 0; y < std::min(ry, height); ++y) {
    double dy = ry - y - 0.5;
    insets.push_back(int(std::lround(rx - rx * std::sqrt(std::max(0.0, 1.0 - (dy * dy) / (double(ry) * ry))))));
  }
  return insets;
}

std::string ReadTag(Display* d, ::Window w, Atom atom) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, atom, 0, 4096, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
      data) {
    if (format == 8) out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

bool ClassIs(Display* d, ::Window w, const std::string& cls) {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(d, w, &hint)) return false;
  bool same = (hint.res_class && cls == hint.res_class) || (hint.res_name && cls == hint.res_name);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return same;
}

// Depth-first over the window tree (a window manager reparents top-level windows).
::Window FindTagged(Display* d, ::Window w, const std::string& cls, const std::string& tag, Atom atom, int depth) {
  if (ClassIs(d, w, cls) && ReadTag(d, w, atom) == tag) return w;
  if (depth > 4) return 0;
  ::Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = FindTagged(d, children[i], cls, tag, atom, depth + 1);
  if (children) XFree(children);
  return found;
}

// Makes `picture` (ARGB8888, the form's canvas) the background of `w`: the server paints
// it over the window the moment the window is mapped. False when the visual is not one
// this can fill (the window then maps as before).
bool SetBackgroundPicture(Display* d, ::Window w, SDL_Surface* picture) {
  XWindowAttributes a{};
  // SDL takes a DirectColor visual when there is one (for gamma ramps); its pixels are made
  // from the channel masks as TrueColor ones are, the colormap SDL gives it being linear.
  if (!XGetWindowAttributes(d, w, &a) || !a.visual ||
      (a.visual->c_class != TrueColor && a.visual->c_class != DirectColor))
    return false;
  if (picture->format->format != SDL_PIXELFORMAT_ARGB8888 || picture->w <= 0 || picture->h <= 0) return false;
  const int width = picture->w, height = picture->h;
  XImage* image =
      XCreateImage(d, a.visual, unsigned(a.depth), ZPixmap, 0, nullptr, unsigned(width), unsigned(height), 32, 0);
  if (!image) return false;
  const uint32_t probe = 1;
  const bool little = *reinterpret_cast<const uint8_t*>(&probe) == 1;
  image->byte_order = little ? LSBFirst : MSBFirst;  // the rows below are in host order
  const Visual* v = a.visual;
  const bool same_layout =
      image->bits_per_pixel == 32 && v->red_mask == 0xff0000 && v->green_mask == 0xff00 && v->blue_mask == 0xff;
  if (SDL_LockSurface(picture) != 0) {
    XDestroyImage(image);
    return false;
  }
  // Rows the server can take as they are go out from the picture itself: a copy would be one
  // more fresh buffer of the window's size to fault in before the window is mapped.
  std::vector<char> data;
  if (same_layout && picture->pitch == image->bytes_per_line) {
    image->data = static_cast<char*>(picture->pixels);
  } else {
    data.resize(size_t(image->bytes_per_line) * size_t(height));
    image->data = data.data();
    // One channel (8 bits) placed in the visual's mask.
    const auto place = [](uint32_t value, unsigned long mask) -> unsigned long {
      if (mask == 0) return 0;
      int shift = 0, bits = 0;
      while (!((mask >> shift) & 1)) ++shift;
      while ((mask >> (shift + bits)) & 1) ++bits;
      return bits >= 8 ? (unsigned long)(value << (shift + bits - 8)) & mask
                       : (unsigned long)(value >> (8 - bits)) << shift;
    };
    for (int y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(picture->pixels) +
                                                          size_t(y) * size_t(picture->pitch));
      if (same_layout) {
        std::memcpy(data.data() + size_t(y) * size_t(image->bytes_per_line), row, size_t(width) * 4);
        continue;
      }
      for (int x = 0; x < width; ++x) {
        const uint32_t p = row[x];
        XPutPixel(image, x, y,
                  place((p >> 16) & 0xff, v->red_mask) | place((p >> 8) & 0xff, v->green_mask) |
                      place(p & 0xff, v->blue_mask));
      }
    }
  }
  Pixmap pixmap = XCreatePixmap(d, w, unsigned(width), unsigned(height), unsigned(a.depth));
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  // Xlib has the rows in its output buffer or on the connection when this returns.
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
  XFreeGC(d, gc);
  SDL_UnlockSurface(picture);
  image->data = nullptr;  // the rows are not Xlib's to free
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(d, w, pixmap);
  XFreePixmap(d, pixmap);  // the server keeps it while it is the background
  return true;
}

std::mutex g_clip_mu;
std::string g_clip_text;
bool g_clip_handover_registered = false;

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The X clipboard lives as long as its owner: hand the text to xclip as the process ends.
void HandOverClipboard() {
  std::string text;
  {
    std::lock_guard lk(g_clip_mu);
    text = g_clip_text;
  }
  if (text.empty() || !std::getenv("DISPLAY") || !OnPath("xclip")) return;
  // xclip stays behind as the owner; it gets none of our descriptors, so whoever reads our
  // output sees its end when we exit.
  platform::RunWithPipes({"xclip", "-selection", "clipboard", "-i"}, {.input = &text});
}

}  // namespace

void SetWindowTag(std::string tag) {
  std::lock_guard lk(g_tag_mu);
  g_tag = std::move(tag);
}

std::string WindowTag() {
  std::lock_guard lk(g_tag_mu);
  return g_tag;
}

bool RaiseWindowByClassAndTag(const std::string& window_class, const std::string& tag) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Atom atom = XInternAtom(d, kTagAtom, False);
  ::Window root = DefaultRootWindow(d);
  ::Window found = FindTagged(d, root, window_class, tag, atom, 0);
  if (found) {
    // Show normal: map (de-iconify), raise, and ask a window manager to activate it.
    XMapRaised(d, found);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = found;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager: honoured without user time
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return found != 0;
}

bool SetClipboardText(const std::string& utf8) {
  if (!InitToolkit()) return false;
  if (SDL_SetClipboardText(utf8.c_str()) != 0) return false;
  std::lock_guard lk(g_clip_mu);
  g_clip_text = utf8;
  if (!g_clip_handover_registered) {
    g_clip_handover_registered = true;
    std::atexit(HandOverClipboard);
  }
  return true;
}

std::optional<std::string> GetClipboardText() {
  if (!InitToolkit() || !SDL_HasClipboardText()) return std::nullopt;
  char* t = SDL_GetClipboardText();
  if (!t) return std::nullopt;
  std::string out(t);
  SDL_free(t);
  return out;
}

void Window::Impl::SetHandCursor(Window* w, bool hand) {
  static SDL_Cursor* hand_cursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
  static SDL_Cursor* arrow_cursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
  if (w->hand_cursor_ == hand) return;
  w->hand_cursor_ = hand;
  SDL_Cursor* c = hand ? hand_cursor : arrow_cursor;
  if (c) SDL_SetCursor(c);
}

bool Window::Impl::Post(std::unique_ptr<Posted> p) {
  if (!g_init_ok) return false;
  SDL_Event e{};
  e.type = g_post_event;
  e.user.data1 = p.get();
  if (SDL_PushEvent(&e) != 1) return false;
  p.release();  // the queue owns it until Dispatch or DropPostsOf
  return true;
}

namespace {

XErrorHandler g_next_x_error_handler = nullptr;

// SDL wakes its waiting loop with a message sent to a window over a second connection; when
// that window is destroyed on the main connection first, the server answers BadWindow, and
// Xlib's default handler would end the process. A message to a window that is gone has no one
// to reach: drop it; every other error goes on to the handler before ours.
int TolerateMessageToGoneWindow(Display* d, XErrorEvent* e) {
  if (e->error_code == BadWindow && e->request_code == X_SendEvent) return 0;
  return g_next_x_error_handler ? g_next_x_error_handler(d, e) : 0;
}

std::once_flag g_core_once;

// SDL's own start, before any subsystem: its hints, and its session-bus connection (with no
// bus known, libdbus starts one through dbus-launch), which takes as long as the rest of the
// toolkit's start. Any thread; a second caller waits for the first.
void StartCore() {
  std::call_once(g_core_once, [] {
    // The program takes its stop signals itself; SDL's handlers would turn them into a quit
    // event that no loop here handles.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // Windows are painted in software; no GL driver needs to be loaded for their surface.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_Init(0);
  });
}

// The picture files a layout names that its archive holds, in the order they appear.
std::vector<std::string> LayoutPictures(const SkinArchive& archive, const std::string& xml) {
  std::vector<std::string> files;
  auto is_name = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '/' || c == '.';
  };
  for (size_t pos = 0; (pos = xml.find(".png", pos)) != std::string::npos; pos += 4) {
    size_t start = pos;
    while (start > 0 && is_name(xml[start - 1])) --start;
    std::string file = xml.substr(start, pos + 4 - start);
    if (archive.Find(file) && std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  return files;
}

}  // namespace

void PrepareFirstWindow(const std::string& layout, const std::function<bool()>& stopped) {
  // SDL's core only: its video is started by the thread that runs the windows, the one SDL
  // lets pump their events.
  StartCore();
  std::shared_ptr<const SkinArchive> archive = ResourceZip();
  std::optional<std::string> xml = archive ? archive->FindText(layout) : std::nullopt;
  if (!xml) return;
  Size size;
  if (auto form = Form::Parse(archive, *xml)) {
    size = form->size();
    for (const auto& [id, spec] : form->fonts()) {
      if (stopped && stopped()) return;
      OpenFont(spec);
    }
  }
  for (const std::string& file : LayoutPictures(*archive, *xml)) {
    if (stopped && stopped()) return;
    SkinPicture(archive, file);
  }
  // The first render's canvas, faulted in on a job of its own: the window thread is still
  // starting its video or its window when this work ends, and pages it touches first cost it.
  if (size.cx > 0 && size.cy > 0)
    base::JobRunner::Process().Start("first window canvas",
                                     [size](const base::StopToken&) { Form::PrepareCanvasMemory(size); });
}

bool StartVideo(std::string* error) {
  std::call_once(g_video_once, [] {
    StartCore();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0) {
      g_video_error = SDL_GetError();
      return;
    }
    g_video_ok = true;
  });
  if (!g_video_ok && error) *error = g_video_error;
  return g_video_ok;
}

bool InitToolkit(std::string* error) {
  std::call_once(g_init_once, [] {
    if (!StartVideo(&g_init_error)) return;
    // Fonts are found by fontconfig and drawn by SDL_ttf, pictures decoded by SDL_image: a
    // window without them cannot open.
    if (!StartFontEngine(&g_init_error) || !toolkit_libraries::LoadFontconfig(&g_init_error)) return;
    const toolkit_libraries::Image* image = toolkit_libraries::LoadImage(&g_init_error);
    if (!image) return;
    image->IMG_Init(IMG_INIT_PNG);
    uint32_t base = SDL_RegisterEvents(2);
    if (base == uint32_t(-1)) {
      g_init_error = "no user events left";
      return;
    }
    g_post_event = base;
    g_timer_event = base + 1;
    if (const char* driver = SDL_GetCurrentVideoDriver(); driver && std::strcmp(driver, "x11") == 0)
      g_next_x_error_handler = XSetErrorHandler(TolerateMessageToGoneWindow);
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
    if (p->task)
      p->task();
    else if (p->payload)
      w->OnPayloadMessage(p->msg, *p->payload);
    else if (p->msg == kCloseMessage)
      w->HandleClose(int(p->wparam));
    else
      w->OnCustomMessage(p->msg, p->wparam, p->lparam);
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
      if (w && w->input_enabled_ && w->form_) {
        w->form_->MouseMove(e.motion.x, e.motion.y);
        SetHandCursor(w, w->form_->IsLinkAt(e.motion.x, e.motion.y));
      }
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
      if (e.type == SDL_MOUSEBUTTONDOWN)
        w->form_->MouseDown(e.button.x, e.button.y);
      else
        w->form_->MouseUp(e.button.x, e.button.y);
      break;
    }
    case SDL_TEXTINPUT: {
      Window* w = FromSdlId(e.text.windowID);
      if (w && w->input_enabled_ && w->form_) w->form_->TextInput(e.text.text);
      break;
    }
    case SDL_KEYDOWN: {
      Window* w = FromSdlId(e.key.windowID);
      if (!w || !w->input_enabled_ || !w->form_) break;
      SDL_Keycode key = e.key.keysym.sym;
      if (key == SDLK_BACKSPACE)
        w->form_->KeyBackspace();
      else if (key == SDLK_ESCAPE && !e.key.repeat)
        w->form_->PressButton("close_btn");
      else if ((key == SDLK_RETURN || key == SDLK_KP_ENTER) && !e.key.repeat) {
        std::string def = w->GetDefaultButton();
        if (!def.empty()) w->form_->PressButton(def);
      }
      break;
    }
    case SDL_WINDOWEVENT: {
      Window* w = FromSdlId(e.window.windowID);
      if (!w || !w->form_) break;
      if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
        w->form_->MouseLeave();
        SetHandCursor(w, false);
      } else if (e.window.event == SDL_WINDOWEVENT_CLOSE && w->input_enabled_)
        w->HandleClose(kSystemClose);
      else if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN ||
               e.window.event == SDL_WINDOWEVENT_RESTORED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
        w->form_->Invalidate();
      break;
    }
    default: break;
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

namespace {

// Decoders take their surfaces' pixel formats from SDL's process-wide cache, under a lock of
// SDL's own that the thread sanitizer does not see. The formats they produce are made here, on
// the window thread, before a window's workers decode pictures beside it, and kept for the
// process: a worker then finds them made, and the window thread reads formats it made itself.
void HoldDecodedPixelFormats() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (uint32_t format : {SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_ABGR8888, SDL_PIXELFORMAT_RGBA8888,
                            SDL_PIXELFORMAT_BGRA8888, SDL_PIXELFORMAT_RGB888, SDL_PIXELFORMAT_BGR888,
                            SDL_PIXELFORMAT_RGB24, SDL_PIXELFORMAT_BGR24})
      SDL_AllocFormat(format);
  });
}

}  // namespace

Window::Window() : serial_(g_next_serial++) { HoldDecodedPixelFormats(); }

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
  // No setenv here: other threads may read the environment at the same time.
  std::string cls = GetWindowClassName();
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
    std::string tag = WindowTag();
    XChangeProperty(wm.info.x11.display, wm.info.x11.window, XInternAtom(wm.info.x11.display, kTagAtom, False),
                    XInternAtom(wm.info.x11.display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(tag.data()), int(tag.size()));
    if (owner && owner->sdl_) {
      SDL_SysWMinfo owm;
      SDL_VERSION(&owm.version);
      if (SDL_GetWindowWMInfo(owner->sdl_, &owm))
        XSetTransientForHint(wm.info.x11.display, wm.info.x11.window, owm.info.x11.window);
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
  ApplyShape();
  return true;
}

void Window::ApplyShape() {
  if (!sdl_ || !form_) return;
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (!SDL_GetWindowWMInfo(sdl_, &wm) || wm.subsystem != SDL_SYSWM_X11) return;
  Display* d = wm.info.x11.display;
  int ev = 0, err = 0;
  if (!XShapeQueryExtension(d, &ev, &err)) return;
  int w = 0, h = 0;
  SDL_GetWindowSize(sdl_, &w, &h);
  Size rc = form_->info().round_corner;
  std::vector<XRectangle> rects;
  if (rc.cx > 0 && rc.cy > 0) {
    // The same arcs the form leaves transparent: outside them nothing of the window shows.
    auto insets = CornerInsets(rc.cx, rc.cy, h);
    int n = int(insets.size());
    for (int y = 0; y < n; ++y)
      rects.push_back({short(insets[y]), short(y), (unsigned short)std::max(0, w - 2 * insets[y]), 1});
    if (h - 2 * n > 0) rects.push_back({0, short(n), (unsigned short)w, (unsigned short)(h - 2 * n)});
    for (int y = std::max(n, h - n); y < h; ++y) {
      int i = h - 1 - y;
      rects.push_back({short(insets[i]), short(y), (unsigned short)std::max(0, w - 2 * insets[i]), 1});
    }
  } else {
    rects.push_back({0, 0, (unsigned short)w, (unsigned short)h});
  }
  XShapeCombineRectangles(d, wm.info.x11.window, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet,
                          YXBanded);
  XFlush(d);
}

void Window::ShowWindow(bool show) {
  if (!sdl_) return;
  if (!show) {
    SDL_HideWindow(sdl_);
    return;
  }
  if (SDL_GetWindowFlags(sdl_) & SDL_WINDOW_SHOWN) {
    Paint();
    return;
  }
  // Pictures sent to an unmapped window are lost, and the server shows a newly mapped window
  // as its background until the program paints: the picture goes in as the background first.
  SDL_Surface* picture = form_ ? form_->Render() : nullptr;
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  const bool x11 = picture && SDL_GetWindowWMInfo(sdl_, &wm) && wm.subsystem == SDL_SYSWM_X11;
  // Same connection as the map request that follows, so the server has the picture first.
  const bool background = x11 && SetBackgroundPicture(wm.info.x11.display, wm.info.x11.window, picture);
  SDL_ShowWindow(sdl_);
  if (picture) Present(picture);
  if (background) {
    // Later exposures are painted by the program; a stale copy on the server would flash.
    XSetWindowBackgroundPixmap(wm.info.x11.display, wm.info.x11.window, None);
    XFlush(wm.info.x11.display);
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
    ApplyShape();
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
  ShowWindow(true);
  SDL_RaiseWindow(sdl_);
}

bool Window::SetIcon(std::span<const uint8_t> picture) {
  const toolkit_libraries::Image* image = toolkit_libraries::LoadImage();
  if (!sdl_ || picture.empty() || !image) return false;
  SDL_RWops* rw = SDL_RWFromConstMem(picture.data(), int(picture.size()));
  SDL_Surface* s = rw ? image->IMG_Load_RW(rw, 1) : nullptr;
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
  SDL_FilterEvents(DropPostsOf, &serial_);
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
  return PostTo(serial_, msg, wparam, lparam);
}

bool Window::PostMessage(uint32_t msg, std::unique_ptr<MessagePayload> payload) {
  return PostTo(serial_, msg, std::move(payload));
}

bool Window::PostTask(std::function<void()> task) { return PostTaskTo(serial_, std::move(task)); }

bool Window::PostTo(Handle target, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  return Impl::Post(std::unique_ptr<Posted>(new Posted{target, msg, wparam, lparam, nullptr, {}}));
}

bool Window::PostTo(Handle target, uint32_t msg, std::unique_ptr<MessagePayload> payload) {
  if (!payload) return PostTo(target, msg, 0, 0);
  return Impl::Post(std::unique_ptr<Posted>(new Posted{target, msg, 0, 0, std::move(payload), {}}));
}

bool Window::PostTaskTo(Handle target, std::function<void()> task) {
  if (!task) return false;
  return Impl::Post(std::unique_ptr<Posted>(new Posted{target, 0, 0, 0, nullptr, std::move(task)}));
}

Window* Window::FindByClass(std::string_view class_name) {
  std::vector<Window*> ws;
  {
    std::lock_guard lk(g_mu);
    for (auto& [serial, w] : g_windows) ws.push_back(w);
  }
  for (Window* w : ws)
    if (w->sdl_ && w->GetWindowClassName() == class_name) return w;
  return nullptr;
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
  if (SDL_Surface* picture = form_->Render()) Present(picture);
}

void Window::Present(SDL_Surface* picture) {
  SDL_Surface* target = SDL_GetWindowSurface(sdl_);
  if (!picture || !target) return;
  SDL_SetSurfaceBlendMode(picture, SDL_BLENDMODE_NONE);
  SDL_BlitSurface(picture, nullptr, target, nullptr);
  SDL_UpdateWindowSurface(sdl_);
}

bool Window::SaveScreenshot(const std::filesystem::path& png) { return form_ && form_->SavePng(png); }

}  // namespace skin
