// A layout loaded from the skin: window attributes, fonts and the control tree, with the
// mouse handling and notifications that do not need a real window (off-screen use too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skin/control.h"
#include "skin/geometry.h"

struct SDL_Surface;

namespace skin {

class SkinArchive;

struct WindowInfo {
  Size size;
  Size mininfo;
  Size maxinfo;
  Rect caption;        // the strip that drags the window: left, top, right inset, height
  Size round_corner;
  bool show_shadow = false;
  int shadow_size = 0;
  Color shadow_color = 0;
  int shadow_darkness = 0;
  bool bk_trans = false;
};

// A notification: "click", "selectchanged", "timer", "textchanged", "setfocus".
struct Notify {
  std::string type;
  Control* sender = nullptr;
  std::string name;  // the sender's name
  intptr_t wparam = 0;
  intptr_t lparam = 0;
};

class Form {
 public:
  // Loads a layout by file name from the archive; null with a reason on failure.
  static std::unique_ptr<Form> Load(std::shared_ptr<const SkinArchive> archive, std::string_view file,
                                    std::string* error = nullptr);
  static std::unique_ptr<Form> Parse(std::shared_ptr<const SkinArchive> archive, std::string_view xml,
                                     std::string* error = nullptr);
  // Faults in, on the calling thread, the pixel memory of one canvas of `size`: a window warm-up
  // does it beside the window thread's start, whose first render of a form of that size then
  // draws into it instead of touching fresh pages one by one. Any thread; a later call replaces
  // memory no form took.
  static void PrepareCanvasMemory(Size size);
  ~Form();

  const WindowInfo& info() const { return info_; }
  Size size() const { return size_; }
  // New client size (clamped to maxinfo when one is set); lays the controls out again.
  void SetSize(Size s);

  Control* FindControl(std::string_view name) const;
  template <class T>
  T* Find(std::string_view name) const {
    return dynamic_cast<T*>(FindControl(name));
  }
  const std::map<int, FontSpec>& fonts() const { return fonts_; }
  // Attributes the loader did not understand ("Kind.attribute=value"), for checking skins.
  const std::vector<std::string>& warnings() const { return warnings_; }

  // Applies "NAME.ATTRIBUTE=VALUE".
  bool SetControlAttribute(std::string_view assignment, std::string* error = nullptr);

  void Invalidate() { dirty_ = true; }
  void NeedLayout() { layout_dirty_ = dirty_ = true; }
  bool dirty() const { return dirty_; }
  void DoLayout();

  // Input in client coordinates. Notifications go to the sink on the calling thread.
  void SetNotifySink(std::function<void(const Notify&)> sink) { sink_ = std::move(sink); }
  void SendNotify(Control* sender, std::string type, intptr_t wparam = 0, intptr_t lparam = 0);
  void MouseMove(int x, int y);
  void MouseDown(int x, int y);
  void MouseUp(int x, int y);
  void MouseLeave();
  void TextInput(std::string_view utf8);
  void KeyBackspace();
  // A full click (down and up) at the centre of the named control; false when it cannot be
  // clicked (absent, hidden, disabled, or covered by another control).
  bool Click(std::string_view name);
  // A click notification from the named button, as the keyboard gives it (Esc, Enter): only
  // when it is shown and enabled; an option toggles as on a mouse click.
  bool PressButton(std::string_view name);
  // True where the mouse shows the hand: over an enabled link control.
  bool IsLinkAt(int x, int y) const;
  // The control that takes the mouse at a point, or null.
  Control* InteractiveAt(int x, int y) const;
  // True where a press drags the window: in the caption strip and not on a clickable control.
  bool IsCaption(int x, int y) const;

  // Paints into the form's own canvas (ARGB) and returns it; the form keeps ownership.
  SDL_Surface* Render();
  bool SavePng(const std::filesystem::path& file);

 private:
  Form() = default;
  bool Build(std::string_view xml, std::string* error);

  std::shared_ptr<const SkinArchive> archive_;
  WindowInfo info_;
  Size size_;
  std::map<int, FontSpec> fonts_;
  int default_font_ = 0;
  std::unique_ptr<Control> root_;
  std::vector<std::string> warnings_;
  bool dirty_ = true, layout_dirty_ = true;
  std::function<void(const Notify&)> sink_;
  Control* hot_ = nullptr;
  Control* pushed_ = nullptr;
  Edit* focus_ = nullptr;

  // What Render draws on, made at the first render and again when the size changes.
  struct Canvas;
  std::unique_ptr<Canvas> canvas_;
};

}  // namespace skin
