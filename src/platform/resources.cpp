/*
 * Keeps a process-wide table from lower-cased type and id to embedded bytes; registering fills it
 * and FindResource reads it, both under one mutex. Entries are views, so the bytes must outlive
 * them.
 */
#include "platform/resources.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/text.h"

namespace platform {

namespace {

struct Table {
  std::mutex mutex;
  std::map<std::pair<std::string, int>, std::span<const uint8_t>> entries;
};

// Built on first use, so registrars running during static initialisation find it ready.
Table& Resources() {
  static Table table;
  return table;
}

}  // namespace

ResourceRegistrar::ResourceRegistrar(const char* type, int id, const unsigned char* begin, const unsigned char* end) {
  Table& t = Resources();
  std::lock_guard lock(t.mutex);
  t.entries[{AsciiLower(type), id}] =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(begin), static_cast<size_t>(end - begin));
}

std::optional<std::span<const uint8_t>> FindResource(std::string_view type, int id) {
  Table& t = Resources();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find({AsciiLower(type), id});
  if (it == t.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform
