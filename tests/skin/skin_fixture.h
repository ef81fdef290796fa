// Shared helpers of the toolkit tests: the built skin zip and pixel reads.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "skin/archive.h"
#include "skin/form.h"
#include "support/built_skin.h"

namespace skin {

// Failed comparisons show rectangles as numbers, not bytes.
inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

}  // namespace skin

namespace skintest {

using testsupport::BuiltSkin;

inline std::unique_ptr<skin::Form> LoadSkin(const std::string& file) {
  std::string err;
  auto f = skin::Form::Load(BuiltSkin(), file, &err);
  EXPECT_TRUE(f) << err;
  if (f) f->DoLayout();
  return f;
}

inline std::unique_ptr<skin::Form> ParseXml(const std::string& xml) {
  std::string err;
  auto f = skin::Form::Parse(BuiltSkin(), xml, &err);
  EXPECT_TRUE(f) << err;
  if (f) f->DoLayout();
  return f;
}

// ARGB of one pixel of an ARGB8888 surface.
inline uint32_t Pixel(SDL_Surface* s, int x, int y) {
  return static_cast<const uint32_t*>(s->pixels)[y * (s->pitch / 4) + x];
}

// Distance between two colours, channel by channel (alpha included).
inline int ColorDistance(uint32_t a, uint32_t b) {
  int d = 0;
  for (int sh = 0; sh < 32; sh += 8) d = std::max(d, std::abs(int((a >> sh) & 255) - int((b >> sh) & 255)));
  return d;
}

inline bool Near(uint32_t a, uint32_t b, int tolerance = 12) { return ColorDistance(a, b) <= tolerance; }

}  // namespace skintest
