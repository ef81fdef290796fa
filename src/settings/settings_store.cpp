/*
 * Derives registry key names and directory paths from one product name, and reads or writes a
 * small set of registry values with defaults. Directory getters pass through Ensure, so asking for
 * a path also tries to create it, while value access goes through the free functions at the end.
 * Init sets the two names that the rest builds on. The mutex covers the Z36 cache and the OEM flag
 * but not those names, so Init has to finish before other threads use the store; Instance arranges
 * this for the shared object.
 */
#include "settings/settings_store.h"

#include <system_error>

#include "logger/logger.h"
#include "platform/prefix.h"
#include "platform/registry.h"

namespace settings {

namespace reg = platform::reg;

namespace {

constexpr Hive kHklm = Hive::kLocalMachine;
constexpr Hive kHkcu = Hive::kCurrentUser;
constexpr const char* kRuntimeBoxKey = "SOFTWARE\\TavrinsBox";

// Creation errors end in the ignored error code and the path is returned either way, so a caller
// that depends on the directory must check for it.
fs::path Ensure(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

// A registry text used as one directory name must stay one name.
bool IsPlainName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\:") == std::string::npos;
}

// Each name owns one distinct bit, so several can be combined in a single counter value.
struct OemBit {
  std::string_view name;
  uint64_t bit;
};
constexpr OemBit kOemBits[] = {{"kwz", 1}, {"prux", 2}, {"zenta", 4}, {"kcgame", 8}};

}  // namespace

// The static initializer runs once even when first calls race, and the object is never deleted, so
// it stays usable while other statics are destroyed.
SettingsStore& SettingsStore::Instance() {
  static SettingsStore* store = [] {
    auto* s = new SettingsStore();
    s->Init("Tavrins");
    return s;
  }();
  return *store;
}

void SettingsStore::Init(std::string_view product_name) {
  product_name_ = std::string(product_name);
  product_key_ = "SOFTWARE\\Orvenic\\" + product_name_;
  std::lock_guard lock(mutex_);
  // The cached value and the flag belong to the previous product key, so a repeated Init must drop
  // both.
  z36_cache_.clear();
  oem_marked_ = false;
}

fs::path SettingsStore::ProgramRoot() const {
  return platform::GetKnownFolder(platform::KnownFolder::kProgramFiles) / "Orvenic" / product_name_;
}

fs::path SettingsStore::AppDataRoot() const {
  return platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData) / "Orvenic" / product_name_;
}

std::string SettingsStore::RegistryKey(int component_type) const {
  switch (component_type) {
    case 0: return product_key_;
    case 1: return product_key_ + "\\Tavrins";
    case 2: return kRuntimeBoxKey;
    case 3: return product_key_ + "\\Image";
    case 4: return product_key_ + "\\LumoRuntime";
    case 5: return product_key_ + "\\Vessik";
    case 6: return product_key_ + "\\KCApplet";
    // Unknown types share the product key with type 0. Type 7, which ProgramDir knows as "Orbix",
    // therefore reads its version from there.
    default: return product_key_;
  }
}

std::string SettingsStore::EnvKey() const { return product_key_ + "\\Env"; }
std::string SettingsStore::StoreSettingsKey() const { return product_key_ + "\\Settings\\TavrinsStore"; }

fs::path SettingsStore::TempDir(int index) const {
  static const char* const kNames[] = {"", "resources/tips", "install-resources", "mode-maps",
                                       "cache", "boot-animation", "caton"};
  fs::path p = platform::TempPath() / "Orvenic" / product_name_;
  // Indexes 1 to 6 select a subdirectory; 0 and values out of range give the product's temp root.
  if (index > 0 && index < static_cast<int>(std::size(kNames))) p /= kNames[index];
  return Ensure(p);
}

fs::path SettingsStore::AppDataDir(int index) const {
  static const char* const kNames[] = {"..", ".", "apps", "config", "db", "offline-page",
                                       "web-engine-cache", "lumo", "resources", "context_menu"};
  const fs::path root = AppDataRoot();
  fs::path p = root;
  // Index 0 takes the parent directly instead of appending "..", which keeps the path free of dot
  // parts. Index 1 and values out of range keep the root.
  if (index == 0) {
    p = root.parent_path();
  } else if (index > 1 && index < static_cast<int>(std::size(kNames))) {
    p = root / kNames[index];
  }
  return Ensure(p);
}

fs::path SettingsStore::ProgramDir(int component_type) const {
  // Type 2 has its own tree and ignores InstallPath; the empty third name below just keeps later
  // indexes aligned.
  if (component_type == 2) {
    return Ensure(platform::GetKnownFolder(platform::KnownFolder::kProgramFiles) / "TavrinsBox");
  }
  static const char* const kNames[] = {"Data", "Application", "", "Image", "LumoRuntime", "Vessik", "KCApplet",
                                       "Orbix"};
  fs::path p = InstallPath();
  if (component_type >= 0 && component_type < static_cast<int>(std::size(kNames))) p /= kNames[component_type];
  return Ensure(p);
}

fs::path SettingsStore::InstalledDir(int component_type) const {
  if (component_type == 1 || component_type == 4 || component_type == 6) {
    std::string version = ReadVersion(component_type);
    // The version names a folder: a text that would leave ProgramDir is not used.
    if (!IsPlainName(version)) version = "1.0.0.0";
    return Ensure(ProgramDir(component_type) / version);
  }
  return ProgramDir(component_type);
}

fs::path SettingsStore::InstallPath() const {
  const std::string text = ReadRegString(kHklm, product_key_, "InstallPath", "");
  // An absent value and an empty one both arrive here as empty text and select the default root.
  if (text.empty()) return Ensure(ProgramRoot());
  return Ensure(platform::FromWindowsPath(text));
}

fs::path SettingsStore::DataDir() const {
  std::string text = ReadRegString(kHklm, product_key_, "TavrinsData", "C:\\TavrinsData");
  // The default above covers an absent value; this covers one that is present but empty.
  if (text.empty()) text = "C:\\TavrinsData";
  return Ensure(platform::FromWindowsPath(text));
}

fs::path SettingsStore::AppDir() const { return Ensure(DataDir() / "app"); }

int32_t SettingsStore::ReadChannelId() const {
  return static_cast<int32_t>(ReadRegQword(kHklm, product_key_, "ChannelId", 2000));
}

int32_t SettingsStore::ReadClientType() const {
  // The per-user value wins over the machine one, and -1 means neither hive has it.
  if (auto v = reg::GetQword(kHkcu, product_key_, "ClientType")) return static_cast<int32_t>(*v);
  return static_cast<int32_t>(ReadRegQword(kHklm, product_key_, "ClientType", -1));
}

bool SettingsStore::StoreClientType(int32_t value) const {
  // Widening through int64_t keeps the sign: -1 is stored as 64 one bits and narrows back to -1
  // when read.
  const auto q = static_cast<uint64_t>(static_cast<int64_t>(value));
  if (!WriteRegQword(kHklm, product_key_, "ClientType", q)) return false;
  return WriteRegQword(kHkcu, product_key_, "ClientType", q);
}

std::string SettingsStore::ReadVersion(int component_type) const {
  return ReadRegString(kHklm, RegistryKey(component_type), "Version", "1.0.0.0");
}

std::string SettingsStore::ReadZ36() {
  std::lock_guard lock(mutex_);
  // Empty means "not known yet", so a lookup that found nothing is repeated on the next call.
  if (!z36_cache_.empty()) return z36_cache_;
  std::string v = ReadRegString(kHklm, product_key_, "Z36", "");
  if (v.empty()) v = ReadRegString(kHkcu, product_key_, "Z36", "");
  z36_cache_ = v;
  return v;
}

bool SettingsStore::StoreZ36(const std::string& utf8) {
  if (!WriteRegString(kHklm, product_key_, "Z36", utf8)) return false;
  if (!WriteRegString(kHkcu, product_key_, "Z36", utf8)) return false;
  // The cache changes only after both writes succeed. A failure on the second leaves HKLM already
  // updated.
  std::lock_guard lock(mutex_);
  z36_cache_ = utf8;
  return true;
}

int32_t SettingsStore::ReadPreDownloadSwitch() const {
  return static_cast<int32_t>(ReadRegQword(kHkcu, StoreSettingsKey(), "PreDownloadSwitch", 1));
}

void SettingsStore::StoreAutoStartSwitches(int auto_start_market) const {
  const uint64_t v = auto_start_market != 0 ? 1 : 0;
  WriteRegQword(kHklm, StoreSettingsKey(), "TavrinsAutoStartSwitch", v);
  WriteRegQword(kHklm, StoreSettingsKey(), "AppStoreAutoStartSwitch", v);
}

void SettingsStore::MarkOemCounter(std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    if (oem_marked_) return;
    // Set before the name is looked up, so an unknown name also uses up the single attempt until
    // the next Init.
    oem_marked_ = true;
  }
  uint64_t bit = 0;
  for (const OemBit& b : kOemBits) {
    if (b.name == name) bit = b.bit;
  }
  if (bit == 0) return;
  const auto old = static_cast<uint64_t>(ReadRegQword(kHklm, product_key_, "OemCounter", 0));
  // OR keeps marks from earlier runs: an old value of 1 with "zenta" gives 1 | 4 = 5, and
  // repeating it changes nothing, so the write is skipped.
  const uint64_t now = old | bit;
  if (now != old && !WriteRegQword(kHklm, product_key_, "OemCounter", now)) {
    TLOG("write OemCounter {} failed", now);
  }
}

bool WriteRegString(Hive hive, std::string_view key, std::string_view name, std::string_view utf8) {
  return reg::SetValue(hive, key, name, reg::MakeString(utf8));
}

bool WriteRegQword(Hive hive, std::string_view key, std::string_view name, uint64_t value) {
  return reg::SetValue(hive, key, name, reg::MakeQword(value));
}

std::string ReadRegString(Hive hive, std::string_view key, std::string_view name, std::string_view def) {
  // The default replaces only an absent result; an empty text is returned as it is.
  if (auto v = reg::GetString(hive, key, name)) return *v;
  return std::string(def);
}

int64_t ReadRegQword(Hive hive, std::string_view key, std::string_view name, int64_t def) {
  if (auto v = reg::GetQword(hive, key, name)) return static_cast<int64_t>(*v);
  return def;
}

bool DeleteRegTree(Hive hive, std::string_view key) {
  // The plain delete is tried first, and the recursive one runs only if that fails.
  if (reg::DeleteKey(hive, key)) return true;
  return reg::DeleteTree(hive, key);
}

}  // namespace settings
