/*
 * Checks the text helpers, Base64 and GUID formatting, mostly with tables of inputs and exact
 * results. Where the input is a single byte, all 256 values are tried as well. The tables
 * concentrate on the borders: bytes next to the letter ranges, NUL, bytes above 0x7F, empty text
 * and malformed padding.
 */
#include "base/base64.h"
#include "base/guid.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

namespace {

constexpr size_t npos = std::string_view::npos;

// Gives two upper-case digits, so 10 becomes "0A"; the third char of the buffer holds the
// terminating NUL.
std::string UpperHex(int b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

TEST(TextTest, FindIgnoreCaseFoldsAsciiOnly) {
  struct Case {
    std::string_view haystack, needle;
    // Byte offset of the first match, or npos for none. An empty needle matches at 0, even in an
    // empty haystack.
    size_t at;
  } cases[] = {
      {"NVIDIA GeForce", "geforce", 7},
      {"nvidia", "NVIDIA", 0},
      {"abc", "", 0},
      {"", "", 0},
      {"", "a", npos},
      {"ab", "abc", npos},
      {"xAbAbC", "ABC", 3},
      {"Radeon", "radeon pro", npos},
      {"\xC3\x89t\xC3\xA9", "T\xC3\xA9", 2},  // the UTF-8 bytes match as they are
      {"\xC3\x89", "\xC3\xA9", npos},         // É and é differ: no folding beyond ASCII
      {"[x]", "[X]", 0},                      // '[' is not a folded letter
      {"@", "`", npos},                       // neighbours of the letter ranges stay apart
  };
  // One offset gives the expected result of three functions. "geforce" at 7 is contained but not
  // equal; "NVIDIA" at 0 with the same length of 6 is both.
  for (const auto& c : cases) {
    EXPECT_EQ(base::FindIgnoreCase(c.haystack, c.needle), c.at) << c.haystack << " / " << c.needle;
    EXPECT_EQ(base::ContainsIgnoreCase(c.haystack, c.needle), c.at != npos) << c.haystack << " / " << c.needle;
    // Equal exactly when the needle matches the whole haystack.
    EXPECT_EQ(base::EqualsIgnoreCase(c.haystack, c.needle), c.at == 0 && c.haystack.size() == c.needle.size())
        << c.haystack << " / " << c.needle;
  }
}

// One trim for every format; each names its blanks. The cases show where the sets part.
TEST(TextTest, TrimRemovesOnlyTheNamedBlanks) {
  // Contains no '\n', unlike the whitespace set, which takes line breaks too.
  constexpr std::string_view kIniEnd = " \t\r";
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view blanks;
    // Expected results of Trim, TrimLeft and TrimRight in this order. Blanks between other
    // characters stay, as in "a b".
    std::string_view both, left, right;
  } cases[] = {
      {"space and tab", " \t a b \t", base::kSpaceAndTab, "a b", "a b \t", " \t a b"},
      {"CR is no blank for space and tab", "\ra\r", base::kSpaceAndTab, "\ra\r", "\ra\r", "\ra\r"},
      {"CR ends an INI line", " a \r", kIniEnd, "a", "a \r", " a"},
      {"whitespace takes line breaks, VT and FF", "\n\v\f a\r\n", base::kAsciiWhitespace, "a", "a\r\n", "\n\v\f a"},
      {"space only keeps tabs", " \ta\t ", " ", "\ta\t", "\ta\t ", " \ta\t"},
      {"all blanks", " \t ", base::kSpaceAndTab, "", "", ""},
      {"empty", "", base::kAsciiWhitespace, "", "", ""},
      {"no blanks named", " a ", "", " a ", " a ", " a "},
      {"bytes above 0x7F are no blanks",
       "\xC2\xA0"
       "a\xC2\xA0",
       base::kAsciiWhitespace,
       "\xC2\xA0"
       "a\xC2\xA0",
       "\xC2\xA0"
       "a\xC2\xA0",
       "\xC2\xA0"
       "a\xC2\xA0"},
      {"NUL is no blank", std::string_view("\0a\0", 3), base::kAsciiWhitespace, std::string_view("\0a\0", 3),
       std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Trim(c.text, c.blanks), c.both) << c.name;
    EXPECT_EQ(base::TrimLeft(c.text, c.blanks), c.left) << c.name;
    EXPECT_EQ(base::TrimRight(c.text, c.blanks), c.right) << c.name;
  }
}

// The market's links and the support page's query both encode with it.
TEST(TextTest, PercentEncodeKeepsOnlyUnreservedBytes) {
  struct Case {
    const char* name;
    std::string text, encoded;
  } cases[] = {
      {"empty", "", ""},
      {"unreserved", "AZaz09-._~", "AZaz09-._~"},
      {"JSON", R"({"a":"b c"})", "%7B%22a%22%3A%22b%20c%22%7D"},
      {"query separators", "a&b=c/d?e+f#g", "a%26b%3Dc%2Fd%3Fe%2Bf%23g"},
      {"neighbours of the plain ranges", "@[`{/:", "%40%5B%60%7B%2F%3A"},
      {"UTF-8 in upper-case hex", "\xE4\xBD\xA0", "%E4%BD%A0"},
      {"control bytes and NUL", std::string("\0\n\x7F", 3), "%00%0A%7F"},
      {"percent itself", "100%", "100%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::PercentEncode(c.text), c.encoded) << c.name;
  // Every byte: kept as it is or three characters that decode back to it.
  for (int b = 0; b < 256; ++b) {
    // Built from a count and a char so that byte 0 gives a string of length 1 and not an empty
    // one.
    const std::string one(1, static_cast<char>(b));
    const std::string enc = base::PercentEncode(one);
    if (enc.size() == 1) {
      // isalnum depends on the locale, so the next check rules out bytes from 0x80 on separately.
      EXPECT_TRUE(std::isalnum(b) || one.find_first_of("-._~") == 0) << b;
      EXPECT_LT(b, 0x80) << b;
    } else {
      ASSERT_EQ(enc.size(), 3u) << b;
      EXPECT_EQ(std::stoi(enc.substr(1), nullptr, 16), b);
      // stoi reads hex digits in either case, so the upper case needs this comparison of its own:
      // 47 must give "2F", not "2f".
      EXPECT_EQ(enc.substr(1), UpperHex(b)) << b;
    }
  }
}

TEST(Base64Test, Rfc4648VectorsRoundTrip) {
  // One byte left over after the groups of three gives "==", two give "=". The last two rows
  // produce '+' and '/', the characters in which the URL-safe alphabet differs: 0xFB 0xFF splits
  // into 62, 63 and 60, hence "+/8=".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base::Base64Encode(plain), text);
    EXPECT_EQ(base::Base64Decode(text), std::optional<std::string>(plain)) << text;
  }
  // Every byte value once. 256 is 85 * 3 + 1, so this text ends in padding too.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base::Base64Decode(base::Base64Encode(all)), std::optional<std::string>(all));
}

TEST(Base64Test, MalformedTextIsRejected) {
  const char* cases[] = {
      "Zg=",       // length not a multiple of 4
      "Zm9",       //
      "Zm9v\n",    // trailing line break
      "Zm-v",      // URL-safe alphabet is not ours
      "Z===",      // three pad characters
      "Zg==Zm9v",  // padding in the middle
      "=Zg=",      //
      "Zm 9",      // space
  };
  // Rejection is nullopt and not an empty string, which is the valid result for empty text.
  for (const char* text : cases) EXPECT_EQ(base::Base64Decode(text), std::nullopt) << text;
}

TEST(GuidTest, FormatsBytesInStoredOrder) {
  // No field is byte-swapped: 01 23 45 67 prints as "01234567". The dashes follow bytes 4, 6, 8
  // and 10.
  const uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                             0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78};
  const uint8_t zero[16] = {};
  struct Case {
    const uint8_t* bytes;
    base::GuidStyle style;
    const char* text;
  } cases[] = {
      {bytes, base::GuidStyle::kPlain, "01234567-89AB-CDEF-0F1E-2D3C4B5A6978"},
      {bytes, base::GuidStyle::kBraced, "{01234567-89AB-CDEF-0F1E-2D3C4B5A6978}"},
      {zero, base::GuidStyle::kPlain, "00000000-0000-0000-0000-000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatGuid(c.bytes, c.style), c.text);
}

TEST(GuidTest, NewGuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    uint8_t g[16];
    ASSERT_TRUE(base::NewGuid(g));
    // The high half of byte 6 holds the version. The top two bits of byte 8 must be 10, the
    // standard variant, so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(g[6] >> 4, 4);
    EXPECT_EQ(g[8] & 0xC0, 0x80);
    seen.insert(base::FormatGuid(g));
  }
  // A set keeps equal texts once, so a single repeat would leave 63.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
