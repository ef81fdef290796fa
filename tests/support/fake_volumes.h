// A machine's drives described by tables, for tests of the disk and path decisions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/volume.h"

namespace testsupport {

class FakeVolumes : public platform::VolumeSource {
 public:
  std::map<char, platform::VolumeFacts> volumes;
  std::map<uint32_t, platform::DiskFacts> disks;
  // Write-probe answers by letter; a letter not listed is probed for real in the drive's
  // folder when `real_write_probe` is set, else counts as writable.
  std::map<char, bool> writable;
  bool real_write_probe = false;
  // Volumes mounted at host folders (checked by VolumeOf before the drive's own facts).
  std::map<std::filesystem::path, platform::VolumeFacts> mounts;

  uint32_t LogicalDrives() override {
    uint32_t mask = 0;
    for (const auto& [letter, facts] : volumes) mask |= 1u << (letter - 'A');
    return mask;
  }
  std::optional<platform::VolumeFacts> Volume(char letter) override {
    auto it = volumes.find(letter);
    if (it == volumes.end()) return std::nullopt;
    return it->second;
  }
  std::optional<platform::DiskFacts> Disk(uint32_t number) override {
    auto it = disks.find(number);
    if (it == disks.end()) return std::nullopt;
    return it->second;
  }
  std::optional<platform::VolumeFacts> VolumeOf(const std::filesystem::path& folder) override {
    for (const auto& [at, facts] : mounts) {
      const auto rel = folder.lexically_relative(at);
      if (!rel.empty() && *rel.begin() != "..") return facts;
    }
    return VolumeSource::VolumeOf(folder);
  }
  bool WriteProbe(char letter, const std::string& file_name) override {
    auto it = writable.find(letter);
    if (it != writable.end()) return it->second;
    return real_write_probe ? VolumeSource::WriteProbe(letter, file_name) : true;
  }
};

}  // namespace testsupport
