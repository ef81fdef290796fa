// Names of the platform's registry keys and directory trees; values with their defaults.
// Paths are host paths; registry values hold Windows path texts ("C:\TavrinsData").
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace settings {

namespace fs = std::filesystem;
using platform::reg::Hive;

class SettingsStore {
 public:
  static SettingsStore& Instance();
  void Init(std::string_view product_name);  // "Tavrins"

  const std::string& product_name() const { return product_name_; }
  const std::string& ProductKey() const { return product_key_; }      // SOFTWARE\Orvenic\Tavrins
  std::string RegistryKey(int component_type) const;
  std::string EnvKey() const;            // product key \Env
  std::string StoreSettingsKey() const;  // product key \Settings\TavrinsStore
  // Computed on each call from the current prefix.
  fs::path ProgramRoot() const;
  fs::path AppDataRoot() const;

  // Directory getters create the directory (with parents) when missing.
  fs::path TempDir(int index) const;
  fs::path AppDataDir(int index) const;
  fs::path ProgramDir(int component_type) const;
  fs::path InstalledDir(int component_type) const;
  fs::path InstallPath() const;
  fs::path DataDir() const;
  fs::path AppDir() const;

  int32_t ReadChannelId() const;
  int32_t ReadClientType() const;
  bool StoreClientType(int32_t value) const;
  std::string ReadVersion(int component_type) const;
  std::string ReadZ36();
  bool StoreZ36(const std::string& utf8);
  int32_t ReadPreDownloadSwitch() const;
  void StoreAutoStartSwitches(int auto_start_market) const;
  void MarkOemCounter(std::string_view name);

 private:
  SettingsStore() = default;
  std::string product_name_ = "Tavrins";
  std::string product_key_ = "SOFTWARE\\Orvenic\\Tavrins";
  std::mutex mutex_;
  std::string z36_cache_;
  bool oem_marked_ = false;
};

// Registry utilities used everywhere.
bool WriteRegString(Hive hive, std::string_view key, std::string_view name, std::string_view utf8);
bool WriteRegQword(Hive hive, std::string_view key, std::string_view name, uint64_t value);
std::string ReadRegString(Hive hive, std::string_view key, std::string_view name, std::string_view def);
// Only a REG_QWORD counts; otherwise `def`.
int64_t ReadRegQword(Hive hive, std::string_view key, std::string_view name, int64_t def);
bool DeleteRegTree(Hive hive, std::string_view key);

}  // namespace settings
