// Text conversions: UTF-8 in memory, UTF-16 at the Windows edges, the ANSI code page
// (a setting, default 936 = GBK) where the program meets legacy text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// $TAVRINS_ANSI_CODEPAGE, default 936.
int AnsiCodePage();
// Through iconv; absent when the text cannot be converted.
std::optional<std::string> AnsiToUtf8(std::string_view ansi, int code_page = 0 /*0 = AnsiCodePage()*/);
std::optional<std::string> Utf8ToAnsi(std::string_view utf8, int code_page = 0);

// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

// ASCII-only case folding, as Windows compares registry and file names here.
std::string AsciiLower(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);

}  // namespace platform
