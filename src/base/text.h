// Text searches that ignore ASCII case (bytes above 0x7F compare as they are).
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Offset of the first match of `needle` in `haystack`, or std::string_view::npos.
// An empty needle matches at 0.
size_t FindIgnoreCase(std::string_view haystack, std::string_view needle);
bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle);

}  // namespace base
