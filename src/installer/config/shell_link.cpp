/*
 * Serialises a shortcut into a byte string in memory, then writes that string to disk in one go.
 * BuildShellLink lays down the fixed header, appends the block from BuildLinkInfo and then the
 * optional strings, with the flags word telling a reader which of them follow. The Put helpers
 * append at the end, so the order of calls is the file layout.
 */
#include "installer/config/shell_link.h"

#include <cstdint>
#include <fstream>
#include <system_error>

#include "platform/text.h"

namespace installer {

namespace {

constexpr uint32_t kHasName = 0x4;
constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kHasArguments = 0x20;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;

// {00021401-0000-0000-C000-000000000046}, in its on-disk byte order.
constexpr unsigned char kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Shifts emit the low byte first whatever the host's byte order: 0x4C through Put32 becomes 4C 00
// 00 00.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Overwrites four bytes already in the string, so at + 4 must not exceed its size; used for sizes
// known only at the end.
void Set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutUtf16(std::string& out, std::u16string_view s) {
  for (char16_t c : s) Put16(out, static_cast<uint16_t>(c));
}
// StringData entry: character count, then UTF-16 without terminator.
void PutCountedString(std::string& out, const std::string& utf8) {
  std::u16string s = platform::Utf8ToUtf16(utf8);
  // The count field has 16 bits, so longer text is cut to 65535 units to keep count and data in
  // step.
  if (s.size() > 0xFFFF) s.resize(0xFFFF);
  Put16(out, static_cast<uint16_t>(s.size()));
  PutUtf16(out, s);
}

std::string BuildLinkInfo(const std::string& target) {
  // ANSI copy of the path for readers without the Unicode fields.
  std::string ansi = platform::Utf8ToAnsi(target).value_or(std::string());
  // With no ANSI form, each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives
  // two.
  if (ansi.empty() && !target.empty()) {
    for (char16_t c : platform::Utf8ToUtf16(target)) ansi += c < 0x80 ? static_cast<char>(c) : '?';
  }
  std::u16string wide = platform::Utf8ToUtf16(target);

  // Nine 32-bit fields make 36 bytes; the offsets below count from the start of this block.
  constexpr uint32_t kHeaderSize = 0x24;
  std::string volume;   // VolumeID: fixed drive, no serial, empty label
  Put32(volume, 0);     // size, set below
  Put32(volume, 3);     // DRIVE_FIXED
  Put32(volume, 0);     // serial number
  Put32(volume, 0x10);  // label offset
  volume += '\0';       // empty label
  Set32(volume, 0, static_cast<uint32_t>(volume.size()));

  std::string body;
  uint32_t volume_offset = kHeaderSize;
  uint32_t base_offset = volume_offset + static_cast<uint32_t>(volume.size());
  uint32_t suffix_offset = base_offset + static_cast<uint32_t>(ansi.size()) + 1;
  uint32_t base_offset_w = suffix_offset + 1;
  // The UTF-16 path starts on an even offset. For an 8-character ASCII target: base 36 + 17 = 53,
  // suffix 62, wide path 63 raised to 64, wide suffix 82, whole block 84 bytes.
  if (base_offset_w % 2) ++base_offset_w;
  uint32_t suffix_offset_w = base_offset_w + static_cast<uint32_t>(wide.size() + 1) * 2;

  std::string info;
  Put32(info, 0);  // size, set below
  Put32(info, kHeaderSize);
  Put32(info, 1);  // VolumeIDAndLocalBasePath
  Put32(info, volume_offset);
  Put32(info, base_offset);
  Put32(info, 0);  // no network link
  Put32(info, suffix_offset);
  Put32(info, base_offset_w);
  Put32(info, suffix_offset_w);
  info += volume;
  info += ansi;
  info += '\0';
  info += '\0';  // empty common path suffix
  while (info.size() < base_offset_w) info += '\0';
  PutUtf16(info, wide);
  Put16(info, 0);
  Put16(info, 0);  // empty Unicode suffix
  Set32(info, 0, static_cast<uint32_t>(info.size()));
  return info;
}

}  // namespace

std::string BuildShellLink(const ShortcutSpec& spec) {
  uint32_t flags = kHasLinkInfo | kIsUnicode;
  if (!spec.description.empty()) flags |= kHasName;
  if (!spec.arguments.empty()) flags |= kHasArguments;
  if (!spec.icon_location.empty()) flags |= kHasIconLocation;

  std::string out;
  Put32(out, 0x4C);
  out.append(reinterpret_cast<const char*>(kLinkClsid), sizeof kLinkClsid);
  Put32(out, flags);
  Put32(out, 0x20);      // FILE_ATTRIBUTE_ARCHIVE
  out.append(24, '\0');  // creation, access, write times
  Put32(out, 0);         // file size
  Put32(out, 0);         // icon index
  Put32(out, 1);         // SW_SHOWNORMAL
  Put16(out, 0);         // hot key
  out.append(10, '\0');  // reserved

  out += BuildLinkInfo(spec.target_path);
  // The format fixes this order, and an empty string is left out entirely, without even a zero
  // count, because its flag is clear.
  if (flags & kHasName) PutCountedString(out, spec.description);
  if (flags & kHasArguments) PutCountedString(out, spec.arguments);
  if (flags & kHasIconLocation) PutCountedString(out, spec.icon_location);
  Put32(out, 0);  // terminal extra-data block
  return out;
}

bool SaveShellLink(const ShortcutSpec& spec) {
  std::string bytes = BuildShellLink(spec);
  {
    std::ofstream out(spec.link_path, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Buffered data may fail to reach the disk only on close, so the stream is tested again
      // afterwards.
      out.close();
      if (out) return true;
    }
  }
  // The stream is closed by now; a failed removal is ignored and the result stays false.
  std::error_code ec;
  std::filesystem::remove(spec.link_path, ec);
  return false;
}

}  // namespace installer
