/*
 * Reads a picture's format and sides from its leading bytes, and can test whether a whole file
 * decodes. ReadPictureHeader recognises the signature and passes the stated sides through Make,
 * walking the segments first for JPEG. CheckPictureFile adds the limits on file size and sides,
 * and DecodesAsPicture hands a file to SDL_image only after that check has passed.
 */
#include "skin/picture.h"

#include <SDL.h>

#include <fstream>
#include <vector>

#include "skin/toolkit_libraries.h"

namespace skin {

namespace {

// The bytes are widened before shifting: a plain byte promotes to int, where a top byte of 0x80 or
// more shifted by 24 would not fit.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint16_t Le16(const uint8_t* p) { return uint16_t(p[1] << 8 | p[0]); }
int32_t Le32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}

// Takes 64-bit sides so that an unsigned PNG side above INT32_MAX is refused here instead of
// turning negative in the int fields.
std::optional<PictureHeader> Make(PictureFormat format, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return std::nullopt;
  return PictureHeader{format, int(width), int(height)};
}

std::optional<PictureHeader> ReadJpeg(std::span<const uint8_t> b) {
  // Starts behind the two-byte start marker the caller has matched.
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    const uint8_t marker = b[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      i += 2;
      continue;
    }
    const uint16_t length = Be16(&b[i + 2]);
    if (length < 2) return std::nullopt;
    // Start of frame (baseline, progressive, ...), not DHT (C4), JPG (C8) or DAC (CC).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Behind marker and length come one precision byte, then height at i + 5 and width at i + 7,
      // so nine bytes must be present.
      if (i + 9 > b.size()) return std::nullopt;
      return Make(PictureFormat::kJpeg, Be16(&b[i + 7]), Be16(&b[i + 5]));
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end, or scan data before any frame
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 puts
    // the next marker at 20.
    i += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PictureHeader> ReadPictureHeader(std::span<const uint8_t> b) {
  static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= 24 && std::equal(std::begin(kPng), std::end(kPng), b.begin()) &&
      std::equal(b.begin() + 12, b.begin() + 16, "IHDR")) {
    return Make(PictureFormat::kPng, Be32(&b[16]), Be32(&b[20]));
  }
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ReadJpeg(b);
  if (b.size() >= 10 &&
      (std::equal(b.begin(), b.begin() + 6, "GIF87a") || std::equal(b.begin(), b.begin() + 6, "GIF89a"))) {
    return Make(PictureFormat::kGif, Le16(&b[6]), Le16(&b[8]));
  }
  if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
    // Bottom-up or top-down: the height's sign is the row order.
    const int64_t height = Le32(&b[22]);
    // Negated in 64 bits, so the lowest 32-bit height becomes 2147483648, which Make refuses,
    // rather than overflowing.
    return Make(PictureFormat::kBmp, Le32(&b[18]), height < 0 ? -height : height);
  }
  return std::nullopt;
}

std::optional<PictureHeader> CheckPictureFile(const std::filesystem::path& file, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<PictureHeader> {
    if (why) *why = reason;
    return std::nullopt;
  };
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return fail("no file");
  const auto size = std::filesystem::file_size(file, ec);
  // Tested before the buffer is allocated, since its size comes straight from the file.
  if (ec || size > kMaxPictureFileBytes) return fail("file too large");
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) return fail("unreadable");
  auto header = ReadPictureHeader(bytes);
  if (!header) return fail("no picture of a known format");
  if (header->width > kMaxPictureSide || header->height > kMaxPictureSide) return fail("dimensions too large");
  return header;
}

bool DecodesAsPicture(const std::filesystem::path& file, std::string* why) {
  if (!CheckPictureFile(file, why)) return false;
  // On failure LoadImage has already put its reason in `why`.
  const toolkit_libraries::Image* image = toolkit_libraries::LoadImage(why);
  if (!image) return false;
  SDL_Surface* s = image->IMG_Load(file.c_str());
  if (!s) {
    if (why) *why = "does not decode";
    return false;
  }
  SDL_FreeSurface(s);
  return true;
}

// SDL does this itself only for threads it created.
void ReleasePictureThreadState() { SDL_TLSCleanup(); }

}  // namespace skin
