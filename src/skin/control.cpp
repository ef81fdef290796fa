/*
 * Implements the controls of a skin layout as a tree: attributes arrive as name and value strings,
 * rectangles are handed down from container to child, and painting and hit testing walk the same
 * tree. Changes are stored at once, and the form is then told that the layout or just the picture
 * is out of date. Derived classes handle their own attribute names and pass the rest to their
 * base. SetPos has to run before painting or hit testing, as both use the stored rectangle. State
 * flags such as hot, pushed and enabled are turned into colours and pictures only while painting.
 */
#include "skin/control.h"

#include <algorithm>

#include "skin/form.h"
#include "skin/painter.h"

namespace skin {

// Returns the text between the quotes after `key` and '=', with spaces allowed around the '='.
// Either quote character works, but the closing one must match the opening one. A key without a
// quoted value is passed over and the search goes on; a missing closing quote ends it with
// nullopt.
static std::optional<std::string> QuotedValue(std::string_view text, std::string_view key) {
  size_t p = 0;
  while ((p = text.find(key, p)) != std::string_view::npos) {
    // The key must start the text or follow a space, so "file" is not found inside "myfile='x'".
    bool boundary = p == 0 || text[p - 1] == ' ';
    size_t eq = p + key.size();
    while (eq < text.size() && text[eq] == ' ') ++eq;
    if (boundary && eq < text.size() && text[eq] == '=') {
      size_t q = eq + 1;
      while (q < text.size() && text[q] == ' ') ++q;
      if (q < text.size() && (text[q] == '\'' || text[q] == '"')) {
        size_t end = text.find(text[q], q + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(text.substr(q + 1, end - q - 1));
      }
    }
    p += key.size();
  }
  return std::nullopt;
}

// Text without '=' is taken whole as the file name, so a name that contains '=' has to be given in
// the quoted file='...' form. The parts may come in any order, and a missing one keeps its
// default.
ImageRef ImageRef::Parse(std::string_view text) {
  ImageRef r;
  if (text.find('=') == std::string_view::npos) {
    r.file = std::string(text);
    return r;
  }
  if (auto f = QuotedValue(text, "file")) r.file = *f;
  if (auto d = QuotedValue(text, "dest")) r.dest = ParseRect(*d);
  if (auto s = QuotedValue(text, "source")) r.source = ParseRect(*s);
  return r;
}

Control::Control(Kind kind) : kind_(kind) {}
Control::~Control() = default;

// Does nothing while the control belongs to no form, so controls can be set up before AttachForm.
void Control::Invalidate() {
  if (form_) form_->Invalidate();
}
void Control::NeedLayout() {
  if (form_) form_->NeedLayout();
}

void Control::SetPadding(const Rect& r) {
  padding_ = r;
  NeedLayout();
}
// Hiding also clears hot and pushed, so the control does not come back highlighted. A new layout
// is needed because containers skip hidden children when they hand out space.
void Control::SetVisible(bool v) {
  if (visible_ == v) return;
  visible_ = v;
  if (!v) hot_ = pushed_ = false;
  NeedLayout();
}
// Walks up to the root, since a visible control inside a hidden container is not shown either.
bool Control::IsShown() const {
  for (const Control* c = this; c; c = c->parent_)
    if (!c->visible_) return false;
  return true;
}
// Disabling drops hot and pushed, so a control enabled again starts in its normal look.
void Control::SetEnabled(bool e) {
  enabled_ = e;
  if (!e) hot_ = pushed_ = false;
  Invalidate();
}
void Control::SetText(std::string t) {
  text_ = std::move(t);
  Invalidate();
}
void Control::SetTextColor(Color c) {
  text_color_ = c;
  Invalidate();
}
void Control::SetDisabledTextColor(Color c) {
  disabled_text_color_ = c;
  Invalidate();
}
void Control::SetTextPadding(const Rect& r) {
  text_padding_ = r;
  Invalidate();
}
void Control::SetBkImage(std::string_view image) {
  bkimage_ = ImageRef::Parse(image);
  Invalidate();
}
void Control::SetBkColor(Color c) {
  bkcolor_ = c;
  Invalidate();
}
void Control::SetFont(int id) {
  font_ = id;
  Invalidate();
}
void Control::SetHandCursor(bool hand) { hand_cursor_ = hand; }
void Control::SetEndEllipsis(bool on) {
  end_ellipsis_ = on;
  Invalidate();
}
// Repaints only on a real change, so repeated calls with the same state cost nothing.
void Control::SetHot(bool h) {
  if (hot_ != h) {
    hot_ = h;
    Invalidate();
  }
}
void Control::SetPushed(bool p) {
  if (pushed_ != p) {
    pushed_ = p;
    Invalidate();
  }
}

// End of the chain for attribute names: what is not known here is refused with false. A value that
// cannot be parsed also gives false and leaves the old value in place.
bool Control::SetAttribute(std::string_view n, std::string_view v) {
  // The four helpers write to their target only after a successful parse and report whether it
  // succeeded.
  auto color = [&](Color& dst) {
    auto c = ParseColor(v);
    if (c) dst = *c;
    return c.has_value();
  };
  auto opt_color = [&](std::optional<Color>& dst) {
    auto c = ParseColor(v);
    if (c) dst = *c;
    return c.has_value();
  };
  auto integer = [&](int& dst) {
    auto i = ParseInt(v);
    if (i) dst = *i;
    return i.has_value();
  };
  auto rect = [&](Rect& dst) {
    auto r = ParseRect(v);
    if (r) dst = *r;
    return r.has_value();
  };
  if (n == "name") name_ = std::string(v);
  else if (n == "width") { if (!integer(fixed_width_)) return false; }
  else if (n == "height") { if (!integer(fixed_height_)) return false; }
  else if (n == "minwidth") return integer(min_width_);
  else if (n == "minheight") return integer(min_height_);
  else if (n == "maxwidth") return integer(max_width_);
  else if (n == "maxheight") return integer(max_height_);
  else if (n == "padding") { if (!rect(padding_)) return false; }
  else if (n == "float") float_ = ParseBool(v);
  else if (n == "pos") {
    // Left 10, top 20, right 110, bottom 50 also fixes the size at 100 by 30. That size counts in
    // a normal layout too when "float" is not set.
    auto r = ParseRect(v);
    if (!r) return false;
    float_pos_ = *r;
    // A fixed size follows from the position, as floating controls are laid out by it.
    fixed_width_ = r->Width();
    fixed_height_ = r->Height();
  }
  else if (n == "visible") visible_ = ParseBool(v);
  else if (n == "enabled") enabled_ = ParseBool(v);
  else if (n == "mouse") mouse_ = ParseBool(v);
  else if (n == "text") text_ = std::string(v);
  else if (n == "textcolor") { if (!color(text_color_)) return false; }
  else if (n == "disabledtextcolor") { if (!color(disabled_text_color_)) return false; }
  else if (n == "hottextcolor") { if (!opt_color(hot_text_color_)) return false; }
  else if (n == "pushedtextcolor") { if (!opt_color(pushed_text_color_)) return false; }
  else if (n == "font") { if (!integer(font_)) return false; }
  else if (n == "textpadding") { if (!rect(text_padding_)) return false; }
  else if (n == "align") {
    // The words are searched for inside the value and the first match in this order wins, so
    // "left,center" centres the text.
    if (v.find("center") != std::string_view::npos) halign_ = HAlign::Center;
    else if (v.find("right") != std::string_view::npos) halign_ = HAlign::Right;
    else if (v.find("left") != std::string_view::npos) halign_ = HAlign::Left;
    else return false;
  }
  else if (n == "valign") {
    // Here "center" is tested last, unlike for "align", so "top,center" puts the text at the top.
    if (v.find("top") != std::string_view::npos) valign_ = VAlign::Top;
    else if (v.find("bottom") != std::string_view::npos) valign_ = VAlign::Bottom;
    else if (v.find("center") != std::string_view::npos) valign_ = VAlign::Center;
    else return false;
  }
  else if (n == "wordwrap") wordwrap_ = ParseBool(v);
  else if (n == "bkimage") bkimage_ = ImageRef::Parse(v);
  else if (n == "bkcolor") { if (!color(bkcolor_)) return false; }
  else if (n == "hotbkcolor") { if (!opt_color(hot_bkcolor_)) return false; }
  else if (n == "disabledbkcolor") { if (!opt_color(disabled_bkcolor_)) return false; }
  else if (n == "bordersize") { if (!integer(border_size_)) return false; }
  else if (n == "bordercolor") { if (!color(border_color_)) return false; }
  else if (n == "borderround") {
    // When the value parses as a size, only its cx is used; otherwise it is tried as a single
    // number.
    auto s = ParseSize(v);
    if (s) border_round_ = s->cx;
    else if (!integer(border_round_)) return false;
  }
  else if (n == "endellipsis") end_ellipsis_ = ParseBool(v);
  else if (n == "cursor") {
    if (v == "hand") hand_cursor_ = true;
    else if (v == "arrow") hand_cursor_ = false;
    else return false;
  }
  else if (n == "tooltip" || n == "showhtml") {}  // accepted, no effect here
  else return false;
  // These names change where controls lie and need a layout pass; the others that get this far ask
  // only for a repaint.
  if (n == "width" || n == "height" || n == "padding" || n == "float" || n == "pos" || n == "visible")
    NeedLayout();
  else
    Invalidate();
  return true;
}

Control* Control::FindByName(std::string_view name) { return name_ == name ? this : nullptr; }

// The enabled state plays no part here, so a disabled control is still returned.
Control* Control::HitTest(int x, int y) {
  if (!visible_ || !pos_.Contains(x, y)) return nullptr;
  return this;
}

// The order is the priority: disabled, pushed, hot, normal. A pushed control without a pushed
// colour falls through to the hot colour, but only if it is hot as well.
Color Control::CurrentTextColor() const {
  if (!enabled_) return disabled_text_color_;
  if (pushed_ && pushed_text_color_) return *pushed_text_color_;
  if (hot_ && hot_text_color_) return *hot_text_color_;
  return text_color_;
}

// A pushed control takes the hot colour even when it is not hot. The picture is drawn after the
// colour and covers it.
void Control::PaintBackground(Painter& p) {
  Color bk = bkcolor_;
  if (!enabled_ && disabled_bkcolor_) bk = *disabled_bkcolor_;
  else if (enabled_ && (hot_ || pushed_) && hot_bkcolor_) bk = *hot_bkcolor_;
  p.FillRect(pos_, bk, border_round_);
  p.DrawImage(bkimage_, pos_);
}

void Control::PaintText(Painter& p, Color color) {
  Rect r{pos_.left + text_padding_.left, pos_.top + text_padding_.top, pos_.right - text_padding_.right,
         pos_.bottom - text_padding_.bottom};
  // The ellipsis is requested only for text that does not wrap.
  p.DrawText(r, text_, font_, color, halign_, valign_, wordwrap_, !wordwrap_ && end_ellipsis_);
}

// The order is the stacking: the border comes last, so neither the picture nor the text covers it.
void Control::Paint(Painter& p) {
  PaintBackground(p);
  PaintText(p, CurrentTextColor());
  p.DrawBorder(pos_, border_size_, border_color_);
}

// --- Button ---

Button::Button() : Control(Kind::Button) { halign_ = HAlign::Center; }
// For classes built on Button, such as Option, which report their own kind but share the centred
// text.
Button::Button(Kind k) : Control(k) { halign_ = HAlign::Center; }

bool Button::SetAttribute(std::string_view n, std::string_view v) {
  if (n == "normalimage") normal_ = ImageRef::Parse(v);
  else if (n == "hotimage") hot_img_ = ImageRef::Parse(v);
  else if (n == "pushedimage") pushed_img_ = ImageRef::Parse(v);
  else if (n == "disabledimage") disabled_ = ImageRef::Parse(v);
  else if (n == "focusedimage") {}
  else return Control::SetAttribute(n, v);
  Invalidate();
  return true;
}

void Button::SetNormalImage(std::string_view i) { normal_ = ImageRef::Parse(i); Invalidate(); }
void Button::SetHotImage(std::string_view i) { hot_img_ = ImageRef::Parse(i); Invalidate(); }
void Button::SetPushedImage(std::string_view i) { pushed_img_ = ImageRef::Parse(i); Invalidate(); }
void Button::SetDisabledImage(std::string_view i) { disabled_ = ImageRef::Parse(i); Invalidate(); }

// Missing pictures fall back step by step: pushed to hot, then to normal. A disabled button
// without a picture of its own shows the normal one, not the hot or pushed one.
const ImageRef& Button::StateImage() const {
  if (!enabled_ && !disabled_.Empty()) return disabled_;
  if (enabled_ && pushed_ && !pushed_img_.Empty()) return pushed_img_;
  if (enabled_ && (hot_ || pushed_) && !hot_img_.Empty()) return hot_img_;
  return normal_;
}

void Button::Paint(Painter& p) {
  PaintBackground(p);
  p.DrawImage(StateImage(), pos_);
  PaintText(p, CurrentTextColor());
  p.DrawBorder(pos_, border_size_, border_color_);
}

// --- Option ---

Option::Option() : Button(Kind::Option) {}

// "group" is accepted without being stored, so selecting one option does not deselect others here.
bool Option::SetAttribute(std::string_view n, std::string_view v) {
  if (n == "selected") selected_ = ParseBool(v);
  else if (n == "selectedimage") selected_img_ = ImageRef::Parse(v);
  else if (n == "selectedhotimage") selected_hot_img_ = ImageRef::Parse(v);
  else if (n == "selectedtextcolor") {
    auto c = ParseColor(v);
    if (!c) return false;
    selected_text_color_ = c;
  } else if (n == "group") {
  } else return Button::SetAttribute(n, v);
  Invalidate();
  return true;
}

void Option::Selected(bool s) {
  if (selected_ != s) {
    selected_ = s;
    Invalidate();
  }
}

// The selected pictures outrank Button's choice, the disabled and pushed pictures included: a
// disabled selected option still shows its selected picture.
const ImageRef& Option::StateImage() const {
  if (selected_) {
    if (enabled_ && hot_ && !selected_hot_img_.Empty()) return selected_hot_img_;
    if (!selected_img_.Empty()) return selected_img_;
  }
  return Button::StateImage();
}

// The selected colour beats the pushed and hot ones but not the disabled one.
Color Option::CurrentTextColor() const {
  if (enabled_ && selected_ && selected_text_color_) return *selected_text_color_;
  return Button::CurrentTextColor();
}

// --- Progress ---

Progress::Progress() : Control(Kind::Progress) { halign_ = HAlign::Center; }

bool Progress::SetAttribute(std::string_view n, std::string_view v) {
  if (n == "min" || n == "max" || n == "value") {
    auto i = ParseInt(v);
    if (!i) return false;
    if (n == "min") min_ = *i;
    else if (n == "max") max_ = *i;
    else value_ = *i;
    // Repairs the range after each attribute, so that min_ <= max_ holds and value_ lies between
    // them. The value is cut at once, so order matters: with a range of 0 to 100, value 150
    // followed by max 200 ends at 100.
    if (max_ < min_) max_ = min_;
    value_ = std::clamp(value_, min_, max_);
  } else if (n == "hor") horizontal_ = ParseBool(v);
  else if (n == "foreimage") fore_ = ImageRef::Parse(v);
  else if (n == "forecolor") {
    auto c = ParseColor(v);
    if (!c) return false;
    fore_color_ = *c;
  } else return Control::SetAttribute(n, v);
  Invalidate();
  return true;
}

void Progress::SetValue(int v) {
  // std::clamp needs min_ <= max_, which SetAttribute maintains.
  value_ = std::clamp(v, min_, max_);
  Invalidate();
}

// The part of the control that counts as done, growing from the left or from the bottom. Fractions
// of a pixel are cut off: value 50 in a range of 0 to 200 on a width of 90 gives 22.5, so 22.
Rect Progress::FillRect() const {
  Rect r = pos_;
  // An empty range would divide by zero below, so it yields a rectangle of no width.
  if (max_ <= min_) return {r.left, r.top, r.left, r.bottom};
  double f = double(value_ - min_) / double(max_ - min_);
  if (horizontal_) r.right = r.left + int(r.Width() * f);
  else r.top = r.bottom - int(r.Height() * f);
  return r;
}

void Progress::Paint(Painter& p) {
  PaintBackground(p);
  Rect fill = FillRect();
  if (!fill.Empty()) {
    // Colour and picture are drawn at the control's full size and clipped to the filled part, so a
    // growing value uncovers the picture instead of stretching it.
    p.PushClip(fill);
    p.FillRect(pos_, fore_color_, border_round_);
    p.DrawImage(fore_, pos_);
    p.PopClip();
  }
  PaintText(p, CurrentTextColor());
  p.DrawBorder(pos_, border_size_, border_color_);
}

// --- Edit ---

Edit::Edit() : Control(Kind::Edit) {}

bool Edit::SetAttribute(std::string_view n, std::string_view v) {
  if (n == "readonly") readonly_ = ParseBool(v);
  else if (n == "nativebkcolor") {
    auto c = ParseColor(v);
    if (!c) return false;
    native_bkcolor_ = *c;
  } else if (n == "maxchar") {
    // A negative number would become a huge limit when converted to size_t. The limit applies to
    // later insertions; text already present is not shortened.
    auto i = ParseInt(v);
    if (!i || *i < 0) return false;
    max_chars_ = size_t(*i);
  } else if (n == "password" || n == "numberonly") {
  } else return Control::SetAttribute(n, v);
  Invalidate();
  return true;
}

void Edit::SetFocused(bool f) {
  focused_ = f;
  Invalidate();
}

// Appends at the end of the text and drops what exceeds the limit. The limit counts code points,
// not bytes: with a limit of 5 and "abcd" present, inserting "éf" adds both bytes of "é" and
// leaves out "f".
void Edit::InsertText(std::string_view utf8) {
  if (readonly_ || !enabled_) return;
  size_t count = 0;
  for (size_t p = 0; p < text_.size();) {
    NextCodePoint(text_, p);
    ++count;
  }
  for (size_t p = 0; p < utf8.size() && count < max_chars_;) {
    size_t s = p;
    NextCodePoint(utf8, p);
    text_.append(utf8.substr(s, p - s));
    ++count;
  }
  Invalidate();
}

void Edit::Backspace() {
  if (readonly_ || !enabled_ || text_.empty()) return;
  // The loop above steps back over UTF-8 continuation bytes to the lead byte, so a character goes
  // as a whole: in "aé", bytes 61 C3 A9, p moves from 2 to 1 and "a" remains.
  size_t p = text_.size() - 1;
  while (p > 0 && (static_cast<unsigned char>(text_[p]) & 0xC0) == 0x80) --p;
  text_.erase(p);
  Invalidate();
}

void Edit::Paint(Painter& p) {
  // The native field colour lies under the skin picture, inside the text area.
  p.FillRect(pos_, native_bkcolor_);
  PaintBackground(p);
  // A field knows just the enabled and disabled colours; hot and pushed text colours are not used.
  PaintText(p, enabled_ ? text_color_ : disabled_text_color_);
  p.DrawBorder(pos_, border_size_, border_color_);
}

// --- Containers ---

bool Container::SetAttribute(std::string_view n, std::string_view v) {
  if (n == "inset") {
    auto r = ParseRect(v);
    if (!r) return false;
    inset_ = *r;
  } else if (n == "childpadding") {
    // Used by BoxLayout alone; a plain Container does not line its children up and has no gaps to
    // fill.
    auto i = ParseInt(v);
    if (!i) return false;
    child_padding_ = *i;
  } else if (n == "vscrollbar" || n == "hscrollbar" || n == "childalign" || n == "childvalign") {
  } else return Control::SetAttribute(n, v);
  NeedLayout();
  return true;
}

// Takes ownership; `child` must not be null. AttachForm passes the form on to a whole subtree
// built beforehand. form_ may still be null here, in which case attaching this container later
// reaches the child too.
void Container::Add(std::unique_ptr<Control> child) {
  child->parent_ = this;
  child->AttachForm(form_);
  children_.push_back(std::move(child));
  NeedLayout();
}

void Container::AttachForm(Form* f) {
  form_ = f;
  for (auto& c : children_) c->AttachForm(f);
}

// Searches depth first, the container before its children, so with duplicate names the first one
// in that order is returned.
Control* Container::FindByName(std::string_view name) {
  if (name_ == name) return this;
  for (auto& c : children_)
    if (Control* r = c->FindByName(name)) return r;
  return nullptr;
}

// Children are asked only for points inside this container, so a part reaching beyond it cannot be
// hit. When no child claims the point, the container itself is returned.
Control* Container::HitTest(int x, int y) {
  if (!visible_ || !pos_.Contains(x, y)) return nullptr;
  // Later children draw on top (floating ones especially), so they are asked first.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it)
    if (Control* r = (*it)->HitTest(x, y)) return r;
  return this;
}

// Offsets count from the container's outer corner, without the inset: in a container starting at x
// 100, left 10 and right 40 become 110 and 140. Padding is not applied.
void Container::PlaceFloat(Control& c) {
  const Rect& f = c.float_pos_;
  c.SetPos({pos_.left + f.left, pos_.top + f.top, pos_.left + f.right, pos_.top + f.bottom});
}

// Children of a plain container share the same area: each gets the inner rectangle less its own
// padding, or its fixed size from the top left corner. Hidden children keep their old rectangle.
// Setting a child container's position lays out its children in turn.
void Container::SetPos(const Rect& r) {
  pos_ = r;
  Rect in{r.left + inset_.left, r.top + inset_.top, r.right - inset_.right, r.bottom - inset_.bottom};
  for (auto& c : children_) {
    if (!c->visible_) continue;
    if (c->float_) {
      PlaceFloat(*c);
      continue;
    }
    const Rect& pd = c->padding_;
    Rect cr{in.left + pd.left, in.top + pd.top, in.right - pd.right, in.bottom - pd.bottom};
    if (c->fixed_width_ > 0) cr.right = cr.left + c->fixed_width_;
    if (c->fixed_height_ > 0) cr.bottom = cr.top + c->fixed_height_;
    c->SetPos(cr);
  }
}

namespace {

// x for y: a horizontal box is a vertical box in transposed coordinates.
Rect Transposed(const Rect& r) { return {r.top, r.left, r.bottom, r.right}; }

// A maximum below the minimum counts as the minimum (std::clamp must not see reversed bounds).
int Limit(int size, int min, int max) { return std::clamp(size, min, std::max(min, max)); }

}  // namespace

// Works in two passes: the first adds up fixed lengths, paddings and gaps and counts the stretched
// children, the second places the children one after another. Both must leave out the same
// children, or the shares would not add up.
void BoxLayout::SetPos(const Rect& r) {
  pos_ = r;
  // The arithmetic reads as a vertical box: lengths run down ("main"), breadths across.
  const Axis main = axis_;
  const Axis cross = main == Axis::Vertical ? Axis::Horizontal : Axis::Vertical;
  // Swapping x and y twice restores the rectangle, so the same function converts into the vertical
  // view and, before SetPos, back again.
  auto view = [main](const Rect& x) { return main == Axis::Vertical ? x : Transposed(x); };
  const Rect in = view({r.left + inset_.left, r.top + inset_.top, r.right - inset_.right, r.bottom - inset_.bottom});
  const int avail_length = in.Height(), avail_breadth = in.Width();
  int fixed = 0, adjustable = 0, count = 0;
  for (auto& c : children_) {
    if (!c->visible_ || c->float_) continue;
    ++count;
    const Rect pd = view(c->padding_);
    if (c->fixed_size(main) > 0) fixed += c->fixed_size(main);
    else ++adjustable;
    fixed += pd.top + pd.bottom;
  }
  // Gaps lie only between children: three children have two.
  if (count > 1) fixed += child_padding_ * (count - 1);
  // In a vertical box 101 high with one child fixed at 30 and two stretched ones, no gaps or
  // padding, 71 is left over: they get 35 and 36. When the fixed parts already exceed the box, the
  // share is 0 and later children run past its end.
  const int spare = std::max(0, avail_length - fixed);
  const int expand = adjustable > 0 ? spare / adjustable : 0;
  const int rest = adjustable > 0 ? spare - expand * adjustable : 0;
  int y = in.top;
  int seen_adjustable = 0;
  for (auto& c : children_) {
    if (!c->visible_) continue;
    if (c->float_) {
      PlaceFloat(*c);
      continue;
    }
    const Rect pd = view(c->padding_);
    y += pd.top;
    int length = c->fixed_size(main);
    if (length <= 0) {
      length = expand;
      if (++seen_adjustable == adjustable) length += rest;  // the last stretched child takes the remainder
      // Limits apply after the sharing, and the difference is not passed on: a share of 35 held to
      // a maximum of 20 moves the following children up by 15.
      length = Limit(length, c->min_size(main), c->max_size(main));
    }
    // Across the box, a child without a fixed size fills the breadth less its padding; one with a
    // fixed size starts at the leading edge.
    int breadth = c->fixed_size(cross) > 0 ? c->fixed_size(cross) : avail_breadth - pd.left - pd.right;
    breadth = Limit(breadth, c->min_size(cross), c->max_size(cross));
    c->SetPos(view({in.left + pd.left, y, in.left + pd.left + breadth, y + length}));
    // The gap is added after the last child too, without effect, as y is not read again.
    y += length + pd.bottom + child_padding_;
  }
}

// The container paints itself first, border included, then its children in list order, so later
// ones cover earlier ones. Each PushClip needs its PopClip: an early return between them would
// leave the clip in force for whatever is painted next.
void Container::Paint(Painter& p) {
  if (pos_.Empty()) return;
  Control::Paint(p);
  p.PushClip(pos_);
  for (auto& c : children_) {
    if (!c->visible_ || c->pos_.Empty()) continue;
    p.PushClip(c->pos_);
    c->Paint(p);
    p.PopClip();
  }
  p.PopClip();
}

// Names are case-sensitive. An unknown one gives a null pointer, which must be tested before
// Container::Add, as that dereferences the child.
std::unique_ptr<Control> CreateControl(std::string_view kind) {
  if (kind == "Control") return std::make_unique<Control>();
  if (kind == "Label" || kind == "Text") return std::make_unique<Label>();
  if (kind == "Button") return std::make_unique<Button>();
  if (kind == "Option" || kind == "CheckBox") return std::make_unique<Option>();
  if (kind == "Progress") return std::make_unique<Progress>();
  if (kind == "Edit") return std::make_unique<Edit>();
  if (kind == "Container") return std::make_unique<Container>();
  if (kind == "VerticalLayout") return std::make_unique<VerticalLayout>();
  if (kind == "HorizontalLayout") return std::make_unique<HorizontalLayout>();
  return nullptr;
}

}  // namespace skin
