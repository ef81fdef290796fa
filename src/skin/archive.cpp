#include "skin/archive.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>

namespace skin {

std::string SkinArchive::Key(std::string_view name) {
  std::string k;
  k.reserve(name.size());
  for (char c : name) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    k.push_back(c);
  }
  while (k.starts_with("./")) k.erase(0, 2);
  while (k.starts_with('/')) k.erase(0, 1);
  return k;
}

namespace {

// Zip archives are read with zlib from their central directory: stored and deflated entries,
// no zip64, no encryption (what a zip tool writes for a skin). Bounded, since a skin may come
// from a file: the entries, each entry's and all entries' inflated sizes.
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxEntrySize = 64u << 20;
constexpr size_t kMaxTotalSize = 256u << 20;

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The entry's bytes as stored (`method` 0) or deflated (8), checked against its size and CRC.
std::optional<std::vector<uint8_t>> Extract(std::span<const uint8_t> stored, uint16_t method, size_t size,
                                            uint32_t crc) {
  std::vector<uint8_t> data;
  if (method == 0) {
    if (stored.size() != size) return std::nullopt;
    data.assign(stored.begin(), stored.end());
  } else if (method == 8) {
    data.resize(size);
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
    z.next_in = const_cast<Bytef*>(stored.data());
    z.avail_in = uInt(stored.size());
    // A stream holding more than the size said does not end in it (an empty entry gets a
    // byte of room to show that).
    uint8_t room = 0;
    z.next_out = size > 0 ? data.data() : &room;
    z.avail_out = uInt(size > 0 ? size : 1);
    const bool whole = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == size;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (crc32(0L, data.data(), uInt(data.size())) != crc) return std::nullopt;
  return data;
}

}  // namespace

std::optional<SkinArchive> SkinArchive::FromMemory(std::span<const uint8_t> zip) {
  const size_t n = zip.size();
  if (n < kEndSize || n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const uint8_t* z = zip.data();
  // The end record is last, after a comment of at most 64 KiB.
  size_t end = n - kEndSize;
  const size_t lowest = n - kEndSize > 0xFFFF ? n - kEndSize - 0xFFFF : 0;
  while (Le32(z + end) != kEndOfCentralDirectory) {
    if (end == lowest) return std::nullopt;
    --end;
  }
  const uint16_t entries = Le16(z + end + 10);
  const uint32_t directory_size = Le32(z + end + 12), directory = Le32(z + end + 16);
  // One disk only; zip64 archives mark these fields with all ones.
  if (Le16(z + end + 4) != 0 || Le16(z + end + 6) != 0 || entries > kMaxEntries || directory > end ||
      directory_size > end - directory)
    return std::nullopt;
  SkinArchive sa;
  size_t total = 0;
  size_t at = directory;
  for (uint16_t i = 0; i < entries; ++i) {
    if (end - at < kCentralHeaderSize || Le32(z + at) != kCentralHeader) return std::nullopt;
    const uint8_t* h = z + at;
    const uint16_t flags = Le16(h + 8), method = Le16(h + 10);
    const uint32_t crc = Le32(h + 16), stored_size = Le32(h + 20), size = Le32(h + 24);
    const size_t name_size = Le16(h + 28), record = kCentralHeaderSize + name_size + Le16(h + 30) + Le16(h + 32);
    const uint32_t local = Le32(h + 42);
    if (end - at < record) return std::nullopt;
    const std::string name(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_size);
    at += record;
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;  // a folder
    if ((flags & 1) != 0 || size > kMaxEntrySize || size > kMaxTotalSize - total) return std::nullopt;
    if (local > directory || directory - local < kLocalHeaderSize || Le32(z + local) != kLocalHeader)
      return std::nullopt;
    const size_t data = size_t(local) + kLocalHeaderSize + Le16(z + local + 26) + Le16(z + local + 28);
    if (data > directory || directory - data < stored_size) return std::nullopt;
    auto bytes = Extract(zip.subspan(data, stored_size), method, size, crc);
    if (!bytes) return std::nullopt;
    total += size;
    sa.entries_[Key(name)] = std::move(*bytes);  // a later entry of the same name wins
  }
  return sa;
}

std::optional<SkinArchive> SkinArchive::FromFile(const std::filesystem::path& zip) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(zip, ec);
  if (ec || size > 2 * kMaxTotalSize) return std::nullopt;
  std::ifstream in(zip, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return FromMemory(bytes);
}

const std::vector<uint8_t>* SkinArchive::Find(std::string_view name) const {
  auto it = entries_.find(Key(name));
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::string> SkinArchive::FindText(std::string_view name) const {
  const auto* d = Find(name);
  if (!d) return std::nullopt;
  return std::string(d->begin(), d->end());
}

static std::mutex g_zip_mu;
static std::shared_ptr<const SkinArchive> g_zip;

void SetResourceZip(std::shared_ptr<const SkinArchive> archive) {
  std::lock_guard lk(g_zip_mu);
  g_zip = std::move(archive);
}

std::shared_ptr<const SkinArchive> ResourceZip() {
  std::lock_guard lk(g_zip_mu);
  return g_zip;
}

}  // namespace skin
