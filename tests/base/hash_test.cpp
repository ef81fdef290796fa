/*
 * Checks the hash helpers against fixed digests. A table of short inputs goes through HashHex in
 * lower case, and a file in a temporary directory goes through FileMd5Upper, which gives the same
 * MD5 in upper case.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_prefix.h"

namespace {

struct Vector {
  base::HashKind kind;
  const char* input;
  const char* hex;
};

TEST(HashTest, KnownVectors) {
  const Vector cases[] = {
      {base::HashKind::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {base::HashKind::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {base::HashKind::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {base::HashKind::kCrc32, "123456789", "cbf43926"},
      {base::HashKind::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::HashHex(c.kind, c.input), c.hex) << c.input;
}

TEST(HashTest, FileMd5IsUpperCaseAndMissingFileIsAbsent) {
  testsupport::TempDir dir;
  auto file = dir.path() / "a.bin";
  // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and the
  // file closed before it is hashed.
  std::ofstream(file, std::ios::binary) << "abc";
  EXPECT_EQ(base::FileMd5Upper(file), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_FALSE(base::FileMd5Upper(dir.path() / "missing").has_value());
}

}  // namespace
