// Base64 with the standard alphabet and '=' padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view bytes);
// Strict: the length is a multiple of 4, only alphabet characters, and at most two '='
// at the very end; anything else is absent.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
