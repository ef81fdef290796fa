// The skin zip, read once into memory (the executable's ZIPRES 102 resource or a file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skin {

class SkinArchive {
 public:
  // Absent when the bytes are not a readable zip archive.
  static std::optional<SkinArchive> FromMemory(std::span<const uint8_t> zip);
  static std::optional<SkinArchive> FromFile(const std::filesystem::path& zip);

  // Entry names compare without case and with either slash, as on Windows.
  const std::vector<uint8_t>* Find(std::string_view name) const;
  std::optional<std::string> FindText(std::string_view name) const;

 private:
  static std::string Key(std::string_view name);
  std::map<std::string, std::vector<uint8_t>> entries_;
};

// The process-wide skin that windows load their layouts from.
void SetResourceZip(std::shared_ptr<const SkinArchive> archive);
std::shared_ptr<const SkinArchive> ResourceZip();

}  // namespace skin
