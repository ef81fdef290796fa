// GUIDs: fresh random ones and their text.
#pragma once

#include <cstdint>
#include <string>

namespace base {

enum class GuidStyle {
  kPlain,   // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case
  kBraced,  // the same inside "{...}", as registry values name rules
};

// The 16 bytes in their stored order: the first four read as the first group, and so on.
std::string FormatGuid(const uint8_t bytes[16], GuidStyle style = GuidStyle::kPlain);

// 16 random bytes marked as a version-4 GUID; false (and all zero) when the system has no
// random bytes to give.
bool NewGuid(uint8_t out[16]);

}  // namespace base
