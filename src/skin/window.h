// Windows of the toolkit on SDL2: a layout from the skin zip in a borderless window, a
// notification pump by control name, timers, messages posted from any thread, and modal loops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "skin/form.h"

struct SDL_Surface;
struct SDL_Window;

namespace skin {

// Starts SDL (video, timers, events) and SDL_ttf once; call on the thread that runs windows
// (SDL pumps events only on the thread that started its video).
bool InitToolkit(std::string* error = nullptr);
// The first part of InitToolkit: SDL's core and video (the X connection, keyboard and input
// method), once, on the thread that runs windows. Touches no fonts or pictures, so it may run
// while PrepareFirstWindow works on another thread; the rest of InitToolkit may not.
bool StartVideo(std::string* error = nullptr);

// What the first window of `layout` (a file of the skin zip) needs before it can be drawn, done
// ahead on the calling thread (a job, while the program starts): SDL's own start, the
// layout's fonts opened and its pictures decoded into the process-wide caches the windows
// draw from. Returns early when `stopped` answers true. A thread of its own calls
// ReleasePictureThreadState at its end.
void PrepareFirstWindow(const std::string& layout, const std::function<bool()>& stopped = {});

// Runs the message loop of this thread until `done` returns true.
void RunLoopUntil(const std::function<bool()>& done);

// A text put on every window created afterwards as the X property "_TAVRINS_PREFIX" (the
// program sets its prefix), so that windows of one class can be told apart by prefix.
void SetWindowTag(std::string tag);
std::string WindowTag();
// Finds a top-level window on the display (any process) whose WM_CLASS is `window_class` and
// whose tag equals `tag`, shows it in its normal state and raises it. False when none is found
// or there is no X display.
bool RaiseWindowByClassAndTag(const std::string& window_class, const std::string& tag);

// The desktop clipboard (text). The toolkit starts itself when needed. What this process
// copied last is handed to `xclip` at exit when that program is there, so it outlives us.
bool SetClipboardText(const std::string& utf8);
std::optional<std::string> GetClipboardText();

// A payload a posted message owns: delivered to OnPayloadMessage, or freed with the message
// when the window is gone.
struct MessagePayload {
  virtual ~MessagePayload() = default;
};
template <class T>
struct Payload : MessagePayload {
  explicit Payload(T v) : value(std::move(v)) {}
  T value;
};
// The value of a payload made by MakePayload<T>, or null when it holds something else.
template <class T>
T* PayloadAs(MessagePayload& p) {
  auto* q = dynamic_cast<Payload<T>*>(&p);
  return q ? &q->value : nullptr;
}
template <class T>
std::unique_ptr<MessagePayload> MakePayload(T v) {
  return std::make_unique<Payload<T>>(std::move(v));
}

class Window {
 public:
  // The close request of the system (window manager) carries this result.
  static constexpr int kSystemClose = 0;

  Window();
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // --- hooks ---
  // X11 WM_CLASS of the window, so a running program can be found by class.
  virtual std::string GetWindowClassName() const = 0;
  // Layout file in the resource zip (SetResourceZip).
  virtual std::string GetSkinFile() const = 0;
  // The controls exist and are laid out.
  virtual void InitWindow() {}
  virtual void OnNotify(const Notify& /*n*/) {}
  // Messages posted with PostMessage; true when handled.
  virtual bool OnCustomMessage(uint32_t /*msg*/, uintptr_t /*wparam*/, intptr_t /*lparam*/) { return false; }
  // Messages posted with a payload; the payload is freed after the call.
  virtual bool OnPayloadMessage(uint32_t /*msg*/, MessagePayload& /*payload*/) { return false; }
  // The button that Enter presses ("" = none). Esc always presses "close_btn", so the
  // window's own close rules apply.
  virtual std::string GetDefaultButton() const { return {}; }
  // A close was asked with `result`; false keeps the window open.
  virtual bool OnClose(int /*result*/) { return true; }
  // The window is gone (still on the window thread).
  virtual void OnFinalMessage() {}

  // Loads the layout and creates the hidden window. With an owner it is a child of that one.
  bool Create(Window* owner, std::string_view title, std::string* error = nullptr);
  bool IsAlive() const { return sdl_ != nullptr; }
  Form* form() const { return form_.get(); }
  Control* FindControl(std::string_view name) const { return form_ ? form_->FindControl(name) : nullptr; }
  template <class T>
  T* Find(std::string_view name) const {
    return form_ ? form_->Find<T>(name) : nullptr;
  }

  // Showing maps the window with its picture already on the X server (as the window's
  // background), so the first frame anyone sees is the drawn skin, never an empty window.
  void ShowWindow(bool show = true);
  // Centre on the owner, or on the work area of the window's monitor without one.
  void CenterWindow();
  void ResizeClient(int width, int height);
  Size ClientSize() const;
  // Screen position and size.
  Rect WindowRect() const;
  void Minimize();
  // Shows the window and raises it above the others.
  void BringToFront();
  // Window icon from PNG (or any SDL_image format) bytes, e.g. resource 101.
  bool SetIcon(std::span<const uint8_t> picture);

  // Asks for a close with a result; the close hook decides. Safe from any thread.
  void Close(int result = 0);
  // Runs the loop until the window is gone and returns its close result; the owner takes no
  // input meanwhile.
  int ShowModal();

  // Queues a message for OnCustomMessage on the window thread. Safe from any thread; messages
  // arrive in the order they were posted. False when the queue cannot take it.
  bool PostMessage(uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0);
  // The same with an owned payload; a post to a window that is gone frees it.
  bool PostMessage(uint32_t msg, std::unique_ptr<MessagePayload> payload);
  // Runs `task` on the window thread while the window lives; otherwise it is only destroyed.
  bool PostTask(std::function<void()> task);

  // A handle that stays safe to post to after the window is gone (workers keep it instead of
  // a pointer). Posts to a gone window are dropped and their payload freed.
  using Handle = uint64_t;
  Handle handle() const { return serial_; }
  static bool PostTo(Handle target, uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0);
  static bool PostTo(Handle target, uint32_t msg, std::unique_ptr<MessagePayload> payload);
  static bool PostTaskTo(Handle target, std::function<void()> task);

  // A live window of this process with that class, or null (window thread).
  static Window* FindByClass(std::string_view class_name);

  // True while the mouse is over a link control (the hand cursor shows).
  bool ShowsHandCursor() const { return hand_cursor_; }

  // A repeating timer delivered as a "timer" notification from `control` with wparam = id.
  bool SetTimer(Control* control, int id, uint32_t elapse_ms);
  bool KillTimer(Control* control, int id);

  // False while a modal box owned by this window runs.
  bool IsInputEnabled() const { return input_enabled_; }

  // What the window shows now.
  bool SaveScreenshot(const std::filesystem::path& png);

 private:
  // Event routing of the message loop.
  struct Impl;
  friend void RunLoopUntil(const std::function<bool()>& done);
  void KillAllTimers();
  void HandleClose(int result);
  void Destroy();
  void Paint();
  // Copies a rendered picture of the form to the window's surface.
  void Present(SDL_Surface* picture);
  void ApplyShape();

  std::unique_ptr<Form> form_;
  SDL_Window* sdl_ = nullptr;
  Window* owner_ = nullptr;
  uint64_t serial_ = 0;
  int result_ = 0;
  bool input_enabled_ = true;
  bool mouse_down_ = false;
  bool hand_cursor_ = false;
  std::map<std::pair<Control*, int>, std::pair<int /*timer key*/, int /*sdl id*/>> timers_;
};

}  // namespace skin
