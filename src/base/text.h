// Text searches that ignore ASCII case (bytes above 0x7F compare as they are), trimming, and
// percent-encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Offset of the first match of `needle` in `haystack`, or std::string_view::npos.
// An empty needle matches at 0.
size_t FindIgnoreCase(std::string_view haystack, std::string_view needle);
bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Blank sets for trimming; each caller names the one its format uses.
inline constexpr std::string_view kSpaceAndTab = " \t";
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";  // isspace() in the C locale

// `s` without the leading / trailing / both runs of bytes from `blanks` (a view into `s`).
std::string_view TrimLeft(std::string_view s, std::string_view blanks);
std::string_view TrimRight(std::string_view s, std::string_view blanks);
std::string_view Trim(std::string_view s, std::string_view blanks);

// Every byte but RFC 3986's unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX, upper-case hex: a
// value that may stand anywhere in a URL.
std::string PercentEncode(std::string_view text);

}  // namespace base
