// Executable resources embedded at build time (cmake: tavrins_embed_resources).
// Types in use: "ICON" 101, "ZIPRES" 102, "CUSTOM" 103.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

std::optional<std::span<const uint8_t>> FindResource(std::string_view type, int id);

// Registers one embedded blob; the generated resource file holds one per resource.
struct ResourceRegistrar {
  ResourceRegistrar(const char* type, int id, const unsigned char* begin, const unsigned char* end);
};

}  // namespace platform
