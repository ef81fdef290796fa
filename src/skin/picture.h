// Pictures from files the program fetched itself: the header is read and its size checked
// before anything is decoded, so that a small file declaring huge dimensions never makes the
// decoder allocate width × height × 4 bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace skin {

inline constexpr int kMaxPictureSide = 4096;
// Larger files are not read at all (fetched pictures are capped well below this).
inline constexpr uint64_t kMaxPictureFileBytes = 8u << 20;

enum class PictureFormat { kPng, kJpeg, kGif, kBmp };

struct PictureHeader {
  PictureFormat format;
  int width = 0;
  int height = 0;
};

// The format and dimensions stated by a picture's leading bytes; absent when the bytes are no
// picture of a known format (an error page, say) or are cut off before the dimensions.
std::optional<PictureHeader> ReadPictureHeader(std::span<const uint8_t> bytes);

// Any thread. Absent, with the reason in `why`, unless `file` is a regular file of at most
// kMaxPictureFileBytes whose header states a known format of sides 1..kMaxPictureSide.
std::optional<PictureHeader> CheckPictureFile(const std::filesystem::path& file, std::string* why = nullptr);

// Any thread but meant for workers: CheckPictureFile, then a full decode that is thrown away.
// A thread not started by the toolkit that calls this ends with ReleasePictureThreadState.
bool DecodesAsPicture(const std::filesystem::path& file, std::string* why = nullptr);
// Frees what the picture library keeps per thread; a worker's last call.
void ReleasePictureThreadState();

}  // namespace skin
