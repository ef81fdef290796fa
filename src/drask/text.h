// Small text helpers of the engine.
#pragma once

#include <string>

namespace drask::detail {

std::string TrimSpaces(const std::string& s);
// ASCII letters compared without case (header names, hex digests).
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace drask::detail
