// Digests as hexadecimal text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class HashKind { kMd5, kCrc32, kSha1, kSha256 };

// Lower-case hex of the digest of `data` (CRC-32 as 8 hex digits, big-endian).
std::string HashHex(HashKind kind, std::string_view data);
// Same over a file's content; absent when the file cannot be read.
std::optional<std::string> FileHashHex(HashKind kind, const std::filesystem::path& file);
// Upper-case MD5 of a file, as the install task compares it.
std::optional<std::string> FileMd5Upper(const std::filesystem::path& file);
std::string Md5Upper(std::string_view data);

std::string ToUpperHex(std::string_view lower_hex);

}  // namespace base
