/*
 * Looks up embedded files by type name and number, comparing one byte for byte with its source in
 * testdata.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/resources.h"
#include "support/files.h"
#include "support/temp_prefix.h"

namespace {

TEST(Resources, EmbeddedFilesAreFoundByTypeAndId) {
  const std::string expected = testsupport::ReadFile(testsupport::SourceDir() / "tests/platform/testdata/sample.bin");
  ASSERT_FALSE(expected.empty());

  const auto res = platform::FindResource("CUSTOM", 103);
  ASSERT_TRUE(res);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(res->data()), res->size()), expected);
  // Resource type names compare without case, as on Windows.
  EXPECT_TRUE(platform::FindResource("custom", 103));

  // An embedded empty file is found with size 0; a missing one gives nothing, so callers can tell
  // them apart.
  const auto empty = platform::FindResource("ZIPRES", 102);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);

  EXPECT_FALSE(platform::FindResource("CUSTOM", 104));
  EXPECT_FALSE(platform::FindResource("ICON", 103));
}

}  // namespace
