// Small value types of the window toolkit and the parsers of their attribute texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skin {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  Rect Intersect(const Rect& o) const;
  Rect Offset(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  bool operator==(const Rect&) const = default;
};

struct Size {
  int cx = 0, cy = 0;
  bool operator==(const Size&) const = default;
};

// ARGB as the layouts write it: "#AARRGGBB", "0xAARRGGBB", "AARRGGBB" or "#RRGGBB" (opaque).
using Color = uint32_t;
inline uint8_t Alpha(Color c) { return uint8_t(c >> 24); }
inline uint8_t Red(Color c) { return uint8_t(c >> 16); }
inline uint8_t Green(Color c) { return uint8_t(c >> 8); }
inline uint8_t Blue(Color c) { return uint8_t(c); }

// A <Font> of a layout.
struct FontSpec {
  std::string face;
  int size = 12;  // pixels, as the layouts give them
  bool bold = false;
  bool underline = false;
};

std::optional<Color> ParseColor(std::string_view text);
// "l,t,r,b"; missing trailing numbers count as 0.
std::optional<Rect> ParseRect(std::string_view text);
// "cx,cy".
std::optional<Size> ParseSize(std::string_view text);
std::optional<int> ParseInt(std::string_view text);
bool ParseBool(std::string_view text);

// One UTF-8 code point at `pos` (advanced past it); U+FFFD on a bad sequence.
char32_t NextCodePoint(std::string_view s, size_t& pos);

}  // namespace skin
