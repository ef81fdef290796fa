/*
 * Checks that JsonInteger accepts a JSON number only if it is an integer within the range of the
 * requested type, and throws std::out_of_range otherwise.
 */
#include "base/json_int.h"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(JsonIntegerTest, AcceptsOnlyIntegersThatFit) {
  EXPECT_EQ(base::JsonInteger<int32_t>(json(2147483647)), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so the plain literal would
  // have a wider type.
  EXPECT_EQ(base::JsonInteger<int32_t>(json(-2147483648LL)), -2147483647 - 1);
  EXPECT_EQ(base::JsonInteger<int64_t>(json(9223372036854775807LL)), 9223372036854775807LL);
  EXPECT_EQ(base::JsonInteger<int64_t>(json::parse("-5")), -5);

  const char* refused[] = {"2147483648", "-2147483649", "1.5", "1e3", "\"7\"", "null", "true", "[1]"};
  for (const char* text : refused) {
    EXPECT_THROW(base::JsonInteger<int32_t>(json::parse(text)), std::out_of_range) << text;
  }
  // Larger than any int64: parsed as unsigned, must not wrap negative.
  EXPECT_THROW(base::JsonInteger<int64_t>(json::parse("18446744073709551615")), std::out_of_range);
  EXPECT_THROW(base::JsonInteger<uint32_t>(json::parse("-1")), std::out_of_range);
}
