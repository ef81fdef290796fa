/*
 * Reads and builds the MD5-checked configuration block at the end of an installer.
 * ReadInstallBlock holds all the parsing and works backwards from the end: the fixed-size trailer
 * gives the payload's length, the length gives its offset, and the digest decides the final
 * status. The file and memory variants only supply a size and a reader callback. MakeInstallBlock
 * writes the same layout, so reader and writer must change together.
 */
#include "installer/config/install_block.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "base/hash.h"
#include "platform/text.h"

namespace installer {

const char* BlockStatusMessage(BlockStatus status) {
  switch (status) {
    case BlockStatus::kOk: return "";
    case BlockStatus::kSizeFailed: return "GetFileSizeEx failed.";
    case BlockStatus::kTrailerReadFailed: return "ReadFile read magic block failed.";
    case BlockStatus::kMagicMismatch: return "compare magic failed.";
    case BlockStatus::kPayloadReadFailed: return "ReadFile failed.";
    case BlockStatus::kMd5Mismatch: return "install json md5 mismatch";
  }
  return "";
}

BlockReadResult ReadInstallBlock(std::optional<uint64_t> size, const BlockReader& read) {
  BlockReadResult result;
  if (!size) {
    result.status = BlockStatus::kSizeFailed;
    return result;
  }
  unsigned char trailer[kInstallBlockTrailer];
  // The size test comes first because the subtraction is unsigned: a 39-byte file would otherwise
  // wrap to a huge offset.
  if (*size < kInstallBlockTrailer ||
      !read(*size - kInstallBlockTrailer, kInstallBlockTrailer, reinterpret_cast<char*>(trailer))) {
    result.status = BlockStatus::kTrailerReadFailed;
    return result;
  }
  // Both numbers are built byte by byte, low byte first, so the host's byte order does not matter:
  // F4 0E gives 0xF4 | 0x0E00 = 0x0EF4.
  uint16_t magic = static_cast<uint16_t>(trailer[0] | (trailer[1] << 8));
  uint32_t length = static_cast<uint32_t>(trailer[2]) | (static_cast<uint32_t>(trailer[3]) << 8) |
                    (static_cast<uint32_t>(trailer[4]) << 16) | (static_cast<uint32_t>(trailer[5]) << 24);
  if (magic != kInstallBlockMagic || length == 0) {
    result.status = BlockStatus::kMagicMismatch;
    return result;
  }
  // A length beyond the file is a failed read, checked before allocating anything.
  if (length > *size - kInstallBlockTrailer) {
    result.status = BlockStatus::kPayloadReadFailed;
    return result;
  }
  // Cannot wrap after the check above. With 1056 bytes and a length of 16 the payload starts at
  // 1056 - 40 - 16 = 1000.
  uint64_t offset = *size - kInstallBlockTrailer - length;
  std::string payload(length, '\0');
  if (!read(offset, length, payload.data())) {
    result.status = BlockStatus::kPayloadReadFailed;
    return result;
  }
  result.payload_offset = offset;
  result.payload_length = length;
  // The stored digest is the text at offset 6 up to its NUL (at most 33 bytes here).
  const char* stored = reinterpret_cast<const char*>(trailer + 6);
  size_t stored_len = strnlen(stored, 33);
  // The digest covers the whole payload, NUL padding included, so it is taken before the text is
  // cut at the first NUL.
  std::string computed = base::Md5Upper(payload);
  size_t nul = payload.find('\0');
  result.json = nul == std::string::npos ? payload : payload.substr(0, nul);
  result.status = platform::EqualsIgnoreCase(computed, std::string_view(stored, stored_len))
                      ? BlockStatus::kOk
                      : BlockStatus::kMd5Mismatch;
  return result;
}

BlockReadResult ReadInstallBlockFromFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::optional<uint64_t> size;
  if (in) {
    in.seekg(0, std::ios::end);
    auto end = in.tellg();
    if (end >= 0) size = static_cast<uint64_t>(end);
  }
  return ReadInstallBlock(size, [&in](uint64_t offset, size_t length, char* out) {
    // A short read leaves the stream's fail bit set, which would make later seeks fail.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return false;
    in.read(out, static_cast<std::streamsize>(length));
    return static_cast<size_t>(in.gcount()) == length;
  });
}

BlockReadResult ReadInstallBlockFromMemory(std::string_view bytes) {
  return ReadInstallBlock(bytes.size(), [bytes](uint64_t offset, size_t length, char* out) {
    if (offset > bytes.size() || length > bytes.size() - offset) return false;
    std::memcpy(out, bytes.data() + offset, length);
    return true;
  });
}

std::string MakeInstallBlock(std::string_view json) {
  std::string payload(json);
  // A text already at a multiple of 8 gets 8 more, so at least one NUL ends it: 13 bytes become
  // 16, and 16 become 24.
  payload.append(8 - payload.size() % 8, '\0');
  std::string block = payload;
  uint32_t length = static_cast<uint32_t>(payload.size());
  block += static_cast<char>(kInstallBlockMagic & 0xFF);
  block += static_cast<char>(kInstallBlockMagic >> 8);
  for (int i = 0; i < 4; ++i) block += static_cast<char>((length >> (8 * i)) & 0xFF);
  block += base::Md5Upper(payload);
  block += '\0';
  block += '\0';  // last byte, unread
  return block;
}

}  // namespace installer
