// The target path a download is started with.
#pragma once

#include <optional>
#include <string>

namespace drask::detail {

// Validates a target path and makes it absolute; empty when it is not acceptable.
std::optional<std::string> NormalizeTargetPath(const std::string& path);

}  // namespace drask::detail
