/*
 * Draws GUIDs from the kernel's random source and prints 16-byte values as dashed upper-case hex.
 */
#include "base/guid.h"

#include <sys/random.h>

#include <cstring>

namespace base {

std::string FormatGuid(const uint8_t bytes[16], GuidStyle style) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(38);
  if (style == GuidStyle::kBraced) out += '{';
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give digit groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  if (style == GuidStyle::kBraced) out += '}';
  return out;
}

bool NewGuid(uint8_t out[16]) {
  if (getrandom(out, 16, 0) != 16) {
    std::memset(out, 0, 16);
    return false;
  }
  // Only the top four bits change: 0xAB becomes 0x4B.
  out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x40);  // version 4
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return true;
}

}  // namespace base
