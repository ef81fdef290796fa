/*
 * Turns layout XML into a tree of controls, feeds it mouse and keyboard input, and draws it with
 * SDL's software renderer into a surface in memory. Load fetches the text from the skin archive,
 * and Parse has Build fill in the window settings, fonts and controls. Layout is lazy: hit tests,
 * Click, PressButton and Render run DoLayout before they rely on positions. Mouse input goes
 * through InteractiveAt to hot_, pushed_ and focus_, and the results leave through SendNotify to
 * the sink. The prepared canvas memory is shared under a mutex; the form's own state has no lock.
 */
#include "skin/form.h"

#include <SDL.h>
#include <sys/mman.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <fmt/format.h>

#include "skin/archive.h"
#include "skin/painter.h"
#include "skin/toolkit_libraries.h"

namespace skin {

namespace {

// Pixel memory of one canvas, mapped apart from the heap so it can be faulted in on one thread
// and drawn into on another.
class CanvasMemory {
 public:
  // Returns null for an empty size or a failed mapping, and Canvas::Make then lets SDL allocate
  // the pixels instead.
  static std::unique_ptr<CanvasMemory> Map(Size size) {
    if (size.cx <= 0 || size.cy <= 0) return nullptr;
    // Widened before multiplying so a large canvas does not overflow int. At 4 bytes a pixel, 800
    // by 600 takes 1,920,000 bytes.
    const size_t bytes = size_t(size.cx) * size_t(size.cy) * 4;
    // MAP_POPULATE faults the pages in during this call, so that cost falls on the preparing
    // thread and not on the one that draws.
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (data == MAP_FAILED) return nullptr;
    return std::unique_ptr<CanvasMemory>(new CanvasMemory(size, data, bytes));
  }
  ~CanvasMemory() { munmap(data_, bytes_); }
  CanvasMemory(const CanvasMemory&) = delete;
  CanvasMemory& operator=(const CanvasMemory&) = delete;

  Size size() const { return size_; }
  void* data() const { return data_; }

 private:
  CanvasMemory(Size size, void* data, size_t bytes) : size_(size), data_(data), bytes_(bytes) {}
  Size size_;
  void* data_;
  size_t bytes_;
};

// The memory PrepareCanvasMemory made and no canvas took yet; any thread, under its mutex.
struct PreparedCanvasMemory {
  std::mutex mu;
  std::unique_ptr<CanvasMemory> memory;
};
PreparedCanvasMemory& Prepared() {
  static auto* prepared = new PreparedCanvasMemory();  // a job may still hand it over at exit
  return *prepared;
}

// Hands the memory over at most once, because the move leaves the slot null. Memory of another
// size stays in the slot until the next PrepareCanvasMemory replaces it.
std::unique_ptr<CanvasMemory> TakePreparedCanvasMemory(Size size) {
  std::lock_guard lk(Prepared().mu);
  auto& memory = Prepared().memory;
  if (!memory || memory->size() != size) return nullptr;
  return std::move(memory);
}

}  // namespace

void Form::PrepareCanvasMemory(Size size) {
  // Mapped before the lock is taken, so a thread asking for a canvas does not wait for the pages
  // to be faulted in. If mapping fails, the null still replaces whatever was prepared earlier.
  auto memory = CanvasMemory::Map(size);
  std::lock_guard lk(Prepared().mu);
  Prepared().memory = std::move(memory);
}

struct Form::Canvas {
  std::unique_ptr<CanvasMemory> memory;  // the surface's pixels when prepared ahead
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
  std::unique_ptr<Painter> painter;

  // Null when SDL cannot make the surface or its renderer.
  static std::unique_ptr<Canvas> Make(Size size, std::shared_ptr<const SkinArchive> archive,
                                      const std::map<int, FontSpec>* fonts, int default_font) {
    auto c = std::make_unique<Canvas>();
    c->memory = TakePreparedCanvasMemory(size);
    if (c->memory) {
      // SDL neither copies nor frees pixels passed in this way, so memory must outlive the
      // surface. The row length of cx * 4 bytes matches the size computed in Map.
      c->surface = SDL_CreateRGBSurfaceWithFormatFrom(c->memory->data(), size.cx, size.cy, 32, size.cx * 4,
                                                      SDL_PIXELFORMAT_ARGB8888);
    } else {
      c->surface = SDL_CreateRGBSurfaceWithFormat(0, size.cx, size.cy, 32, SDL_PIXELFORMAT_ARGB8888);
    }
    if (!c->surface) return nullptr;
    c->renderer = SDL_CreateSoftwareRenderer(c->surface);
    if (!c->renderer) return nullptr;
    c->painter = std::make_unique<Painter>(c->renderer, std::move(archive), fonts, default_font);
    return c;
  }
  // Also runs on a half-made canvas when Make returns early, hence the null checks. The memory
  // member is unmapped after this body ends, when the surface is already gone.
  ~Canvas() {
    painter.reset();  // its textures belong to the renderer
    if (renderer) SDL_DestroyRenderer(renderer);
    if (surface) SDL_FreeSurface(surface);  // before the memory it may point into
  }
};

Form::~Form() = default;

std::unique_ptr<Form> Form::Load(std::shared_ptr<const SkinArchive> archive, std::string_view file,
                                 std::string* error) {
  if (!archive) {
    if (error) *error = "no skin archive";
    return nullptr;
  }
  auto xml = archive->FindText(file);
  if (!xml) {
    if (error) *error = fmt::format("{} is not in the skin", file);
    return nullptr;
  }
  return Parse(std::move(archive), *xml, error);
}

// Unlike Load, this does not reject a null archive; it is just stored for the painter. When Build
// fails, the partly built form is destroyed and the caller gets null.
std::unique_ptr<Form> Form::Parse(std::shared_ptr<const SkinArchive> archive, std::string_view xml,
                                  std::string* error) {
  std::unique_ptr<Form> f(new Form());
  f->archive_ = std::move(archive);
  if (!f->Build(xml, error)) return nullptr;
  return f;
}

namespace {

// A value that does not parse leaves the field as it was and adds a warning. The names with an
// empty branch are accepted without effect, so they cause no warning.
void ApplyWindowAttribute(WindowInfo& w, std::string_view n, std::string_view v, std::vector<std::string>& warn) {
  bool ok = true;
  if (n == "size") { auto s = ParseSize(v); ok = s.has_value(); if (s) w.size = *s; }
  else if (n == "mininfo") { auto s = ParseSize(v); ok = s.has_value(); if (s) w.mininfo = *s; }
  else if (n == "maxinfo") { auto s = ParseSize(v); ok = s.has_value(); if (s) w.maxinfo = *s; }
  else if (n == "caption") { auto r = ParseRect(v); ok = r.has_value(); if (r) w.caption = *r; }
  else if (n == "roundcorner") { auto s = ParseSize(v); ok = s.has_value(); if (s) w.round_corner = *s; }
  else if (n == "showshadow") w.show_shadow = ParseBool(v);
  else if (n == "shadowsize") { auto i = ParseInt(v); ok = i.has_value(); if (i) w.shadow_size = *i; }
  else if (n == "shadowcolor") { auto c = ParseColor(v); ok = c.has_value(); if (c) w.shadow_color = *c; }
  else if (n == "shadowdarkness") { auto i = ParseInt(v); ok = i.has_value(); if (i) w.shadow_darkness = *i; }
  else if (n == "bktrans") w.bk_trans = ParseBool(v);
  else if (n == "sizebox" || n == "layered" || n == "trans" || n == "shadowcorner") {}
  else ok = false;
  // An unknown attribute foo="1" is recorded as Window.foo=1.
  if (!ok) warn.push_back(fmt::format("Window.{}={}", n, v));
}

}  // namespace

// Only broken XML, a missing Window or a missing root control fails the build. Unknown controls,
// attributes and misplaced children become entries in warnings_, and the rest of the layout still
// loads.
bool Form::Build(std::string_view xml, std::string* error) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
    if (error) *error = fmt::format("bad layout XML: {}", doc.ErrorStr());
    return false;
  }
  const tinyxml2::XMLElement* win = doc.FirstChildElement("Window");
  if (!win) {
    if (error) *error = "layout has no Window element";
    return false;
  }
  for (auto* a = win->FirstAttribute(); a; a = a->Next()) ApplyWindowAttribute(info_, a->Name(), a->Value(), warnings_);

  // A std::function, so the lambda can call itself for nested elements. An unknown control returns
  // before its children are visited, which drops its whole subtree with a single warning.
  std::function<std::unique_ptr<Control>(const tinyxml2::XMLElement*)> build =
      [&](const tinyxml2::XMLElement* e) -> std::unique_ptr<Control> {
    auto c = CreateControl(e->Name());
    if (!c) {
      warnings_.push_back(fmt::format("unknown control {}", e->Name()));
      return nullptr;
    }
    for (auto* a = e->FirstAttribute(); a; a = a->Next())
      if (!c->SetAttribute(a->Name(), a->Value()))
        warnings_.push_back(fmt::format("{}.{}={}", e->Name(), a->Name(), a->Value()));
    auto* box = dynamic_cast<Container*>(c.get());
    for (auto* ch = e->FirstChildElement(); ch; ch = ch->NextSiblingElement()) {
      if (!box) {
        warnings_.push_back(fmt::format("{} cannot hold {}", e->Name(), ch->Name()));
        continue;
      }
      if (auto cc = build(ch)) box->Add(std::move(cc));
    }
    return c;
  };

  bool have_default = false;
  for (auto* e = win->FirstChildElement(); e; e = e->NextSiblingElement()) {
    std::string_view name = e->Name();
    if (name == "Font") {
      FontSpec f;
      // Without an id, a font gets the number of fonts stored so far: after fonts 0 and 1 the next
      // is 2. A repeated id replaces the earlier font.
      int id = e->IntAttribute("id", int(fonts_.size()));
      if (const char* face = e->Attribute("name")) f.face = face;
      f.size = e->IntAttribute("size", 12);
      f.bold = e->BoolAttribute("bold", false);
      f.underline = e->BoolAttribute("underline", false);
      fonts_[id] = f;
      if (e->BoolAttribute("default", false)) {
        default_font_ = id;
        have_default = true;
      }
    } else if (name == "Default" || name == "Image" || name == "Include") {
      // Styles and picture lists of other toolkits: nothing here needs them.
    } else if (!root_) {
      // If this element is of an unknown kind, root_ stays null and the next element gets its
      // chance to be the root.
      root_ = build(e);
    } else {
      warnings_.push_back(fmt::format("second root control {}", name));
    }
  }
  // The map is ordered by id, so with no font marked as default the lowest id is used.
  if (!have_default && !fonts_.empty()) default_font_ = fonts_.begin()->first;
  if (!root_) {
    if (error) *error = "layout has no root control";
    return false;
  }
  // Attached once the tree is complete, so attributes are applied while the controls have no form
  // yet.
  root_->AttachForm(this);
  size_ = info_.size;
  NeedLayout();
  return true;
}

// The minimum is applied last and wins over a smaller maximum: with a maximum width of 300 and a
// minimum of 400, a request for 500 becomes 300 and then 400. A maximum of 0 means no limit, and
// each side is at least 1.
void Form::SetSize(Size s) {
  if (info_.maxinfo.cx > 0) s.cx = std::min(s.cx, info_.maxinfo.cx);
  if (info_.maxinfo.cy > 0) s.cy = std::min(s.cy, info_.maxinfo.cy);
  s.cx = std::max(s.cx, std::max(1, info_.mininfo.cx));
  s.cy = std::max(s.cy, std::max(1, info_.mininfo.cy));
  if (s == size_) return;
  size_ = s;
  NeedLayout();
}

Control* Form::FindControl(std::string_view name) const {
  // Unnamed controls have an empty name, so an empty search must not reach the tree.
  if (name.empty() || !root_) return nullptr;
  return root_->FindByName(name);
}

// Splits at the first dot and the first equals sign, so the value may contain both. In
// ok.bkimage=file='a.png' the dot is at 2 and the sign at 10, giving ok, bkimage and file='a.png'.
// A control whose name contains a dot cannot be addressed.
bool Form::SetControlAttribute(std::string_view assignment, std::string* error) {
  size_t dot = assignment.find('.');
  size_t eq = assignment.find('=');
  if (dot == std::string_view::npos || eq == std::string_view::npos || dot > eq) {
    if (error) *error = fmt::format("expected NAME.ATTRIBUTE=VALUE: {}", assignment);
    return false;
  }
  std::string_view name = assignment.substr(0, dot);
  std::string_view attr = assignment.substr(dot + 1, eq - dot - 1);
  std::string_view value = assignment.substr(eq + 1);
  Control* c = FindControl(name);
  if (!c) {
    if (error) *error = fmt::format("no control named {}", name);
    return false;
  }
  if (!c->SetAttribute(attr, value)) {
    if (error) *error = fmt::format("{} does not take {}={}", name, attr, value);
    return false;
  }
  return true;
}

void Form::DoLayout() {
  if (!layout_dirty_ || !root_) return;
  // Cleared before placing, so a flag raised again while controls are being placed survives until
  // the next call.
  layout_dirty_ = false;
  root_->SetPos({0, 0, size_.cx, size_.cy});
  // A control hidden by the change no longer takes the mouse.
  if (hot_ && !hot_->IsShown()) hot_ = nullptr;
  // With pushed_ gone, the coming MouseUp returns early and a control hidden during the press
  // sends no click.
  if (pushed_ && !pushed_->IsShown()) pushed_ = nullptr;
}

// Calls the sink directly, so its handler finishes before the form carries on.
void Form::SendNotify(Control* sender, std::string type, intptr_t wparam, intptr_t lparam) {
  if (!sink_) return;
  Notify n{std::move(type), sender, sender ? sender->name() : std::string(), wparam, lparam};
  sink_(n);
}

// Climbs from the deepest hit to the nearest control that takes the mouse. Disabled controls are
// returned too, so callers test IsEnabled themselves, and a disabled button does not count as
// caption.
Control* Form::InteractiveAt(int x, int y) const {
  if (!root_) return nullptr;
  const_cast<Form*>(this)->DoLayout();
  for (Control* c = root_->HitTest(x, y); c; c = c->parent())
    if (c->IsInteractive() && c->IsMouseEnabled()) return c;
  return nullptr;
}

bool Form::IsCaption(int x, int y) const {
  const Rect& cap = info_.caption;
  if (cap.bottom <= 0) return false;
  // The caption's right value is a margin from the window's right edge: with a width of 800 and a
  // caption of 0,0,10,36 the strip covers x from 0 to 790 and y from 0 to 36.
  Rect strip{cap.left, cap.top, size_.cx - cap.right, cap.bottom};
  return strip.Contains(x, y) && !InteractiveAt(x, y);
}

void Form::MouseMove(int x, int y) {
  Control* c = InteractiveAt(x, y);
  if (c && !c->IsEnabled()) c = nullptr;
  if (c != hot_) {
    if (hot_) hot_->SetHot(false);
    hot_ = c;
    if (hot_) hot_->SetHot(true);
  }
  // The pressed look follows the pointer off the control and back on, while pushed_ itself stays
  // set so that MouseUp can decide.
  if (pushed_) pushed_->SetPushed(pushed_ == c);
}

void Form::MouseLeave() {
  if (hot_) hot_->SetHot(false);
  hot_ = nullptr;
}

void Form::MouseDown(int x, int y) {
  Control* c = InteractiveAt(x, y);
  // A press on empty space or a disabled control ends here and leaves the keyboard focus where it
  // was.
  if (!c || !c->IsEnabled()) return;
  pushed_ = c;
  c->SetPushed(true);
  if (auto* e = dynamic_cast<Edit*>(c)) {
    if (focus_ && focus_ != e) focus_->SetFocused(false);
    focus_ = e;
    e->SetFocused(true);
    SendNotify(e, "setfocus");
  } else if (focus_) {
    focus_->SetFocused(false);
    focus_ = nullptr;
  }
}

void Form::MouseUp(int x, int y) {
  Control* c = pushed_;
  // Cleared before any notification, so a handler that feeds input back into the form does not
  // find the old press.
  pushed_ = nullptr;
  if (!c) return;
  c->SetPushed(false);
  if (InteractiveAt(x, y) != c || !c->IsEnabled() || !c->IsShown()) return;
  if (c->kind() == Kind::Edit) return;
  // The handler sees an option's state from before the click, then the option toggles.
  SendNotify(c, "click");
  // The option is used again after the click handler returns, so it must still exist then.
  if (auto* o = dynamic_cast<Option*>(c)) {
    // The handler may have hidden, disabled or re-set the option itself; it still toggles.
    o->Selected(!o->IsSelected());
    SendNotify(o, "selectchanged");
  }
}

void Form::TextInput(std::string_view utf8) {
  if (!focus_ || focus_->IsReadOnly() || !focus_->IsEnabled()) return;
  focus_->InsertText(utf8);
  // Sent after the insertion, so the handler reads the new text.
  SendNotify(focus_, "textchanged");
}

void Form::KeyBackspace() {
  if (!focus_ || focus_->IsReadOnly() || !focus_->IsEnabled()) return;
  focus_->Backspace();
  // Sent for each accepted key, even when there was nothing to delete.
  SendNotify(focus_, "textchanged");
}

// Goes through the real mouse path at the control's centre, so hover, focus and notifications
// follow as for a user. A control at 10,20,110,50 is clicked at 60,35, and the call fails if
// another control takes the mouse there.
bool Form::Click(std::string_view name) {
  DoLayout();
  Control* c = FindControl(name);
  if (!c || !c->IsShown() || !c->IsEnabled() || c->pos().Empty()) return false;
  int x = (c->pos().left + c->pos().right) / 2, y = (c->pos().top + c->pos().bottom) / 2;
  if (InteractiveAt(x, y) != c) return false;
  MouseMove(x, y);
  MouseDown(x, y);
  MouseUp(x, y);
  return true;
}

// Skips the hit test, so it also reaches a control that is covered or has no area, and it leaves
// hover, pressed state and focus alone. The notifications and the toggle repeat the order in
// MouseUp; keep the two in step.
bool Form::PressButton(std::string_view name) {
  DoLayout();
  Control* c = FindControl(name);
  if (!c || !c->IsShown() || !c->IsEnabled() || !c->IsInteractive() || c->kind() == Kind::Edit) return false;
  SendNotify(c, "click");
  if (auto* o = dynamic_cast<Option*>(c)) {
    o->Selected(!o->IsSelected());
    SendNotify(o, "selectchanged");
  }
  return true;
}

bool Form::IsLinkAt(int x, int y) const {
  if (!root_) return false;
  const_cast<Form*>(this)->DoLayout();
  // The nearest control with a hand cursor decides. If it is disabled the answer is false, even
  // when a parent has the cursor too.
  for (Control* c = root_->HitTest(x, y); c; c = c->parent())
    if (c->hand_cursor()) return c->IsEnabled();
  return false;
}

// The surface belongs to canvas_, so callers must not free it. It stays valid until a Render at
// another size or the end of the form.
SDL_Surface* Form::Render() {
  DoLayout();
  if (!canvas_ || canvas_->surface->w != size_.cx || canvas_->surface->h != size_.cy) {
    // Released first so the old and new pixels are not held at the same time.
    canvas_.reset();
    canvas_ = Canvas::Make(size_, archive_, &fonts_, default_font_);
    if (!canvas_) return nullptr;
  }
  SDL_Surface* surface = canvas_->surface;
  SDL_Renderer* renderer = canvas_->renderer;
  // Blending is off for the clear so that zero alpha overwrites the previous frame; blended, it
  // would change nothing.
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 0);
  SDL_RenderClear(renderer);
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
  if (root_ && root_->IsVisible()) root_->Paint(*canvas_->painter);
  // SDL may queue draw calls, so they must reach the surface before the corner code writes its
  // pixels directly.
  SDL_RenderFlush(renderer);
  // Round window corners: what lies outside the arcs is transparent.
  int rx = info_.round_corner.cx, ry = info_.round_corner.cy;
  if (rx > 0 && ry > 0 && SDL_LockSurface(surface) == 0) {
    auto* px = static_cast<uint32_t*>(surface->pixels);
    // Row stride in pixels, since px steps over whole 32-bit values.
    int pitch = surface->pitch / 4;
    for (int y = 0; y < std::min(ry, size_.cy); ++y) {
      // Distance from the pixel row's centre to the arc's centre. With both radii 10, row 0 has dy
      // 9.5 and an inset of 7 pixels, row 5 has dy 4.5 and an inset of 1, and row 9 has none.
      double dy = ry - y - 0.5;
      int inset = int(std::lround(rx - rx * std::sqrt(std::max(0.0, 1.0 - (dy * dy) / (double(ry) * ry)))));
      for (int x = 0; x < std::min(inset, size_.cx); ++x) {
        // One inset serves all four corners by mirroring. The loop limits keep the indexes inside
        // the surface when a radius exceeds the window.
        px[y * pitch + x] = 0;
        px[y * pitch + size_.cx - 1 - x] = 0;
        px[(size_.cy - 1 - y) * pitch + x] = 0;
        px[(size_.cy - 1 - y) * pitch + size_.cx - 1 - x] = 0;
      }
    }
    SDL_UnlockSurface(surface);
  }
  dirty_ = false;
  return surface;
}

// Draws a fresh frame first. A failed render, a null image library or a nonzero result from
// IMG_SavePNG gives false.
bool Form::SavePng(const std::filesystem::path& file) {
  SDL_Surface* s = Render();
  const toolkit_libraries::Image* image = toolkit_libraries::LoadImage();
  return s && image && image->IMG_SavePNG(s, file.c_str()) == 0;
}

}  // namespace skin
