/*
 * Converts text between UTF-8, UTF-16 and code pages, and compares ASCII without case. The UTF-8
 * and UTF-16 pair is done by hand: DecodeUtf8 and AppendUtf8 work one code point at a time, and
 * bad input becomes U+FFFD. Code pages other than UTF-8 go through iconv in Convert, where bad
 * input makes the whole result absent instead. IsValidUtf8 runs the same decoder, so it rejects
 * just what Utf8ToUtf16 would replace.
 */
#include "platform/text.h"

#include <iconv.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; on an invalid sequence consumes one byte and gives U+FFFD.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  // Needs i < s.size(); both callers check this in their loops.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest value that needs this length, to catch overlong forms: C0 AF decodes to 0x2F,
  // below 0x80, and is rejected.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end gives one U+FFFD per byte: E2 82 becomes two.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

// U+20AC takes the three-byte branch: E2, 82, AC. Surrogates are not checked here, so callers must
// replace them first.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Code pages without a case get the CP prefix (1252 gives "CP1252"); a name iconv does not know
// makes Convert return nothing.
std::string IconvName(int code_page) {
  switch (code_page) {
    case 65001: return "UTF-8";
    case 936: return "GBK";
    case 54936: return "GB18030";
    case 950: return "BIG5";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 1200: return "UTF-16LE";
    default: return fmt::format("CP{}", code_page);
  }
}

std::optional<std::string> Convert(std::string_view in, const std::string& from, const std::string& to) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  bool ok = true;
  while (src_left > 0) {
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        // iconv has moved src and dst past what it converted, so the loop resumes there; dst is
        // rebuilt because resize may move the buffer.
        const size_t used = out.size() - dst_left;
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dst_left = out.size() - used;
        continue;
      }
      ok = false;
      break;
    }
  }
  // A null input makes iconv write any bytes a stateful encoding needs to return to its initial
  // state.
  if (ok && iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) ok = false;
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const char32_t cp = DecodeUtf8(utf8, i);
    if (cp >= 0x10000) {
      // U+1F600 gives v = 0xF600, hence the pair D83D DE00.
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // Three bytes per unit is enough: a surrogate pair is two units but only four bytes.
  out.reserve(utf16.size() * 3);
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char16_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendUtf8(out, kReplacement);  // lone surrogate
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

int AnsiCodePage() {
  if (const char* v = std::getenv("TAVRINS_ANSI_CODEPAGE")) {
    char* end = nullptr;
    const long cp = std::strtol(v, &end, 10);
    // The whole text must be a number from 1 to 65535: "1252" is taken, while "1252x", "0" and
    // "70000" fall back to 936.
    if (end != v && *end == '\0' && cp > 0 && cp < 65536) return static_cast<int>(cp);
  }
  return 936;
}

std::optional<std::string> AnsiToUtf8(std::string_view ansi, int code_page) {
  if (code_page == 0) code_page = AnsiCodePage();
  if (code_page == 65001) {
    if (!IsValidUtf8(ansi)) return std::nullopt;
    return std::string(ansi);
  }
  return Convert(ansi, IconvName(code_page), "UTF-8");
}

std::optional<std::string> Utf8ToAnsi(std::string_view utf8, int code_page) {
  if (code_page == 0) code_page = AnsiCodePage();
  if (!IsValidUtf8(utf8)) return std::nullopt;
  if (code_page == 65001) return std::string(utf8);
  return Convert(utf8, "UTF-8", IconvName(code_page));
}

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t start = i;
    const char32_t cp = DecodeUtf8(bytes, i);
    // A literal U+FFFD in the input is three bytes; a replacement is one.
    if (cp == kReplacement && i - start == 1) return false;
  }
  return true;
}

namespace {

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive and the locale plays no part.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldAscii(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal reads as many bytes from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace platform
