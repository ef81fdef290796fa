/*
 * Gathers facts about the machine and the installed product into an EnvInfo, and converts that
 * record to and from JSON. BuildEnvInfo reads registry values, locale, virtualization and process
 * state on each call, then copies the slow facts that Once() collects a single time. The first
 * build can therefore block until graphics detection has finished, while later ones reuse the
 * result. PhysicalMemory keeps its own static, so it can be asked for without starting the other
 * probes. to_json and from_json share one set of key names and have to be changed together.
 */
#include "env_detect/env_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "env_detect/disk_probe.h"
#include "env_detect/graphic_info.h"
#include "env_detect/system_probe.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace env_detect {

namespace {

namespace fs = std::filesystem;
using platform::reg::Hive;

constexpr const char* kProductKey = "SOFTWARE\\Orvenic\\Tavrins";
constexpr const char* kTavrinsKey = "SOFTWARE\\Orvenic\\Tavrins\\Tavrins";
constexpr const char* kImageKey = "SOFTWARE\\Orvenic\\Tavrins\\Image";
constexpr const char* kTavrinsBoxKey = "SOFTWARE\\TavrinsBox";
constexpr const char* kStoreSettingsKey = "SOFTWARE\\Orvenic\\Tavrins\\Settings\\TavrinsStore";
constexpr const char* kDefaultVersion = "1.0.0.0";
constexpr const char* kDefaultValue = "DEFAULT_VALUE";

// ---- Probes owned by the system, graphics, disk and identity modules. ----
// Every call to them is here, so wiring a probe touches only this block. Until a probe
// is wired it gives its documented default.
struct OnceProbes {
  std::string system_version;   // OS version text
  uint64_t max_disk_size = 0;   // FindLargestFreeDrive's free bytes
  int cpu_vendor_index = 0;     // 0 Unknown, 1 Intel, 2 AMD, 3 Other
  std::string cpu_model;        // processor brand string
  std::string graphics_model;   // OpenGL renderer after detection finished
  std::string graphics_vendor;  // classified graphics vendor
};

OnceProbes GatherOnceProbes() {
  OnceProbes p;
  p.system_version = GetOsVersion();
  // Only the size is kept, and it is 0 when no drive qualifies. The search creates a probe file on
  // candidate drives, one more reason to run it once.
  p.max_disk_size = FindLargestFreeDrive().free_bytes;
  GetCpuInfo(p.cpu_vendor_index, p.cpu_model);
  auto& graphics = GraphicInfoDetector::Instance();
  // Has to come before the two getters below, which would otherwise be read while detection may
  // still be running.
  graphics.WaitForDetection();
  p.graphics_model = graphics.gl_renderer();
  p.graphics_vendor = graphics.vendor();
  return p;
}

// Outside Windows 7, GetVtState answers alone. On Windows 7 a support value other than 1 gives 0
// without a driver query.
int32_t ProbeVtState() {
  if (!IsWindows7()) return GetVtState();
  // The driver is only worth loading when the processor can virtualize at all.
  return GetCpuVirtualizationSupport() == 1 ? QueryVtStateByDriver() : 0;
}
int32_t ProbeHyperVState() { return GetHyperVState(); }
// ---- end of probes ----

std::string CpuVendorName(int index) {
  switch (index) {
    case 1: return "Intel";
    case 2: return "AMD";
    case 3: return "Other";
    default: return "Unknown";
  }
}

// A string value counts only when it is REG_SZ/REG_EXPAND_SZ with whole UTF-16 units
// ending in NUL.
std::string ReadVersionString(Hive hive, const char* key, const char* name, const char* def) {
  std::optional<platform::reg::Value> v = platform::reg::QueryValue(hive, key, name);
  if (!v || (v->type != platform::reg::kSz && v->type != platform::reg::kExpandSz)) return def;
  const auto& d = v->data;
  // The size test comes first because the indexes below it would wrap around on fewer than 2
  // bytes. "1.0" is stored as 6 bytes plus 2 zero bytes and passes; 7 bytes, or 6 without the
  // terminator, give def. A value holding just the terminator passes too, so it is not replaced by
  // def.
  if (d.size() < 2 || d.size() % 2 != 0 || d[d.size() - 1] != 0 || d[d.size() - 2] != 0) return def;
  return platform::reg::StringFromData(d);
}

std::optional<uint64_t> InstalledMemoryKb() {
  // The memory blocks the kernel manages, as close to "installed" as Linux tells.
  std::ifstream block_file("/sys/devices/system/memory/block_size_bytes");
  std::string hex;
  if (!(block_file >> hex)) return std::nullopt;
  // The kernel writes this size in hex without a prefix: "8000000" is 134217728 bytes, or 128 MiB.
  // Read as decimal it would be wrong. Text that is no number parses as 0 and is refused below.
  uint64_t block = std::strtoull(hex.c_str(), nullptr, 16);
  if (block == 0) return std::nullopt;
  uint64_t blocks = 0;
  std::error_code ec;
  // With the error code, a directory that cannot be opened yields an empty loop instead of an
  // exception; blocks then stays 0 and the caller falls back to visible memory.
  for (const auto& entry : fs::directory_iterator("/sys/devices/system/memory", ec)) {
    const std::string name = entry.path().filename().string();
    // Keeps entries such as "memory0" and "memory12"; the bare name "memory" (6 characters) and
    // names with another beginning are skipped.
    if (name.rfind("memory", 0) != 0 || name.size() == 6) continue;
    std::ifstream state(entry.path() / "online");
    int online = 0;
    // A block that is offline, or whose state cannot be read, is not counted.
    if (state >> online && online == 1) ++blocks;
  }
  if (blocks == 0) return std::nullopt;
  // 128 online blocks of 128 MiB give 16777216 KB, which PhysicalMemoryGb turns into 16.
  return blocks * block / 1024;
}

uint64_t VisibleMemoryBytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  // Reads three words at a time, as in "MemTotal: 16316412 kB". MemTotal is the first line, so
  // this works; a line without a unit would put the later triples out of step, so fields further
  // down cannot be read reliably this way.
  while (meminfo >> key >> kb >> unit) {
    if (key == "MemTotal:") return kb * 1024;
  }
  return 0;
}

// Creation (birth) time of a directory in Unix seconds; the last change where the file
// system keeps no birth time; 0 when it cannot be read.
uint64_t CreationTime(const fs::path& dir) {
  struct statx st {};
  // Flags of 0 follow a symbolic link, so the times are those of the directory it points to.
  if (statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) return 0;
  // statx can succeed without supplying a birth time, so the returned mask decides whether the
  // field holds anything.
  if ((st.stx_mask & STATX_BTIME) != 0 && st.stx_btime.tv_sec > 0) return static_cast<uint64_t>(st.stx_btime.tv_sec);
  if ((st.stx_mask & STATX_MTIME) != 0 && st.stx_mtime.tv_sec > 0) return static_cast<uint64_t>(st.stx_mtime.tv_sec);
  return 0;
}

struct OnceValues {
  std::string architecture;
  int32_t cpu_core_number = 0;
  std::string locale;
  int32_t physical_memory = 0;
  OnceProbes probes;
};

// Threads that arrive during the first call wait in call_once until all values are set; afterwards
// nothing writes them, so the reference can be read without a lock. If gathering throws, the flag
// stays unset and the next call starts over.
const OnceValues& Once() {
  static OnceValues values;
  static std::once_flag once;
  std::call_once(once, [] {
    struct utsname u {};
    values.architecture = uname(&u) == 0 ? ArchitectureName(u.machine) : "Unknown";
    // The standard library may return 0 here when the count is unknown.
    values.cpu_core_number = static_cast<int32_t>(std::thread::hardware_concurrency());
    auto [lang, country] = LocaleParts(UserLocaleName());
    // "zh_CN.UTF-8" becomes "zh-CN"; the "C" locale becomes "DEFAULT_VALUE-DEFAULT_VALUE".
    values.locale = lang + "-" + country;
    values.physical_memory = PhysicalMemory();
    values.probes = GatherOnceProbes();
  });
  return values;
}

}  // namespace

int32_t PhysicalMemory() {
  static const int32_t gb = PhysicalMemoryGb(InstalledMemoryKb(), VisibleMemoryBytes());
  return gb;
}

int32_t PhysicalMemoryGb(std::optional<uint64_t> installed_kb, uint64_t visible_bytes) {
  // KB to GB by dropping the remainder: 16777216 >> 20 = 16, and anything below 1048576 KB gives
  // 0.
  if (installed_kb && *installed_kb != 0) return static_cast<int32_t>(*installed_kb >> 20);
  // Rounded up because the kernel keeps part of the memory out of the visible total: 16700000000
  // bytes are about 15.55 GiB and are reported as 16.
  return static_cast<int32_t>(std::ceil(static_cast<double>(visible_bytes) * std::pow(2.0, -30)));
}

std::string ArchitectureName(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  if (machine == "aarch64" || machine == "arm64") return "ARM64";
  // Must follow the "arm64" test, since that name also begins with "arm". This line catches names
  // such as "armv7l".
  if (machine.rfind("arm", 0) == 0) return "ARM";
  if (machine == "ia64") return "IA64";
  return "Unknown";
}

std::pair<std::string, std::string> LocaleParts(const std::string& posix_locale) {
  // Cuts the encoding or modifier: "sr_RS@latin" leaves "sr_RS". With neither present the whole
  // name is kept.
  std::string name = posix_locale.substr(0, posix_locale.find_first_of(".@"));
  std::string lang = name.substr(0, name.find('_'));
  std::string country = name.find('_') == std::string::npos ? std::string() : name.substr(name.find('_') + 1);
  auto alpha = [](const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
      // Compared as ASCII ranges, so the result does not depend on the C library's current locale.
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
  };
  // "C" and "POSIX" name no language.
  if (!alpha(lang) || lang == "C" || lang == "POSIX") lang = kDefaultValue;
  // A country with digits is refused as well: "es_419" gives "es" and the default.
  if (!alpha(country)) country = kDefaultValue;
  return {lang, country};
}

std::string UserLocaleName() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty is passed over like a missing one. When none is usable, the
    // empty result makes LocaleParts return both defaults.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

EnvInfo BuildEnvInfo() {
  // The values read for every record come first: the first record's once values wait for
  // the OpenGL probe, which runs meanwhile on its own job.
  EnvInfo info;
  info.tbox_version = ReadVersionString(Hive::kLocalMachine, kTavrinsBoxKey, "Version", kDefaultVersion);
  info.tavrins_version = ReadVersionString(Hive::kLocalMachine, kTavrinsKey, "Version", kDefaultVersion);
  std::optional<uint64_t> client_type = platform::reg::GetQword(Hive::kCurrentUser, kProductKey, "ClientType");
  // The per-user value wins; the machine-wide one is read only when the user has none.
  if (!client_type) client_type = platform::reg::GetQword(Hive::kLocalMachine, kProductKey, "ClientType");
  // Only the low 32 bits are kept, so a stored 0xFFFFFFFF reads as -1, the same as no value at
  // all.
  info.client_type = client_type ? static_cast<int32_t>(static_cast<uint32_t>(*client_type)) : -1;
  info.oem_type = 0;
  info.hyperv_state = ProbeHyperVState();
  info.image_version = ReadVersionString(Hive::kLocalMachine, kImageKey, "Version", kDefaultVersion);
  info.main_version = ReadVersionString(Hive::kLocalMachine, kProductKey, "Version", kDefaultVersion);
  std::optional<uint64_t> channel = platform::reg::GetQword(Hive::kLocalMachine, kProductKey, "ChannelId");
  info.media_channel = channel ? std::to_string(static_cast<uint32_t>(*channel)) : "2000";
  info.vt_state = ProbeVtState();
  info.login_openid.clear();
  info.login_type.clear();
  info.region = LocaleParts(UserLocaleName()).second;
  // The cast to unsigned char is required: toupper is undefined for negative char values. The
  // default text is already in capitals and passes unchanged.
  for (char& c : info.region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::optional<uint64_t> pre = platform::reg::GetQword(Hive::kCurrentUser, kStoreSettingsKey, "PreDownloadSwitch");
  info.is_auto_pre_download = pre ? static_cast<int32_t>(static_cast<uint32_t>(*pre)) : 1;
  info.is_open_market = platform::FindProcessesByImageName("TavrinsStore.exe").empty() ? 0 : 1;

  // The empty default marks a missing or malformed path, which selects the Program Files folder
  // below.
  std::string install_path = ReadVersionString(Hive::kLocalMachine, kProductKey, "InstallPath", "");
  fs::path dir = install_path.empty()
                     ? platform::GetKnownFolder(platform::KnownFolder::kProgramFiles) / "Orvenic" / "Tavrins"
                     : platform::FromWindowsPath(install_path);
  info.kwz_install_time = dir.empty() ? 0 : CreationTime(dir);
  std::optional<uint64_t> open_time = platform::reg::GetQword(Hive::kCurrentUser, kTavrinsKey, "AppStoreLaunchTime");
  info.kwz_open_time = open_time.value_or(0);

  const OnceValues& once = Once();
  info.architecture = once.architecture;
  info.cpu_core_number = once.cpu_core_number;
  info.locale = once.locale;
  info.physical_memory = once.physical_memory;
  info.system_version = once.probes.system_version;
  info.max_disk_size = once.probes.max_disk_size;
  info.cpu_model = once.probes.cpu_model;
  info.cpu_vendor = CpuVendorName(once.probes.cpu_vendor_index);
  info.graphics_model = once.probes.graphics_model;
  info.graphics_vendor = once.probes.graphics_vendor;
  return info;
}

void to_json(nlohmann::json& j, const EnvInfo& i) {
  // nlohmann::json makes an object from this list only because each element is a pair that starts
  // with a string; one entry of another shape would turn the whole list into an array.
  j = nlohmann::json{
      {"client_type", i.client_type},
      {"oem_type", i.oem_type},
      {"cpu_core_number", i.cpu_core_number},
      {"physical_memory", i.physical_memory},
      {"is_auto_pre_download", i.is_auto_pre_download},
      {"is_open_market", i.is_open_market},
      {"vt_state", i.vt_state},
      {"hyperv_state", i.hyperv_state},
      {"tbox_version", i.tbox_version},
      {"tavrins_version", i.tavrins_version},
      {"architecture", i.architecture},
      {"cpu_vendor", i.cpu_vendor},
      {"cpu_model", i.cpu_model},
      {"graphics_model", i.graphics_model},
      {"graphics_vendor", i.graphics_vendor},
      {"guid", i.guid},
      {"image_version", i.image_version},
      {"locale", i.locale},
      {"login_openid", i.login_openid},
      {"login_type", i.login_type},
      {"main_version", i.main_version},
      {"media_channel", i.media_channel},
      {"zorel", i.zorel},
      {"region", i.region},
      {"system_version", i.system_version},
      {"max_disk_size", i.max_disk_size},
      {"kwz_install_time", i.kwz_install_time},
      {"kwz_open_time", i.kwz_open_time},
  };
}

// Each key is required: at() throws when one is absent, and get_to throws on a type that does not
// convert. The defaults in EnvInfo do not stand in for missing keys, and the fields read before a
// throw keep their new values.
void from_json(const nlohmann::json& j, EnvInfo& i) {
  j.at("client_type").get_to(i.client_type);
  j.at("oem_type").get_to(i.oem_type);
  j.at("cpu_core_number").get_to(i.cpu_core_number);
  j.at("physical_memory").get_to(i.physical_memory);
  j.at("is_auto_pre_download").get_to(i.is_auto_pre_download);
  j.at("is_open_market").get_to(i.is_open_market);
  j.at("vt_state").get_to(i.vt_state);
  j.at("hyperv_state").get_to(i.hyperv_state);
  j.at("tbox_version").get_to(i.tbox_version);
  j.at("tavrins_version").get_to(i.tavrins_version);
  j.at("architecture").get_to(i.architecture);
  j.at("cpu_vendor").get_to(i.cpu_vendor);
  j.at("cpu_model").get_to(i.cpu_model);
  j.at("graphics_model").get_to(i.graphics_model);
  j.at("graphics_vendor").get_to(i.graphics_vendor);
  j.at("guid").get_to(i.guid);
  j.at("image_version").get_to(i.image_version);
  j.at("locale").get_to(i.locale);
  j.at("login_openid").get_to(i.login_openid);
  j.at("login_type").get_to(i.login_type);
  j.at("main_version").get_to(i.main_version);
  j.at("media_channel").get_to(i.media_channel);
  j.at("zorel").get_to(i.zorel);
  j.at("region").get_to(i.region);
  j.at("system_version").get_to(i.system_version);
  j.at("max_disk_size").get_to(i.max_disk_size);
  j.at("kwz_install_time").get_to(i.kwz_install_time);
  j.at("kwz_open_time").get_to(i.kwz_open_time);
}

}  // namespace env_detect
