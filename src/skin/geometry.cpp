/*
 * Turns the attribute texts of a layout into numbers, colours, rectangles and sizes, and steps
 * through UTF-8 text. The parsers trim spaces and tabs, then accept a value only if the whole text
 * fits its form; otherwise they return nullopt, or false for a boolean. Rectangles and sizes share
 * one comma-list reader, which relies on the integer parser for each item.
 */
#include "skin/geometry.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/text.h"

namespace skin {

Rect Rect::Intersect(const Rect& o) const {
  Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  // Rectangles that don't overlap would give negative extents; all zeros is returned instead.
  if (r.Empty()) return {};
  return r;
}

std::optional<int> ParseInt(std::string_view text) {
  text = base::Trim(text, base::kSpaceAndTab);
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Leftover characters fail as well as overflow, so "12px" is refused rather than read as 12.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

bool ParseBool(std::string_view text) {
  text = base::Trim(text, base::kSpaceAndTab);
  return text == "true" || text == "1" || text == "TRUE" || text == "True";
}

std::optional<Color> ParseColor(std::string_view text) {
  text = base::Trim(text, base::kSpaceAndTab);
  if (text.starts_with('#')) text.remove_prefix(1);
  else if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.size() != 8 && text.size() != 6) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (text.size() == 6) v |= 0xFF000000u;
  return v;
}

static std::optional<std::vector<int>> ParseList(std::string_view text, size_t max) {
  std::vector<int> out;
  text = base::Trim(text, base::kSpaceAndTab);
  if (text.empty()) return std::nullopt;
  while (true) {
    size_t comma = text.find(',');
    auto v = ParseInt(text.substr(0, comma));
    // An empty item fails too, so "1,,2" and "1,2," are refused.
    if (!v) return std::nullopt;
    out.push_back(*v);
    if (out.size() > max) return std::nullopt;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<Rect> ParseRect(std::string_view text) {
  auto v = ParseList(text, 4);
  if (!v) return std::nullopt;
  v->resize(4, 0);
  return Rect{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

std::optional<Size> ParseSize(std::string_view text) {
  auto v = ParseList(text, 2);
  if (!v || v->size() != 2) return std::nullopt;
  return Size{(*v)[0], (*v)[1]};
}

// `pos` must be below s.size() on entry; each call advances it by at least one byte, so loops over
// bad text still end.
char32_t NextCodePoint(std::string_view s, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(pos);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    unsigned char cc = byte(pos + i);
    if ((cc & 0xC0) != 0x80) {
      // The offending byte is not consumed, as it may start the next character.
      pos += i;
      return 0xFFFD;
    }
    // Six bits per continuation byte: E4 B8 AD gives 0x4, 0x138, then 0x4E2D.
    cp = (cp << 6) | (cc & 0x3F);
  }
  pos += len;
  return cp;
}

}  // namespace skin
