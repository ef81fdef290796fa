#include "skin/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <iterator>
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

std::optional<SkinArchive> SkinArchive::FromMemory(std::span<const uint8_t> zip) {
  if (zip.empty()) return std::nullopt;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  std::optional<SkinArchive> out;
  if (archive_read_open_memory(a, zip.data(), zip.size()) == ARCHIVE_OK) {
    SkinArchive sa;
    bool ok = true;
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
      if (archive_entry_filetype(e) != AE_IFREG) continue;
      const char* name = archive_entry_pathname_utf8(e);
      if (!name) name = archive_entry_pathname(e);
      if (!name) continue;
      std::vector<uint8_t> data;
      char buf[16384];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.insert(data.end(), buf, buf + n);
      if (n < 0) {
        ok = false;
        break;
      }
      sa.entries_[Key(name)] = std::move(data);
    }
    if (r != ARCHIVE_EOF) ok = false;
    if (ok) out = std::move(sa);
  }
  archive_read_free(a);
  return out;
}

std::optional<SkinArchive> SkinArchive::FromFile(const std::filesystem::path& zip) {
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
