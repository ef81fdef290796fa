// The skin zip reader against archives written by 7-Zip, and the same archives damaged.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "skin/archive.h"
#include "support/files.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Packs a fixed set of members with 7zz, reads the archive back and compares the bytes, then
// damages copies of it in one way at a time and expects each to be refused. Members gives equal
// bytes on each call, so packing and checking can both call it. The archive is held as a string,
// in which small helpers find and patch zip fields by their offsets. The tests need 7zz on the
// path and a POSIX shell.
struct Member {
  std::string name;
  std::string bytes;
};

// The set mixes text that packs well, noise that hardly packs, an empty file and a nested path. At
// 70000 bytes the noise is also longer than the 65535 that one stored deflate block can hold. The
// fixed seed makes it the same on each call.
std::vector<Member> Members() {
  std::string noise(70000, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = char(random());
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "<Control name=\"row" + std::to_string(i) + "\"/>\n";
  return {{"layout.xml", text}, {"img/Noise.png", noise}, {"img/empty.png", ""}, {"deep/a/b/c.txt", "c"}};
}

// The members packed by 7zz with `level` (0 stores them); empty when 7zz failed.
std::string SevenZip(const fs::path& dir, int level) {
  // The level is part of both names, so the two levels can share one temporary folder without
  // mixing their files.
  const fs::path files = dir / ("files" + std::to_string(level)), zip = dir / ("skin" + std::to_string(level) + ".zip");
  for (const Member& m : Members())
    if (!WriteFile(files / m.name, m.bytes)) return {};
  // Changing into the folder first makes the names in the archive relative, such as "layout.xml",
  // which is how the tests look them up.
  const std::string command = "cd '" + files.string() + "' && 7zz a -bd -tzip -mx=" + std::to_string(level) + " '" +
                              zip.string() + "' . >/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return ReadFile(zip);
}

// Passes a view of the string's bytes, so callers keep the string alive for as long as they use
// the archive.
std::optional<skin::SkinArchive> Read(const std::string& zip) {
  return skin::SkinArchive::FromMemory({reinterpret_cast<const uint8_t*>(zip.data()), zip.size()});
}

// Zip fields are little-endian, so the lowest byte goes first: 0x12345678 is written as 78 56 34
// 12.
void Put32(std::string& zip, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) zip[at + i] = char(v >> (8 * i));
}
uint32_t Get32(const std::string& zip, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to -1
  // and set all the higher bits.
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(zip[at + i]);
  return v;
}

// The central record of `name`.
size_t CentralRecord(const std::string& zip, const std::string& name) {
  // The signature may also turn up by chance inside packed data, so the name, which follows the 46
  // fixed bytes of the record, is compared as well.
  for (size_t at = zip.find("PK\1\2"); at != std::string::npos; at = zip.find("PK\1\2", at + 1))
    if (zip.compare(at + 46, name.size(), name) == 0) return at;
  ADD_FAILURE() << name << " has no central record";
  return 0;
}

// Where the stored bytes of `name` start.
size_t DataOf(const std::string& z, const std::string& name) {
  const size_t local = Get32(z, CentralRecord(z, name) + 42);
  const auto le16 = [&z](size_t at) { return size_t(uint8_t(z[at])) | size_t(uint8_t(z[at + 1])) << 8; };
  // The name and extra field follow 30 fixed bytes, and their lengths are read from the local
  // header because its extra field may differ from the central one. With a header at 0, a 10 byte
  // name and no extra field, the data starts at 40.
  return local + 30 + le16(local + 26) + le16(local + 28);
}

TEST(SkinArchiveReader, ReadsWhat7ZipWritesStoredAndDeflated) {
  testsupport::TempDir dir;
  for (int level : {0, 9}) {
    SCOPED_TRACE(level);
    const std::string zip = SevenZip(dir.path(), level);
    ASSERT_FALSE(zip.empty()) << "7zz did not pack the files";
    auto archive = Read(zip);
    ASSERT_TRUE(archive);
    for (const Member& m : Members()) {
      const auto* got = archive->Find(m.name);
      ASSERT_NE(got, nullptr) << m.name;
      EXPECT_EQ(std::string(got->begin(), got->end()), m.bytes) << m.name;
    }
    EXPECT_EQ(archive->Find("deep/a/"), nullptr) << "a folder is no entry";
    // Stored as "img/Noise.png": the lookup ignores case and takes a backslash for a slash.
    EXPECT_NE(archive->Find("IMG\\NOISE.PNG"), nullptr);
  }
}

TEST(SkinArchiveReader, DamagedArchivesAreRefused) {
  testsupport::TempDir dir;
  for (int level : {0, 9}) {
    SCOPED_TRACE(level);
    const std::string good = SevenZip(dir.path(), level);
    ASSERT_FALSE(good.empty());
    // The undamaged archive must be readable, or the refusals below would prove nothing.
    ASSERT_TRUE(Read(good));
    const size_t end = good.rfind("PK\5\6");
    ASSERT_NE(end, std::string::npos);

    struct Case {
      const char* what;
      std::function<void(std::string&)> damage;
    };
    // Offsets in the central record: 8 flags, 10 method, 16 checksum, 20 packed size, 24 full
    // size, 42 local header. In the end record: 4 disk number, 8 and 10 entry counts, 16 directory
    // offset.
    const Case cases[] = {
        {"cut before its end record", [&](std::string& z) { z.resize(end + 10); }},
        {"cut inside the entries", [](std::string& z) { z.erase(z.size() / 3, z.size() / 3); }},
        {"a byte of an entry changed", [](std::string& z) { z[DataOf(z, "layout.xml") + 40] ^= 0x5A; }},
        {"a wrong checksum",
         [](std::string& z) {
           const size_t c = CentralRecord(z, "img/Noise.png");
           // Flipping one bit guarantees a different checksum, while the data stays intact.
           Put32(z, c + 16, Get32(z, c + 16) ^ 1);
         }},
        {"a size one too large",
         [](std::string& z) {
           const size_t c = CentralRecord(z, "layout.xml");
           Put32(z, c + 24, Get32(z, c + 24) + 1);
         }},
        {"a size one too small",
         [](std::string& z) {
           const size_t c = CentralRecord(z, "layout.xml");
           Put32(z, c + 24, Get32(z, c + 24) - 1);
         }},
        {"an unknown method", [](std::string& z) { z[CentralRecord(z, "layout.xml") + 10] = 12; }},
        {"an encrypted entry", [](std::string& z) { z[CentralRecord(z, "layout.xml") + 8] |= 1; }},
        {"data past the directory",
         [](std::string& z) { Put32(z, CentralRecord(z, "layout.xml") + 20, uint32_t(z.size())); }},
        {"a local header that is not one",
         [](std::string& z) { Put32(z, CentralRecord(z, "deep/a/b/c.txt") + 42, 1); }},
        {"more entries than the directory holds",
         [end](std::string& z) {
           // Both counts, for this disk and in total, go up together, so they still agree and only
           // the missing record can give the damage away.
           z[end + 8] = char(uint8_t(z[end + 8]) + 1);
           z[end + 10] = char(uint8_t(z[end + 10]) + 1);
         }},
        {"one disk of several", [end](std::string& z) { z[end + 4] = 1; }},
        {"zip64 marks", [end](std::string& z) { Put32(z, end + 16, 0xFFFFFFFF); }},
        {"no end record", [end](std::string& z) { z[end + 1] = 'X'; }},
    };
    for (const Case& c : cases) {
      std::string zip = good;
      c.damage(zip);
      EXPECT_FALSE(Read(zip)) << c.what;
    }

    // Not damage: a comment after the end record, as zip tools may add.
    std::string commented = good;
    // Offset 20 holds the comment's length, which must match the five bytes appended next.
    commented[end + 20] = 5;
    commented += "hello";
    EXPECT_TRUE(Read(commented));
  }
}

// An entry that inflates beyond what a skin may hold is refused before it is inflated.
TEST(SkinArchiveReader, AnEntryTooLargeForASkinIsRefused) {
  testsupport::TempDir dir;
  // One byte more than 64 MiB, all zeros so that it packs to very little.
  ASSERT_TRUE(WriteFile(dir.path() / "files" / "big.bin", std::string((64u << 20) + 1, '\0')));
  ASSERT_TRUE(WriteFile(dir.path() / "files" / "small.txt", "small"));
  const std::string command = "cd '" + (dir.path() / "files").string() + "' && 7zz a -bd -tzip -mx=1 '" +
                              (dir.path() / "big.zip").string() + "' . >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string zip = ReadFile(dir.path() / "big.zip");
  // Shows that the archive itself is small, so the refusal must come from the size of the entry.
  ASSERT_LT(zip.size(), 1u << 20);
  EXPECT_FALSE(Read(zip));
}

}  // namespace
