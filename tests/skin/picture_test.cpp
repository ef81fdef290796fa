// Fetched pictures: the header states format and size, and a file is decoded only when both
// are acceptable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "skin/archive.h"
#include "skin/picture.h"

namespace {

namespace fs = std::filesystem;

// Builds only the first 29 bytes of a PNG: signature, IHDR length and tag, the size and five
// format bytes. With no checksum or pixel data after them, the size can be read but there is no
// picture to decode.
std::string Png(uint32_t w, uint32_t h) {
  // The explicit length of 16 keeps the embedded zero bytes, the first of which would end a plain
  // C string.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Width comes first, high byte first: 640 becomes 00 00 02 80. Cut at 20 bytes, the result still
  // has its width but no height.
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((v >> shift) & 0xFF));
  return s + std::string("\x08\x06\0\0\0", 5);
}

// SOI, an APP0 segment to skip, then a baseline frame header (height before width).
std::string Jpeg(uint16_t w, uint16_t h) {
  // The segment length 6 counts its own two bytes plus the four of JFIF, so skipping by it lands
  // exactly on the FF C0 marker.
  std::string s("\xFF\xD8\xFF\xE0\x00\x06JFIF", 10);
  s += std::string("\xFF\xC0\x00\x11\x08", 5);
  s += {char(h >> 8), char(h & 0xFF), char(w >> 8), char(w & 0xFF)};
  return s + std::string(12, '\0');
}

// Both sizes are stored low byte first, so 32 is written as 20 00.
std::string Gif(uint16_t w, uint16_t h) {
  return "GIF89a" + std::string{char(w & 0xFF), char(w >> 8), char(h & 0xFF), char(h >> 8)} + std::string(4, '\0');
}

std::string Bmp(int32_t w, int32_t h) {
  std::string s = "BM" + std::string(16, '\0');
  // A negative height marks rows stored top-down: -10 is written as F6 FF FF FF and has to be
  // reported as 10.
  for (int32_t v : {w, h})
    for (int i = 0; i < 4; ++i) s.push_back(char((uint32_t(v) >> (8 * i)) & 0xFF));
  return s + std::string(8, '\0');
}

TEST(PictureHeaderTest, FormatsAndSizes) {
  using skin::PictureFormat;
  const struct {
    const char* name;
    std::string bytes;
    bool known;
    PictureFormat format;
    int width, height;
  } cases[] = {
      {"png", Png(640, 360), true, PictureFormat::kPng, 640, 360},
      {"png stating 60000 x 60000", Png(60000, 60000), true, PictureFormat::kPng, 60000, 60000},
      {"png cut before its size", Png(640, 360).substr(0, 20), false, {}, 0, 0},
      {"png of width 0", Png(0, 10), false, {}, 0, 0},
      {"jpeg after an app segment", Jpeg(800, 600), true, PictureFormat::kJpeg, 800, 600},
      {"jpeg cut in its frame header", Jpeg(800, 600).substr(0, 18), false, {}, 0, 0},
      {"gif", Gif(32, 16), true, PictureFormat::kGif, 32, 16},
      {"bmp top-down", Bmp(20, -10), true, PictureFormat::kBmp, 20, 10},
      {"error page", "<html>busy</html>", false, {}, 0, 0},
      {"nothing", "", false, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = skin::ReadPictureHeader(
        std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    ASSERT_EQ(header.has_value(), c.known);
    // Rejected rows stop here, so their placeholder format and sizes are not compared.
    if (!header) continue;
    EXPECT_EQ(header->format, c.format);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
  }
}

TEST(PictureHeaderTest, FilesAreCheckedBeforeTheyAreDecoded) {
  const fs::path dir = fs::temp_directory_path() / ("picture_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // its path is used.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  auto zip = skin::SkinArchive::FromFile(TAVRINS_SKIN_ZIP_PATH);
  ASSERT_TRUE(zip);
  const auto* real = zip->Find("img/carousel_1.png");
  ASSERT_NE(real, nullptr);
  // The two flags differ for edge.png, whose stated size is allowed though it has no data. The
  // last PNG states a harmless 10 x 10 but is 29 bytes over the file size limit.
  const struct {
    const char* name;
    fs::path file;
    bool checked;
    bool decodes;
  } cases[] = {
      {"a real picture", write("real.png", std::string(real->begin(), real->end())), true, true},
      {"the largest side allowed, no data", write("edge.png", Png(4096, 4096)), true, false},
      {"one past the largest side", write("wide.png", Png(4097, 1)), false, false},
      {"60000 x 60000", write("giant.png", Png(60000, 60000)), false, false},
      {"an error page", write("error.png", "<html>busy</html>"), false, false},
      {"larger than any picture fetched", write("big.png", Png(10, 10) + std::string(skin::kMaxPictureFileBytes, 0)),
       false, false},
      {"no file", dir / "missing.png", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(skin::CheckPictureFile(c.file, &why).has_value(), c.checked) << why;
    EXPECT_EQ(skin::DecodesAsPicture(c.file), c.decodes);
  }
  fs::remove_all(dir);
}

}  // namespace
