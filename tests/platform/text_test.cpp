/*
 * Checks the text conversions between UTF-8, UTF-16 and the ANSI code page, the ASCII case
 * folding, the errno mapping and the per-thread last error. Bad input is handled in two ways: the
 * Unicode conversions put U+FFFD in its place, while the ANSI conversions return nothing. The code
 * page comes from an environment variable, so that test sets and clears it in a fixed order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/errors.h"
#include "platform/text.h"

namespace {

using namespace platform;

// In these cases a bad sequence gives one U+FFFD per byte: the cut-off E4 B8 gives two, the
// encoded surrogate ED A0 80 three.
TEST(Utf8ToUtf16, DecodesValidAndReplacesInvalid) {
  struct Case {
    const char* name;
    // Strings with a length, since a plain char pointer would end the embedded NUL case after "a".
    std::string in;
    std::u16string out;
  } cases[] = {
      {"ascii", "abc", u"abc"},
      {"two and three bytes", "\xC3\xA9\xE4\xB8\xAD", u"\u00E9\u4E2D"},
      {"astral pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"truncated at end", "a\xE4\xB8", u"a\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead", "\xFF", u"\uFFFD"},
      {"embedded NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.name;
  }
}

TEST(Utf16ToUtf8, RoundTripsAndReplacesLoneSurrogates) {
  const std::string s = "Tavrins \xE5\xAE\x89\xE8\xA3\x85 \xF0\x9F\x98\x80";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  // The arrays have no terminator, so their length 2 is passed explicitly below.
  const char16_t lone_high[] = {0xD800, u'x'};
  const char16_t lone_low[] = {u'x', 0xDC00};
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view(lone_high, 2)), "\xEF\xBF\xBDx");
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view(lone_low, 2)), "x\xEF\xBF\xBD");
}

TEST(IsValidUtf8, AcceptsRealReplacementCharacter) {
  // A real U+FFFD in the input is valid, so looking for that character after decoding would not do
  // as a check.
  EXPECT_TRUE(IsValidUtf8("\xEF\xBF\xBD"));
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));
  EXPECT_FALSE(IsValidUtf8("ok\xE4"));
}

TEST(AnsiCodePage, GbkByDefaultAndSetting) {
  // Cleared first so that a value from the caller's environment does not decide the default.
  unsetenv("TAVRINS_ANSI_CODEPAGE");
  EXPECT_EQ(AnsiCodePage(), 936);
  // "安装" in GBK.
  const std::string gbk = "\xB0\xB2\xD7\xB0";
  const std::string utf8 = "\xE5\xAE\x89\xE8\xA3\x85";
  EXPECT_EQ(AnsiToUtf8(gbk), utf8);
  EXPECT_EQ(Utf8ToAnsi(utf8), gbk);
  // Half of a double-byte character is not text.
  EXPECT_FALSE(AnsiToUtf8("\xB0"));
  // Not representable in code page 1252.
  EXPECT_FALSE(Utf8ToAnsi(utf8, 1252));
  EXPECT_EQ(AnsiToUtf8("\xE9", 1252), "\xC3\xA9");

  setenv("TAVRINS_ANSI_CODEPAGE", "1252", 1);
  EXPECT_EQ(AnsiCodePage(), 1252);
  EXPECT_EQ(Utf8ToAnsi("\xC3\xA9"), "\xE9");
  // The variable is read again after a change; a value that is no number falls back to 936.
  setenv("TAVRINS_ANSI_CODEPAGE", "garbage", 1);
  EXPECT_EQ(AnsiCodePage(), 936);
  unsetenv("TAVRINS_ANSI_CODEPAGE");
}

TEST(CaseFolding, AsciiOnly) {
  EXPECT_TRUE(EqualsIgnoreCase("SOFTWARE\\Orvenic", "software\\ORVENIC"));
  EXPECT_FALSE(EqualsIgnoreCase("abc", "abcd"));
  // Non-ASCII bytes compare as they are.
  EXPECT_FALSE(EqualsIgnoreCase("\xC3\xA9", "\xC3\x89"));
  EXPECT_EQ(AsciiLower("MiXeD\xC3\x89"), "mixed\xC3\x89");
}

// The at sign (0x40) and the backtick (0x60) differ by the same bit as A and a, so folding must
// check for letters before changing it.
TEST(CaseFolding, StartsWithIgnoreCase) {
  struct Case {
    const char* name;
    std::string_view text, prefix;
    bool starts;
  } cases[] = {
      {"scheme in capitals", "HTTPS://x", "https://", true},
      {"the prefix alone", "http://", "http://", true},
      {"empty prefix", "x", "", true},
      {"shorter than the prefix", "http:/", "http://", false},
      {"neighbours of the letters stay apart", "@bc", "`bc", false},
      {"non-ASCII bytes as they are", "\xC3\x89t\xC3\xA9", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StartsWithIgnoreCase(c.text, c.prefix), c.starts) << c.name;
}

TEST(WinErrorFromErrno, MapsTheCodesCallersCompare) {
  const std::pair<int, uint32_t> cases[] = {
      {0, 0},        {ENOENT, 2},     {ENOTDIR, 3},  {EACCES, 5}, {EPERM, 5},
      {EINVAL, 87},  {ENOSPC, 112},   {ENOTEMPTY, 145}, {EEXIST, 183}, {ENOEXEC, 193},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(WinErrorFromErrno(err), code) << err;
}

TEST(LastError, IsPerThread) {
  SetLastError(183);
  // Starts at 1 so that the 0 must have come from the new thread.
  uint32_t other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 183u);
}

}  // namespace
