// The controls a layout is built from, and the layout arithmetic of the box layouts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skin/geometry.h"

namespace skin {

class Form;
class Painter;

enum class Kind { Control, Label, Button, Option, Progress, Edit, Container, VerticalLayout, HorizontalLayout };

// The direction a box layout stacks its children in.
enum class Axis { Horizontal, Vertical };

enum class HAlign { Left, Center, Right };
enum class VAlign { Top, Center, Bottom };

// A picture attribute: "img/x.png" or "file='img/x.png' dest='l,t,r,b' source='l,t,r,b'".
struct ImageRef {
  std::string file;
  std::optional<Rect> dest;    // inside the control, relative to its top left corner
  std::optional<Rect> source;  // part of the picture
  bool Empty() const { return file.empty(); }
  static ImageRef Parse(std::string_view text);
};

class Control {
 public:
  explicit Control(Kind kind = Kind::Control);
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  Control* parent() const { return parent_; }
  Form* form() const { return form_; }

  // Applies one layout attribute; false when the name is unknown here or the value is malformed.
  virtual bool SetAttribute(std::string_view name, std::string_view value);

  // Geometry: where the parent layout put the control, and the room kept around it there.
  const Rect& pos() const { return pos_; }
  const Rect& padding() const { return padding_; }
  void SetPadding(const Rect& r);
  virtual void SetPos(const Rect& r) { pos_ = r; }

  bool IsVisible() const { return visible_; }
  void SetVisible(bool v);
  // Visible itself and every parent visible.
  bool IsShown() const;
  bool IsEnabled() const { return enabled_; }
  void SetEnabled(bool e);
  bool IsMouseEnabled() const { return mouse_; }

  const std::string& GetText() const { return text_; }
  void SetText(std::string t);
  Color text_color() const { return text_color_; }
  void SetTextColor(Color c);
  void SetDisabledTextColor(Color c);
  const Rect& text_padding() const { return text_padding_; }
  void SetTextPadding(const Rect& r);

  const ImageRef& bk_image() const { return bkimage_; }
  void SetBkImage(std::string_view image);
  Color bk_color() const { return bkcolor_; }
  void SetBkColor(Color c);
  // Font id of the layout's <Font> list; -1 = the default font.
  int font() const { return font_; }
  void SetFont(int id);

  // Links show the hand cursor under the mouse (layout: cursor="hand").
  bool hand_cursor() const { return hand_cursor_; }
  void SetHandCursor(bool hand);
  // Single-line text that does not fit ends in "…" (layout: endellipsis, on by default).
  bool end_ellipsis() const { return end_ellipsis_; }
  void SetEndEllipsis(bool on);

  // Clickable controls receive the mouse; the rest let it through to the caption strip.
  virtual bool IsInteractive() const { return false; }
  virtual Control* FindByName(std::string_view name);
  // The deepest shown control under the point (window coordinates).
  virtual Control* HitTest(int x, int y);
  virtual void Paint(Painter& p);

  // Input states set by the form.
  bool is_hot() const { return hot_; }
  bool is_pushed() const { return pushed_; }
  void SetHot(bool h);
  void SetPushed(bool p);

  void Invalidate();       // repaint
  void NeedLayout();       // relayout and repaint

 protected:
  friend class Container;
  friend class BoxLayout;
  friend class Form;
  virtual void AttachForm(Form* f) { form_ = f; }
  // Size rules along one axis ("width" or "height"); a fixed size of 0 stretches.
  int fixed_size(Axis a) const { return a == Axis::Horizontal ? fixed_width_ : fixed_height_; }
  int min_size(Axis a) const { return a == Axis::Horizontal ? min_width_ : min_height_; }
  int max_size(Axis a) const { return a == Axis::Horizontal ? max_width_ : max_height_; }
  void PaintBackground(Painter& p);
  void PaintText(Painter& p, Color color);
  // Colour of the text in the present state.
  virtual Color CurrentTextColor() const;

  Kind kind_;
  std::string name_;
  Control* parent_ = nullptr;
  Form* form_ = nullptr;
  Rect pos_;
  int fixed_width_ = 0, fixed_height_ = 0;
  int min_width_ = 0, min_height_ = 0, max_width_ = 99999, max_height_ = 99999;
  Rect padding_;
  bool float_ = false;
  Rect float_pos_;
  bool visible_ = true, enabled_ = true, mouse_ = true;
  bool hot_ = false, pushed_ = false;
  std::string text_;
  Color text_color_ = 0xFF000000, disabled_text_color_ = 0xFFA7A6AA;
  std::optional<Color> hot_text_color_, pushed_text_color_;
  int font_ = -1;
  Rect text_padding_;
  HAlign halign_ = HAlign::Left;
  VAlign valign_ = VAlign::Center;
  bool wordwrap_ = false;
  bool end_ellipsis_ = true;
  bool hand_cursor_ = false;
  ImageRef bkimage_;
  Color bkcolor_ = 0;
  std::optional<Color> disabled_bkcolor_, hot_bkcolor_;
  int border_size_ = 0;
  Color border_color_ = 0;
  int border_round_ = 0;
};

class Label : public Control {
 public:
  Label() : Control(Kind::Label) {}
};

class Button : public Control {
 public:
  Button();
  bool SetAttribute(std::string_view name, std::string_view value) override;
  bool IsInteractive() const override { return true; }
  void Paint(Painter& p) override;
  void SetNormalImage(std::string_view i);
  void SetHotImage(std::string_view i);
  void SetPushedImage(std::string_view i);
  void SetDisabledImage(std::string_view i);
  const ImageRef& normal_image() const { return normal_; }
  const ImageRef& hot_image() const { return hot_img_; }
  const ImageRef& pushed_image() const { return pushed_img_; }
  const ImageRef& disabled_image() const { return disabled_; }

 protected:
  explicit Button(Kind k);
  // The picture for the present state (falls back to the normal one).
  virtual const ImageRef& StateImage() const;
  ImageRef normal_, hot_img_, pushed_img_, disabled_;
};

class Option : public Button {
 public:
  Option();
  bool SetAttribute(std::string_view name, std::string_view value) override;
  bool IsSelected() const { return selected_; }
  void Selected(bool s);

 protected:
  const ImageRef& StateImage() const override;
  Color CurrentTextColor() const override;
  bool selected_ = false;
  ImageRef selected_img_, selected_hot_img_;
  std::optional<Color> selected_text_color_;
};

class Progress : public Control {
 public:
  Progress();
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void Paint(Painter& p) override;
  int value() const { return value_; }
  void SetValue(int v);  // kept inside the range
  // The filled part for the present value.
  Rect FillRect() const;

 private:
  int min_ = 0, max_ = 100, value_ = 0;
  bool horizontal_ = true;
  ImageRef fore_;
  Color fore_color_ = 0;
};

class Edit : public Control {
 public:
  Edit();
  bool SetAttribute(std::string_view name, std::string_view value) override;
  bool IsInteractive() const override { return true; }
  void Paint(Painter& p) override;
  bool IsReadOnly() const { return readonly_; }
  // Keyboard input; ignored when read-only or disabled.
  void InsertText(std::string_view utf8);
  void Backspace();
  void SetFocused(bool f);

 private:
  bool readonly_ = false, focused_ = false;
  Color native_bkcolor_ = 0;
  size_t max_chars_ = 255;
};

class Container : public Control {
 public:
  Container() : Control(Kind::Container) {}
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void Add(std::unique_ptr<Control> child);
  void SetPos(const Rect& r) override;
  Control* FindByName(std::string_view name) override;
  Control* HitTest(int x, int y) override;
  void Paint(Painter& p) override;

 protected:
  explicit Container(Kind k) : Control(k) {}
  void AttachForm(Form* f) override;
  void PlaceFloat(Control& c);
  std::vector<std::unique_ptr<Control>> children_;
  Rect inset_;
  int child_padding_ = 0;
};

// Stacks its shown, non-floating children along one axis: fixed lengths first, the stretched
// children share what is left; across the axis each child takes its own or the box's breadth.
// Stretched lengths and all breadths stay within the child's minimum and maximum.
class BoxLayout : public Container {
 public:
  void SetPos(const Rect& r) override;

 protected:
  BoxLayout(Kind k, Axis axis) : Container(k), axis_(axis) {}

 private:
  Axis axis_;
};

class VerticalLayout : public BoxLayout {
 public:
  VerticalLayout() : BoxLayout(Kind::VerticalLayout, Axis::Vertical) {}
};

class HorizontalLayout : public BoxLayout {
 public:
  HorizontalLayout() : BoxLayout(Kind::HorizontalLayout, Axis::Horizontal) {}
};

// A control of the named kind ("Label", "Button", "VerticalLayout", ...), or null.
std::unique_ptr<Control> CreateControl(std::string_view kind);

}  // namespace skin
