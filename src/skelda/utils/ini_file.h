// Profile (INI) files read and written through a per-process cache, as the Windows
// profile API does; Flush writes a file back whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skelda::utils {

// One parsed INI text: sections and keys in file order, names compared without case.
class IniDocument {
 public:
  static IniDocument Parse(std::string_view text);
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  void Set(std::string_view section, std::string_view key, std::string_view value);
  // "[section]" and "key=value" lines, each ending with CR LF.
  std::string Serialize() const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  std::vector<Section> sections_;
};

class IniCache {
 public:
  static IniCache& Instance();
  std::optional<std::string> Read(const std::filesystem::path& file, std::string_view section,
                                  std::string_view key);
  void Write(const std::filesystem::path& file, std::string_view section, std::string_view key,
             std::string_view value);
  // Writes the cached document of `file` to disk (replacing the file); false on failure.
  bool Flush(const std::filesystem::path& file);
  // Drops every cached document (tests start a fresh "process").
  void Clear();

 private:
  IniCache() = default;
};

// Writes through a temporary file renamed into place.
bool WriteTextFileAtomic(const std::filesystem::path& file, std::string_view text);

}  // namespace skelda::utils
