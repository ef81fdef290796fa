/*
 * Parses INI text into sections and keys, looks names up without regard to case, and writes text
 * out through a temporary file. IniCache::Read and Write work on documents held in one
 * process-wide map: DocLocked loads a file the first time its path is used, and later calls see
 * the copy in memory. One mutex guards the map and its documents. A change made by Write reaches
 * the disk only when Flush is called for the same path.
 */
#include "skelda/utils/ini_file.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/text.h"
#include "platform/text.h"

namespace skelda::utils {

namespace {
// Blanks around a line and its parts; a CR (of a CRLF file) only at their ends.
std::string_view Trim(std::string_view s) { return base::TrimRight(base::TrimLeft(s, base::kSpaceAndTab), " \t\r"); }
}  // namespace

// Comments, blank lines, keys before the first section and lines without '=' are not stored, so
// Serialize cannot write them back.
IniDocument IniDocument::Parse(std::string_view text) {
  IniDocument doc;
  Section* cur = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string name(Trim(line.substr(1, close - 1)));
      cur = nullptr;
      // A repeated section header continues the earlier section, so each name occurs once in
      // sections_.
      for (auto& s : doc.sections_)
        if (platform::EqualsIgnoreCase(s.name, name)) cur = &s;
      if (!cur) {
        doc.sections_.push_back({name, {}});
        // Taken after the push_back, which may move the sections and leave older pointers
        // dangling.
        cur = &doc.sections_.back();
      }
      continue;
    }
    // Only the first '=' splits the line: "a=b=c" gives key "a" and value "b=c".
    size_t eq = line.find('=');
    if (!cur || eq == std::string_view::npos) continue;
    std::string key(Trim(line.substr(0, eq)));
    std::string value(Trim(line.substr(eq + 1)));
    bool replaced = false;
    for (auto& [k, v] : cur->entries)
      if (platform::EqualsIgnoreCase(k, key)) {
        // The last duplicate wins but keeps the place of the first.
        v = value;
        replaced = true;
      }
    if (!replaced) cur->entries.emplace_back(std::move(key), std::move(value));
  }
  return doc;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  for (const auto& s : sections_) {
    if (!platform::EqualsIgnoreCase(s.name, section)) continue;
    for (const auto& [k, v] : s.entries)
      if (platform::EqualsIgnoreCase(k, key)) return v;
  }
  return std::nullopt;
}

void IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  Section* cur = nullptr;
  for (auto& s : sections_)
    if (platform::EqualsIgnoreCase(s.name, section)) cur = &s;
  if (!cur) {
    sections_.push_back({std::string(section), {}});
    cur = &sections_.back();
  }
  for (auto& [k, v] : cur->entries)
    if (platform::EqualsIgnoreCase(k, key)) {
      v = value;
      return;
    }
  cur->entries.emplace_back(std::string(key), std::string(value));
}

std::string IniDocument::Serialize() const {
  std::string out;
  for (const auto& s : sections_) {
    out += "[" + s.name + "]\r\n";
    for (const auto& [k, v] : s.entries) out += k + "=" + v + "\r\n";
  }
  return out;
}


bool WriteTextFileAtomic(const std::filesystem::path& file, std::string_view text) {
  std::error_code ec;
  auto tmp = file;
  // The process id keeps two processes from writing the same temporary file; staying in the
  // target's directory lets the rename replace the file in one step.
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing brings a failed buffered write, such as on a full disk, into the stream state
    // checked next.
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

namespace {
std::mutex g_ini_mutex;
std::map<std::string, IniDocument>& Docs() {
  static auto* docs = new std::map<std::string, IniDocument>();
  return *docs;
}
// Call with g_ini_mutex held; the reference is good until Clear. The path text is the key as
// given, without normalising. A file that yields no text becomes an empty document and stays
// cached as such.
IniDocument& DocLocked(const std::filesystem::path& file) {
  auto& docs = Docs();
  auto it = docs.find(file.string());
  if (it == docs.end()) {
    auto text = base::ReadWholeFile(file);
    it = docs.emplace(file.string(), IniDocument::Parse(text.value_or(""))).first;
  }
  return it->second;
}
}  // namespace

IniCache& IniCache::Instance() {
  static IniCache cache;
  return cache;
}

std::optional<std::string> IniCache::Read(const std::filesystem::path& file, std::string_view section,
                                          std::string_view key) {
  std::lock_guard lock(g_ini_mutex);
  return DocLocked(file).Get(section, key);
}

void IniCache::Write(const std::filesystem::path& file, std::string_view section, std::string_view key,
                     std::string_view value) {
  // The file is loaded before the change, so a later Flush keeps its other entries.
  std::lock_guard lock(g_ini_mutex);
  DocLocked(file).Set(section, key, value);
}

bool IniCache::Flush(const std::filesystem::path& file) {
  std::lock_guard lock(g_ini_mutex);
  auto& doc = DocLocked(file);
  // This error is not checked: without the folder the write below fails and Flush returns false.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return WriteTextFileAtomic(file, doc.Serialize());
}

void IniCache::Clear() {
  std::lock_guard lock(g_ini_mutex);
  Docs().clear();
}

}  // namespace skelda::utils
