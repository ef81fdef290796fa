// The install-configuration block appended behind the installer's file:
//   payload (L bytes: JSON text, NUL padding) | F4 0E | L (u32 LE) | MD5 hex + NUL | 1 byte
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace installer {

inline constexpr uint16_t kInstallBlockMagic = 0x0EF4;
inline constexpr size_t kInstallBlockTrailer = 40;

enum class BlockStatus {
  kOk,
  kSizeFailed,         // "GetFileSizeEx failed."
  kTrailerReadFailed,  // "ReadFile read magic block failed."
  kMagicMismatch,      // "compare magic failed." (also a length of 0)
  kPayloadReadFailed,  // "ReadFile failed."
  kMd5Mismatch,        // "install json md5 mismatch"
};

struct BlockReadResult {
  BlockStatus status = BlockStatus::kSizeFailed;
  std::string json;             // the payload up to its first NUL (also set on kMd5Mismatch)
  uint64_t payload_offset = 0;  // where the block begins (the original file's size)
  uint32_t payload_length = 0;
};

// The log line of a failed status (empty for kOk).
const char* BlockStatusMessage(BlockStatus status);

// Reads through `read(offset, length, out)`, which returns false when the range cannot
// be read. Nothing outside [0, size) is ever asked for.
using BlockReader = std::function<bool(uint64_t offset, size_t length, char* out)>;
BlockReadResult ReadInstallBlock(std::optional<uint64_t> size, const BlockReader& read);
BlockReadResult ReadInstallBlockFromFile(const std::filesystem::path& file);
BlockReadResult ReadInstallBlockFromMemory(std::string_view bytes);

// The block for `json`: padded with 1 to 8 NULs to a multiple of 8, upper-case MD5.
std::string MakeInstallBlock(std::string_view json);

}  // namespace installer
