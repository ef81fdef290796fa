/*
 * Gathers facts about the machine (processor, virtualization, system version, board, power,
 * screen, processes, memory) and turns them into small codes and display texts. Much of the work
 * is split in two: a function that computes from given roots, cpuid results or text, and a thin
 * Get wrapper that feeds it the host's own. The wrappers take a copy of the shared probe roots,
 * and several keep their answer in a function static, so SetProbeRoots has to come before their
 * first call to have an effect. Slower probes run as background jobs that write results to the
 * registry, and StopBackgroundJobs ends them at shutdown.
 */
#include "env_detect/system_probe.h"

#include <cpuid.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/shared_library.h"
#include "base/text.h"
#include "env_detect/disk_probe.h"
#include "env_detect/graphic_info.h"
#include "env_detect/probe_gate.h"
#include "logger/logger.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "settings/settings_store.h"

namespace env_detect {

namespace {

using platform::reg::Hive;

// Guards g_roots. Readers copy the whole struct under it, so one probe works on one consistent set
// of paths even if another thread replaces them meanwhile.
std::mutex g_roots_mutex;
ProbeRoots g_roots;

std::string Trim(std::string_view s) { return std::string(base::Trim(s, base::kAsciiWhitespace)); }

// Absent means the file could not be read, while a blank file gives an empty string. The trim
// matters because sysfs values end in a newline and callers compare them with plain words.
std::optional<std::string> ReadTrimmed(const fs::path& path) {
  auto text = base::ReadWholeFile(path);
  if (!text) return std::nullopt;
  return Trim(*text);
}

// The whole trimmed text has to be one decimal number: "95\n" gives 95, but "95%" is refused
// because only 2 of its 3 characters were used. Non-numeric and overflowing text throws in stoll
// and also ends as absent.
std::optional<int64_t> ReadNumber(const fs::path& path) {
  auto text = ReadTrimmed(path);
  if (!text || text->empty()) return std::nullopt;
  try {
    size_t used = 0;
    int64_t v = std::stoll(*text, &used);
    if (used != text->size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// The value of the first line of /proc/cpuinfo (the first processor's) whose key is one of `keys`,
// trimmed. Absent when the file cannot be read; an absent value when no line has the key.
std::optional<std::optional<std::string>> CpuinfoValue(const ProbeRoots& roots,
                                                       std::initializer_list<std::string_view> keys) {
  auto text = base::ReadWholeFile(roots.proc / "cpuinfo");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Keys are padded with tabs before the colon, so they match only after trimming.
    auto key = Trim(std::string_view(line).substr(0, colon));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    return std::optional<std::string>(Trim(std::string_view(line).substr(colon + 1)));
  }
  return std::optional<std::string>();
}

// The "flags" words of the first processor in /proc/cpuinfo.
std::optional<std::vector<std::string>> CpuinfoFlags(const ProbeRoots& roots) {
  // x86 kernels name this line "flags", ARM kernels "Features".
  auto value = CpuinfoValue(roots, {"flags", "Features"});
  if (!value) return std::nullopt;
  std::vector<std::string> flags;
  // A readable file without such a line gives an empty list, not an absent one. ComputeHyperVState
  // then answers 0 instead of falling back to cpuid.
  if (!*value) return flags;
  std::istringstream words(**value);
  std::string w;
  while (words >> w) flags.push_back(w);
  return flags;
}

bool HasFlag(const std::vector<std::string>& flags, std::string_view flag) {
  for (const auto& f : flags)
    if (f == flag) return true;
  return false;
}

const std::string& ProductKey() { return settings::SettingsStore::Instance().ProductKey(); }

using base::ContainsIgnoreCase;

// ---- the X display, loaded on demand so the program runs without X libraries ----

struct XDisplayFacts {
  int width = 0, height = 0, width_mm = 0, height_mm = 0;
  double dpi = 0;
};

// Xlib's functions this asks for, opened once and kept: unloading Xlib would strand the
// tables it keeps for the process (and each refresh of the screen values would load it again).
struct XlibFunctions {
  void* (*open)(const char*) = nullptr;
  int (*close)(void*) = nullptr;
  int (*screen)(void*) = nullptr;
  int (*width)(void*, int) = nullptr;
  int (*height)(void*, int) = nullptr;
  int (*width_mm)(void*, int) = nullptr;
  int (*height_mm)(void*, int) = nullptr;
  char* (*get_default)(void*, const char*, const char*) = nullptr;  // optional
};

// Null when Xlib or one of the functions it needs is missing. Any thread.
const XlibFunctions* Xlib() {
  return base::ProcessSharedFunctions<XlibFunctions>().Load(
      "libX11.so.6", [](void* lib, XlibFunctions* x, std::string* missing) {
        bool all = base::ResolveSharedSymbol(lib, "XOpenDisplay", &x->open, missing);
        // The lookup stands before "&& all" so that an earlier failure does not short-circuit it
        // and the remaining symbols are still looked up.
        all = base::ResolveSharedSymbol(lib, "XCloseDisplay", &x->close, missing) && all;
        all = base::ResolveSharedSymbol(lib, "XDefaultScreen", &x->screen, missing) && all;
        all = base::ResolveSharedSymbol(lib, "XDisplayWidth", &x->width, missing) && all;
        all = base::ResolveSharedSymbol(lib, "XDisplayHeight", &x->height, missing) && all;
        all = base::ResolveSharedSymbol(lib, "XDisplayWidthMM", &x->width_mm, missing) && all;
        all = base::ResolveSharedSymbol(lib, "XDisplayHeightMM", &x->height_mm, missing) && all;
        // XGetDefault gets its own error string and its result is dropped, so its absence neither
        // fails the load nor shows up in `missing`. QueryXDisplay checks the pointer before using
        // it.
        std::string optional;
        base::ResolveSharedSymbol(lib, "XGetDefault", &x->get_default, &optional);
        return all;
      });
}

// Opens a new connection for each call and closes it before returning, so the facts are current
// but not free. Absent when DISPLAY is unset or empty, Xlib is unusable, or the display cannot be
// opened.
std::optional<XDisplayFacts> QueryXDisplay() {
  const char* display_name = std::getenv("DISPLAY");
  if (!display_name || !*display_name) return std::nullopt;
  const XlibFunctions* x = Xlib();
  if (!x) return std::nullopt;
  void* dpy = x->open(display_name);
  if (!dpy) return std::nullopt;
  const int s = x->screen(dpy);
  XDisplayFacts f;
  f.width = x->width(dpy, s);
  f.height = x->height(dpy, s);
  f.width_mm = x->width_mm(dpy, s);
  f.height_mm = x->height_mm(dpy, s);
  // Stands when there is no Xft.dpi resource or it does not parse; DpiText turns 96 into a scale
  // of 1.00.
  f.dpi = 96;
  if (x->get_default) {
    // The returned string belongs to Xlib, so it is parsed here, before the display is closed.
    if (const char* xft = x->get_default(dpy, "Xft", "dpi")) {
      try {
        f.dpi = std::stod(xft);
      } catch (...) {
      }
    }
  }
  x->close(dpy);
  return f;
}

// The preferred mode of the first connected display from the kernel's DRM view.
std::optional<std::string> DrmResolution(const ProbeRoots& roots) {
  std::error_code ec;
  std::vector<fs::path> connectors;
  // With the error code form a missing directory or a failed step ends the loop without throwing,
  // and the entries found so far are kept.
  for (fs::directory_iterator it(roots.sys / "class" / "drm", ec), end; !ec && it != end; it.increment(ec))
    connectors.push_back(it->path());
  // Directory order is unspecified; sorting makes the "first" connected display the same on each
  // run.
  std::sort(connectors.begin(), connectors.end());
  for (const auto& c : connectors) {
    // Entries without a status file read as empty and are skipped here too.
    if (ReadTrimmed(c / "status").value_or("") != "connected") continue;
    auto modes = base::ReadWholeFile(c / "modes");
    if (!modes) continue;
    auto first = Trim(modes->substr(0, modes->find('\n')));
    auto x = first.find('x');
    if (x == std::string::npos || x == 0) continue;
    // Interlaced modes carry a trailing "i".
    auto h = first.substr(x + 1);
    while (!h.empty() && !std::isdigit(static_cast<unsigned char>(h.back()))) h.pop_back();
    if (h.empty()) continue;
    // For "1920x1080i" the split is at index 4 and h shrinks from "1080i" to "1080", giving
    // "1920x1080".
    return first.substr(0, x) + "x" + h;
  }
  return std::nullopt;
}

// Not owned: whoever calls SetVtDriver keeps the object alive for as long as QueryVtStateByDriver
// may use it. Null selects the host driver. Guarded by g_vt_mutex.
VtDriver* g_vt_driver = nullptr;
std::mutex g_vt_mutex;

// The host cannot load the Windows driver: every start fails.
class HostVtDriver : public VtDriver {
 public:
  bool Start(const fs::path& driver_path) override {
    std::error_code ec;
    if (!fs::exists(driver_path, ec)) return false;
    TLOG("driver {} cannot be loaded on this system", driver_path.string());
    return false;
  }
  std::optional<uint32_t> Query(uint32_t) override { return std::nullopt; }
  void Remove() override {}
};

}  // namespace

ProbeRoots GetProbeRoots() {
  std::lock_guard lock(g_roots_mutex);
  return g_roots;
}

void SetProbeRoots(const ProbeRoots& roots) {
  std::lock_guard lock(g_roots_mutex);
  g_roots = roots;
}

// ---------------------------------------------------------------- commands

std::string RunCommandCapture(const std::string& command_line) {
  const std::vector<std::string> args = platform::CommandLineToArgv(command_line);
  // An empty command line or program name yields empty output without starting anything.
  if (args.empty() || args[0].empty()) return {};
  std::string out;
  // The outcome of the run is not looked at, so callers cannot tell a command that failed silently
  // from one that printed nothing.
  platform::RunWithPipes(args, {.output = &out, .errors_too = true});
  return out;
}

// ---------------------------------------------------------------- processor

CpuidFn HostCpuid() {
  return [](uint32_t leaf, uint32_t subleaf) {
    std::array<uint32_t, 4> r{0, 0, 0, 0};
#if defined(__x86_64__) || defined(__i386__)
    // The top bit of the leaf selects the basic or the extended range, and each has its own
    // maximum. The check is needed because a processor may answer an out-of-range leaf with
    // another leaf's data; here such a leaf gives four zeros, as does a build for another
    // architecture.
    const uint32_t max = __get_cpuid_max(leaf & 0x80000000u, nullptr);
    if (max >= leaf) __cpuid_count(leaf, subleaf, r[0], r[1], r[2], r[3]);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
  };
}

namespace {
std::string VendorOf(const CpuidFn& cpuid) {
  // Leaf 0 spells the vendor in the order EBX, EDX, ECX, hence the indexes 1, 3, 2: "Genu",
  // "ineI", "ntel". The thirteenth byte stays zero as the terminator, and an all-zero answer gives
  // an empty string.
  auto r = cpuid(0, 0);
  char v[13] = {};
  std::memcpy(v, &r[1], 4);
  std::memcpy(v + 4, &r[3], 4);
  std::memcpy(v + 8, &r[2], 4);
  return v;
}
}  // namespace

// Returns 1 or 0 for the two known vendors and -1 for any other. The vendors report the feature in
// different places: VMX is ECX bit 5 of leaf 1, SVM is ECX bit 2 of leaf 0x80000001. This tells
// what the processor can do, not whether firmware has enabled it.
int ComputeCpuVirtualizationSupport(const CpuidFn& cpuid) {
  const std::string vendor = VendorOf(cpuid);
  if (vendor == "GenuineIntel") return (cpuid(1, 0)[2] >> 5) & 1;
  if (vendor == "AuthenticAMD") return (cpuid(0x80000001u, 0)[2] >> 2) & 1;
  return -1;
}

int GetCpuVirtualizationSupport() {
  static const int value = ComputeCpuVirtualizationSupport(HostCpuid());
  return value;
}

void ComputeCpuInfo(const CpuidFn& cpuid, int& vendor_index, std::string& brand) {
  char text[49] = {};
  // The brand string is 48 bytes spread over three leaves of 16 bytes each; the extra byte in
  // `text` keeps it terminated.
  for (uint32_t i = 0; i < 3; ++i) {
    auto r = cpuid(0x80000002u + i, 0);
    std::memcpy(text + i * 16, r.data(), 16);
  }
  // If the brand leaves come back as zeros, the caller's string is left as it was.
  if (text[0] != 0) brand = text;
  const auto max_leaf = cpuid(0, 0)[0];
  const std::string vendor = VendorOf(cpuid);
  // Tested before the vendor, so a cpuid that answers nothing gives 0, while a working one with an
  // unlisted vendor gives 3.
  if (max_leaf < 1) {
    vendor_index = 0;
  } else if (vendor == "GenuineIntel") {
    vendor_index = 1;
  } else if (vendor == "AuthenticAMD") {
    vendor_index = 2;
  } else {
    vendor_index = 3;
  }
}

void GetCpuInfo(int& vendor_index, std::string& brand) { ComputeCpuInfo(HostCpuid(), vendor_index, brand); }

std::string ComputeCpuInstructionFlags(const CpuidFn& cpuid) {
  const auto l1 = cpuid(1, 0);
  const auto l7 = cpuid(7, 0);
  // Packs four feature bits as decimal digits: ones AVX, tens AVX2 (from leaf 7), hundreds AES,
  // thousands MOVBE. A processor with AVX and AES alone gives 1 + 100 = "101", one with all four
  // "1111". Leading zeros are not printed.
  const int value = static_cast<int>((l1[2] >> 28) & 1) + 10 * static_cast<int>((l7[1] >> 5) & 1) +
                    100 * static_cast<int>((l1[2] >> 25) & 1) + 1000 * static_cast<int>((l1[2] >> 22) & 1);
  return std::to_string(value);
}

std::string GetCpuInstructionFlags() {
  static const std::string value = ComputeCpuInstructionFlags(HostCpuid());
  return value;
}

// ---------------------------------------------------------------- virtualization

int ParseWmicBoolean(std::string_view output) {
  // FALSE is looked for first, so output holding both words counts as 0. The match is
  // case-sensitive, and output with neither word gives -1.
  if (output.find("FALSE") != std::string_view::npos) return 0;
  if (output.find("TRUE") != std::string_view::npos) return 1;
  return -1;
}

int ComputeHyperVState(const ProbeRoots& roots, const CpuidFn& cpuid) {
  // The flags line wins whenever cpuinfo can be read. The cpuid bit below, ECX bit 31 of leaf 1,
  // reports the same thing: that this system runs under a hypervisor.
  if (auto flags = CpuinfoFlags(roots)) return HasFlag(*flags, "hypervisor") ? 1 : 0;
  return static_cast<int>((cpuid(1, 0)[2] >> 31) & 1);
}

int GetHyperVState() {
  static const int value = ComputeHyperVState(GetProbeRoots(), HostCpuid());
  return value;
}

bool IsWindows7() { return false; }

bool IsVirtFirmwareEnabled(const ProbeRoots& roots) {
  if (auto flags = CpuinfoFlags(roots)) {
    // The kernel's flags are the first sign of usable virtualization. Without either flag, or
    // without a readable cpuinfo, an existing kvm device still counts as enabled.
    if (HasFlag(*flags, "vmx") || HasFlag(*flags, "svm")) return true;
  }
  std::error_code ec;
  return fs::exists(roots.dev / "kvm", ec);
}

int GetVtState() {
  // Under a hypervisor the answer is 1 at once, whatever the virtual processor reports about its
  // own support.
  if (GetHyperVState() == 1) return 1;
  const int support = GetCpuVirtualizationSupport();
  // An unlisted vendor stays unknown (-1) rather than becoming "off".
  if (support == -1) return -1;
  if (support != 1 || !IsVirtFirmwareEnabled(GetProbeRoots())) return 0;
  return 1;
}

// Has no effect on the answer once QueryVtStateByDriver has cached one.
void SetVtDriver(VtDriver* driver) {
  std::lock_guard lock(g_vt_mutex);
  g_vt_driver = driver;
}

int QueryVtStateByDriver() {
  // -2 means not asked yet. It has to differ from -1, which is a real cached answer meaning
  // unclear.
  static int cache = -2;
  static HostVtDriver host_driver;
  // Held for the whole query, so concurrent callers wait for the one driver run and then read its
  // cached result.
  std::lock_guard lock(g_vt_mutex);
  if (cache != -2) return cache;
  // Set before the first early return, so a failed attempt is remembered and not repeated in this
  // process.
  cache = -1;
  VtDriver& driver = g_vt_driver ? *g_vt_driver : host_driver;
  const fs::path path = settings::SettingsStore::Instance().InstalledDir(1) / kVtDriverFileName;
  if (path.native().empty()) return cache;
  // Remove runs before Start and again after the query, whether or not Start succeeded.
  driver.Remove();
  if (driver.Start(path)) {
    auto answer = driver.Query(kVtDriverRequest);
    // An absent answer equals neither constant, so the cache keeps its -1.
    if (answer == 0x2000u) {
      cache = 1;
    } else if (answer == 0x1000u) {
      cache = 0;
    }
    // The stored value carries the -1 of an unclear answer too.
    settings::WriteRegQword(Hive::kLocalMachine, ProductKey(), kVtStateValue,
                            static_cast<uint64_t>(static_cast<int64_t>(cache)));
  }
  driver.Remove();
  TLOG("vt state by driver {}", cache);
  return cache;
}

// ---------------------------------------------------------------- OS

std::string OsVersionFromRelease(std::string_view release) {
  // Parts that are not given stay 0: "6.8" becomes "6.8.0", and "6.5.0-35-generic" stops at the
  // dash as "6.5.0". Text that does not start with a digit gives an empty string.
  uint32_t parts[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (pos >= release.size() || !std::isdigit(static_cast<unsigned char>(release[pos]))) {
      if (i == 0) return {};
      break;
    }
    uint64_t v = 0;
    while (pos < release.size() && std::isdigit(static_cast<unsigned char>(release[pos]))) {
      // Capping after each digit keeps v within 32 bits, so the next multiplication by ten cannot
      // overflow however long the digit run is.
      v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(release[pos] - '0'), 0xFFFFFFFFull);
      ++pos;
    }
    parts[i] = static_cast<uint32_t>(v);
    if (pos < release.size() && release[pos] == '.') {
      ++pos;
    } else {
      break;
    }
  }
  // Only the low 16 bits of the third part are kept: 70000 would print as 4464.
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2] & 0xFFFF);
}

std::string GetOsVersion() {
  auto release = ReadTrimmed(GetProbeRoots().proc / "sys" / "kernel" / "osrelease");
  // uname is the fallback for an unreadable file only; a readable but blank one leads to an empty
  // version.
  if (!release) {
    utsname u{};
    if (uname(&u) != 0) return {};
    release = u.release;
  }
  return OsVersionFromRelease(*release);
}

std::string ArchitectureFromMachine(std::string_view m) {
  if (m == "x86_64" || m == "amd64") return "x64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return "x86";
  if (m == "aarch64" || m == "arm64") return "ARM64";
  // Has to follow the "arm64" test, which this prefix would also match. "armv7l" ends up here.
  if (m.substr(0, 3) == "arm") return "ARM";
  if (m == "ia64") return "IA64";
  return "Unknown";
}

std::string GetArchitecture() {
  utsname u{};
  if (uname(&u) != 0) return "Unknown";
  return ArchitectureFromMachine(u.machine);
}

std::string GetOsDescription() {
  std::string name;
  if (auto text = base::ReadWholeFile(GetProbeRoots().etc / "os-release")) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      // Matches only at the start of a line, and 12 below is the length of this prefix. The loop
      // does not stop at a match, so the last such line wins.
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      name = line.substr(12);
      // Strips one matching pair of quotes. The size check keeps a lone quote character from being
      // taken as both ends of a pair.
      if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
        name = name.substr(1, name.size() - 2);
    }
  }
  if (name.empty()) name = "Linux";
  const std::string arch = GetArchitecture();
  if (arch == "x64") name += " 64位";
  if (arch == "x86") name += " 32位";
  const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  std::string version = settings::ReadRegString(Hive::kLocalMachine, kCurrentVersion, "DisplayVersion", "");
  // ReleaseId is consulted only if DisplayVersion is missing or empty.
  if (version.empty()) version = settings::ReadRegString(Hive::kLocalMachine, kCurrentVersion, "ReleaseId", "");
  return name + " " + version;
}

// ---------------------------------------------------------------- board, security

std::string CleanBaseBoardVendor(std::string_view text) {
  // Line breaks and blanks go first, then the column header: "Manufacturer  \r\nAcme Inc." becomes
  // "AcmeInc.".
  std::string s;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != ' ') s.push_back(c);
  const std::string header = "Manufacturer";
  // Searches from the start after each erase, so a header formed by joining the text around a
  // removed one goes too. Each pass shortens the string, which ends the loop.
  for (size_t p; (p = s.find(header)) != std::string::npos;) s.erase(p, header.size());
  return s;
}

std::string GetBaseBoardVendor() {
  static const std::string value = CleanBaseBoardVendor(
      base::ReadWholeFile(GetProbeRoots().sys / "class" / "dmi" / "id" / "board_vendor").value_or(""));
  return value;
}

std::optional<std::string> WmiQueryString(std::string_view query, std::string_view property) {
  const ProbeRoots roots = GetProbeRoots();
  // Queries are not parsed: the class name only has to occur somewhere in the text, while the
  // property name must match in full. Other combinations give no value.
  if (ContainsIgnoreCase(query, "Win32_Processor") && platform::EqualsIgnoreCase(property, "Name")) {
    // Folds the two kinds of absence, unreadable file and missing key, into one.
    return CpuinfoValue(roots, {"model name"}).value_or(std::nullopt);
  }
  if (ContainsIgnoreCase(query, "Win32_BaseBoard") && platform::EqualsIgnoreCase(property, "Product"))
    return ReadTrimmed(roots.sys / "class" / "dmi" / "id" / "board_name");
  return std::nullopt;
}

// No security center on this system: nothing to list.
std::vector<std::string> ListAntivirusProducts() { return {}; }

uint32_t SecuritySoftwareTypeOf(const std::vector<std::string>& product_names) {
  // The codes are distinct powers of ten, so the sum shows one decimal digit per vendor. Two
  // products containing "360" and one containing "火绒" give 10 + 10000 = 10010.
  static const std::pair<const char*, uint32_t> kVendors[] = {
      {"Ostrelle", 1}, {"360", 10}, {"金山", 100}, {"瑞星", 1000}, {"火绒", 10000}};
  uint32_t sum = 0;
  std::vector<uint32_t> counted;
  for (const auto& product : product_names) {
    for (const auto& [name, code] : kVendors) {
      if (product.find(name) == std::string::npos) continue;
      // A vendor counts once however many of its products are listed; adding it twice would put a
      // 2 in its digit.
      if (code != 0 && std::find(counted.begin(), counted.end(), code) == counted.end()) {
        sum += code;
        counted.push_back(code);
      }
      // A product is credited to the first matching vendor in table order only.
      break;
    }
  }
  return sum;
}

void DetectSecuritySoftware() {
  const uint32_t type = SecuritySoftwareTypeOf(ListAntivirusProducts());
  // Written even when the sum is 0, so a finished detection can be told from one that has not run.
  settings::WriteRegQword(Hive::kLocalMachine, ProductKey(), kSecuritySoftwareTypeValue, type);
}

int32_t GetSecuritySoftwareType() {
  static std::atomic<int64_t> cache{-1};
  static std::once_flag detect_once;
  const int64_t cached = cache.load();
  // -1 marks an empty cache; once a stored value has been read, later registry changes go unseen
  // in this process.
  if (cached != -1) return static_cast<int32_t>(cached);
  if (IsStoreProcess()) {
    // The job is started once and not waited for. The read below may therefore still find nothing,
    // or a value from an earlier run.
    std::call_once(detect_once, [] {
      StartProbeJob("probe security software", [](const base::StopToken& stop) {
        if (!ProbeShouldStop(stop)) DetectSecuritySoftware();
      });
    });
  }
  auto stored = platform::reg::GetQword(Hive::kLocalMachine, ProductKey(), kSecuritySoftwareTypeValue);
  // This 0 is not cached, so a later call picks up the value once the job has stored it.
  if (!stored) return 0;
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(*stored));
  cache.store(low);
  return low;
}

// ---------------------------------------------------------------- power

std::optional<SystemPowerStatus> ReadSystemPowerStatus(const ProbeRoots& roots) {
  const fs::path dir = roots.sys / "class" / "power_supply";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::vector<fs::path> supplies;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) supplies.push_back(it->path());
  // Makes the choice of battery repeatable: the first usable one by path is reported, BAT0 before
  // BAT1.
  std::sort(supplies.begin(), supplies.end());

  // The fields follow the encoding of the Win32 SYSTEM_POWER_STATUS structure: 255 is unknown, and
  // the battery flag combines 1 high, 2 low, 4 critical, 8 charging and 128 no battery.
  SystemPowerStatus st;
  bool mains_seen = false, mains_online = false;
  std::optional<fs::path> battery;
  for (const auto& s : supplies) {
    const std::string type = ReadTrimmed(s / "type").value_or("");
    if (type == "Mains" || type == "USB") {
      mains_seen = true;
      if (ReadNumber(s / "online").value_or(0) == 1) mains_online = true;
    } else if (type == "Battery" && !battery) {
      // A battery without a "present" file counts as present. One that reports 0 is passed over,
      // leaving the choice open for a later one.
      if (ReadNumber(s / "present").value_or(1) == 1) battery = s;
    }
  }
  std::string status;
  if (battery) status = ReadTrimmed(*battery / "status").value_or("");
  if (mains_seen) {
    st.ac_line_status = mains_online ? 1 : 0;
  } else if (battery) {
    // With no mains entry the battery's status has to tell: "Discharging" means off mains, an
    // empty or "Unknown" status is unknown, and anything else implies external power.
    st.ac_line_status = status == "Discharging" ? 0 : (status.empty() || status == "Unknown" ? 255 : 1);
  } else {
    st.ac_line_status = 1;  // a machine with neither runs on mains
  }
  if (!battery) {
    st.battery_flag = 128;
    st.battery_life_percent = 255;
    return st;
  }
  auto capacity = ReadNumber(*battery / "capacity");
  auto energy_now = ReadNumber(*battery / "energy_now");
  auto energy_full = ReadNumber(*battery / "energy_full");
  auto power_now = ReadNumber(*battery / "power_now");
  // Some batteries report charge and current instead of energy and power. All three values are
  // swapped together because the divisions below work only if the units cancel.
  if (!energy_now) {
    energy_now = ReadNumber(*battery / "charge_now");
    energy_full = ReadNumber(*battery / "charge_full");
    power_now = ReadNumber(*battery / "current_now");
  }
  // Derived only when the kernel gives no percentage: 30000000 of 40000000 gives 75. The check on
  // the full value prevents a division by zero.
  if (!capacity && energy_now && energy_full && *energy_full > 0) capacity = *energy_now * 100 / *energy_full;
  if (capacity) {
    const int64_t pct = std::clamp<int64_t>(*capacity, 0, 100);
    st.battery_life_percent = static_cast<uint8_t>(pct);
    // Example values: 80 gives 1, 50 gives 0, 20 gives 2 and 3 gives 4. Both 33 and 66 fall in the
    // middle band, which has no flag.
    st.battery_flag = pct > 66 ? 1 : (pct < 5 ? 4 : (pct < 33 ? 2 : 0));
  } else {
    st.battery_flag = 255;
  }
  if (status == "Charging") st.battery_flag |= 8;
  // A zero or negative rate gives no usable estimate, so both life times then keep their defaults.
  if (power_now && *power_now > 0) {
    // Micro-units cancel and 3600 turns hours into seconds: 30000000 at a rate of 10000000 lasts
    // 10800 seconds.
    if (energy_now) st.battery_life_time = static_cast<uint32_t>(*energy_now * 3600 / *power_now);
    if (energy_full) st.battery_full_life_time = static_cast<uint32_t>(*energy_full * 3600 / *power_now);
  }
  if (ReadTrimmed(roots.sys / "firmware" / "acpi" / "platform_profile").value_or("") == "low-power")
    st.system_status_flag = 1;
  return st;
}

void FillPowerInfo(const std::optional<SystemPowerStatus>& status, PowerInfo& info) {
  // Without a status the machine is treated as plugged in and full. The other fields of info are
  // left untouched, so their values are the caller's.
  if (!status) {
    info.on_ac = true;
    info.battery_fraction = 1.0;
    info.remaining_seconds = 0;
    return;
  }
  const auto& s = *status;
  info.battery_fraction = s.battery_life_percent == 255 ? 1.0 : s.battery_life_percent / 100.0;
  info.battery_saver = s.system_status_flag != 0;
  info.ac_line_status = s.ac_line_status;
  info.has_battery = (s.battery_flag & 128) == 0;
  // Only an explicit 0 means battery power; the unknown value 255 counts as on mains.
  info.on_ac = s.ac_line_status != 0;
  // All bits set is the "unknown" life time and becomes -1.
  auto seconds = [](uint32_t v) { return v == 0xFFFFFFFFu ? -1.0 : static_cast<double>(v); };
  if (!info.on_ac) {
    info.remaining_seconds = seconds(s.battery_life_time);
  } else if (info.battery_fraction != 1.0) {
    // On mains but not full, the estimate is the run time of a full battery rather than of the
    // present charge. The exact comparison with 1.0 holds because 100 / 100.0 is exactly 1.
    info.remaining_seconds = seconds(s.battery_full_life_time);
  } else {
    info.remaining_seconds = 0;
  }
}

void GetPowerStatus(PowerInfo& info) { FillPowerInfo(ReadSystemPowerStatus(GetProbeRoots()), info); }

// ---------------------------------------------------------------- display

namespace {

// The X screen comes first, then the kernel's view for sessions without a display, then "0x0" when
// neither answers.
std::string ResolutionText(const std::optional<XDisplayFacts>& x) {
  if (x) return fmt::format("{}x{}", x->width, x->height);
  if (auto drm = DrmResolution(GetProbeRoots())) return *drm;
  return "0x0";
}

// The scale is relative to 96 dpi: 144 gives "1.50". Without a display the text is "0.00".
std::string DpiText(const std::optional<XDisplayFacts>& x) { return fmt::format("{:.2f}", x ? x->dpi / 96.0 : 0.0); }

std::string StoredDpi() {
  auto& store = settings::SettingsStore::Instance();
  return settings::ReadRegString(Hive::kCurrentUser, store.RegistryKey(1), "CurrentDpi", "");
}

std::string InchesText(const std::optional<XDisplayFacts>& x) {
  if (!x) return "-1";
  const double w = x->width_mm, h = x->height_mm;
  // The diagonal in millimetres over 25.4 per inch: 344 by 194 gives about 394.9 mm, hence "15.5".
  return fmt::format("{:.1f}", std::sqrt(w * w + h * h) / 25.4);
}

}  // namespace

std::string GetScreenResolution() { return ResolutionText(QueryXDisplay()); }

std::string GetDpiScale() {
  // A stored value wins over the measured one and spares the connection to the display.
  std::string stored = StoredDpi();
  if (!stored.empty()) return stored;
  return DpiText(QueryXDisplay());
}

std::string GetScreenInches() { return InchesText(QueryXDisplay()); }

ScreenTexts GetScreenTexts() {
  // One connection serves all three texts, so they describe the same moment, which three separate
  // getters would not ensure.
  const auto x = QueryXDisplay();
  std::string dpi = StoredDpi();
  return {dpi.empty() ? DpiText(x) : dpi, InchesText(x), ResolutionText(x)};
}

// ---------------------------------------------------------------- processes

namespace {

std::optional<uint64_t> ProcessTicks(const ProbeRoots& roots, int pid) {
  auto text = base::ReadWholeFile(roots.proc / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // Counting starts at 3 because the pid and the command name are already behind. Fields 14 and 15
  // are user and system time in clock ticks.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    try {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    } catch (...) {
      return std::nullopt;
    }
  }
  // The stream has failed only if the text ran out before field 15.
  if (!in) return std::nullopt;
  return utime + stime;
}

std::optional<uint64_t> SystemTicks(const ProbeRoots& roots) {
  auto text = base::ReadWholeFile(roots.proc / "stat");
  // The blank after "cpu" selects the line that totals all processors and rules out "cpu0" and the
  // like.
  if (!text || text->rfind("cpu ", 0) != 0) return std::nullopt;
  std::istringstream in(text->substr(4, text->find('\n') - 4));
  // The sum includes idle time, so usage is a share of the whole machine: one busy core out of
  // four shows as about 25 percent.
  uint64_t total = 0, v = 0;
  while (in >> v) total += v;
  return total;
}

// Measures a process's share of processor time between two samples taken more than 250 ms apart.
// The first sample only sets the base and returns -1, as does one taken too soon after the base.
class CpuSampler {
 public:
  explicit CpuSampler(int pid) : pid_(pid) {}
  double Sample() {
    // Works as a try-lock: only the caller that finds 0 goes on to touch the plain prev_ fields,
    // and others return the last result at once. Each way out has to undo its increment, or later
    // calls would stay locked out.
    if (busy_.fetch_add(1) != 0) {
      busy_.fetch_sub(1);
      return last_.load();
    }
    const ProbeRoots roots = GetProbeRoots();
    auto proc = ProcessTicks(roots, pid_);
    auto sys = SystemTicks(roots);
    const auto now = std::chrono::steady_clock::now();
    double value = -1;
    if (proc && sys) {
      if (have_prev_ && now - prev_time_ > std::chrono::milliseconds(250)) {
        const uint64_t dsys = *sys - prev_sys_;
        // With process ticks going from 100 to 150 and system ticks from 1000 to 1200, the result
        // is 100 * 50 / 200 = 25. A process count below the base, as when the pid now belongs to
        // another process, gives 0.
        if (dsys > 0 && *proc >= prev_proc_)
          value = 100.0 * static_cast<double>(*proc - prev_proc_) / static_cast<double>(dsys);
        else if (dsys > 0)
          value = 0;
      }
      // The base moves only once the window has passed. Moving it on each call would keep frequent
      // callers from ever reaching 250 ms.
      if (!have_prev_ || now - prev_time_ > std::chrono::milliseconds(250)) {
        prev_proc_ = *proc;
        prev_sys_ = *sys;
        prev_time_ = now;
        have_prev_ = true;
      }
    }
    last_.store(value);
    busy_.fetch_sub(1);
    return value;
  }

 private:
  int pid_;
  std::atomic<int> busy_{0};
  std::atomic<double> last_{-1};
  bool have_prev_ = false;
  uint64_t prev_proc_ = 0, prev_sys_ = 0;
  std::chrono::steady_clock::time_point prev_time_;
};

}  // namespace

double GetProcessCpuUsage(int pid) {
  if (pid <= 0) return -1;
  static std::mutex map_mutex;
  static std::map<int, std::shared_ptr<CpuSampler>> samplers;
  std::shared_ptr<CpuSampler> sampler;
  {
    // Covers only the lookup, so the sleeps below do not hold up callers asking about other
    // processes.
    std::lock_guard lock(map_mutex);
    auto& slot = samplers[pid];
    if (!slot) slot = std::make_shared<CpuSampler>(pid);
    sampler = slot;
  }
  // The first call for a pid has no base yet, so it blocks for at least one 250 ms pause; three
  // attempts limit the total sleep to 500 ms.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const double v = sampler->Sample();
    if (v != -1) return v;
  }
  return -1;
}

uint64_t PrivateMemoryKbFromMaps(std::string_view maps) {
  uint64_t total = 0;
  size_t pos = 0;
  while (pos < maps.size()) {
    size_t eol = maps.find('\n', pos);
    // The last line may lack a newline.
    if (eol == std::string_view::npos) eol = maps.size();
    std::istringstream in{std::string(maps.substr(pos, eol - pos))};
    pos = eol + 1;
    std::string range, perms, offset, dev, inode, path;
    if (!(in >> range >> perms >> offset >> dev >> inode)) continue;
    // The path is read as the rest of the line because it may hold blanks, and it is empty for
    // anonymous mappings.
    std::getline(in, path);
    path = Trim(path);
    auto dash = range.find('-');
    if (dash == std::string::npos || perms.size() < 4) continue;
    uint64_t start = 0, end = 0;
    try {
      start = std::stoull(range.substr(0, dash), nullptr, 16);
      end = std::stoull(range.substr(dash + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    // The fourth permission letter is 'p' for private and 's' for shared; shared mappings are not
    // charged to the process.
    if (end <= start || perms[3] != 'p') continue;
    const bool anonymous =
        path.empty() || path == "[heap]" || path.rfind("[stack", 0) == 0 || path.rfind("[anon", 0) == 0;
    // Other bracketed names, such as [vdso], are provided by the kernel and are not counted.
    const bool special = !anonymous && path.front() == '[';
    if (special) continue;
    // Reserved-only space (no access) is not committed.
    if (anonymous ? perms.substr(0, 3) == "---" : perms[1] != 'w') continue;
    // Address space is counted, whether or not the pages are resident: 00400000-00452000 adds
    // 0x52000 bytes, which is 328 KB.
    total += end - start;
  }
  return total / 1024;
}

uint64_t GetProcessPrivateMemoryKb(int pid) {
  auto maps = base::ReadWholeFile(GetProbeRoots().proc / std::to_string(pid) / "maps");
  // 0 also stands for a process that is gone or whose maps cannot be read.
  return maps ? PrivateMemoryKbFromMaps(*maps) : 0;
}

bool IsStoreProcess() { return ContainsIgnoreCase(platform::CurrentModulePath().filename().string(), "TavrinsStore"); }

int IsProcessRunning(std::string_view image_name) {
  auto found = platform::FindProcessesByImageName(image_name);
  // Returns the pid of the first match rather than a plain yes, with 0 for none.
  return found.empty() ? 0 : found.front().pid;
}

// ---------------------------------------------------------------- summaries

std::string PerformanceModeText(std::optional<uint64_t> mode) {
  if (!mode) return {};
  switch (*mode) {
    case 0: return "高";
    case 1: return "中";
    case 2: return "低";
    case 3: return "自定义";
    default: return {};
  }
}

std::string GetPerformanceModeText() {
  return PerformanceModeText(platform::reg::GetQword(Hive::kCurrentUser, kPerformanceModeKey, kPerformanceModeValue));
}

std::string MemorySummaryFromMeminfo(std::string_view meminfo) {
  std::optional<uint64_t> total_kb, avail_kb;
  std::istringstream in{std::string(meminfo)};
  std::string key;
  uint64_t value = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    if (!(l >> key >> value)) continue;
    if (key == "MemTotal:") total_kb = value;
    if (key == "MemAvailable:") avail_kb = value;
  }
  // Without a total there is no summary at all, while a missing available figure shows as 0.
  if (!total_kb || *total_kb == 0) return {};
  constexpr uint64_t kKbPerGb = 1024 * 1024;
  const uint64_t avail_gb = avail_kb.value_or(0) / kKbPerGb;
  // The total is rounded up because MemTotal leaves out memory the kernel reserves: 16284412 kB is
  // about 15.5 and shows as 16. The available amount is rounded down so as not to overstate it.
  const uint64_t total_gb = (*total_kb + kKbPerGb - 1) / kKbPerGb;
  return fmt::format("{}GB（可用）/ {}GB（总内存）", avail_gb, total_gb);
}

std::vector<std::pair<std::string, std::string>> BuildSystemSummary() {
  auto& store = settings::SettingsStore::Instance();
  std::string adapters;
  for (const auto& a : GetGraphicsAdapters()) {
    if (!adapters.empty()) adapters += "\n";
    adapters += a.description + "(" + a.driver_date + ")";
  }
  auto& detector = GraphicInfoDetector::Instance();
  return {
      {"操作系统", GetOsDescription()},
      {"CPU型号", WmiQueryString("SELECT * FROM Win32_Processor", "Name").value_or("")},
      {"主板", WmiQueryString("SELECT * FROM Win32_BaseBoard", "Product").value_or("")},
      {"内存", MemorySummaryFromMeminfo(base::ReadWholeFile(GetProbeRoots().proc / "meminfo").value_or(""))},
      {"显卡型号", adapters},
      {"OpenGL版本", detector.gl_version()},
      {"Kwzora版本", settings::ReadRegString(Hive::kLocalMachine, store.ProductKey(), "Version", "1.0.0.0")},
      {"Kwzora路径", platform::ToWindowsPath(store.InstalledDir(1))},
      {"性能配置", GetPerformanceModeText()},
  };
}

void WarmUpEnvironment(std::function<void()> fetch_identity) {
  static std::once_flag once;
  std::call_once(once, [&fetch_identity] {
    // Only the first call's function is used. It is moved into the job because the job may outlive
    // the caller's argument; the reference capture is fine since call_once runs its lambda before
    // returning.
    StartProbeJob("probe warm-up", [fetch = std::move(fetch_identity)](const base::StopToken& stop) {
      // Being asked to stop during this pause ends the job before it has done any work.
      if (ProbeSleep(stop, std::chrono::milliseconds(500))) return;
      if (fetch) fetch();
      if (!IsWindows7() && !ProbeShouldStop(stop)) {
        const int hyperv = GetHyperVState();
        if (hyperv != -1)
          settings::WriteRegQword(Hive::kLocalMachine, ProductKey(), kHyperVStateValue, static_cast<uint64_t>(hyperv));
        // Follows the rules of GetVtState, except that an unlisted vendor leaves this empty.
        // Nothing is written then, and a value already in the registry stays. QueryVtStateByDriver
        // writes the same value, so the later writer wins.
        std::optional<int> vt;
        if (hyperv == 1) {
          vt = 1;
        } else if (GetCpuVirtualizationSupport() != -1) {
          vt = (GetCpuVirtualizationSupport() == 1 && IsVirtFirmwareEnabled(GetProbeRoots())) ? 1 : 0;
        }
        if (vt) settings::WriteRegQword(Hive::kLocalMachine, ProductKey(), kVtStateValue, static_cast<uint64_t>(*vt));
      }
      if (!ProbeShouldStop(stop)) GraphicInfoDetector::Instance().FetchOpenglInfo();
    });
  });
}

bool StopBackgroundJobs(std::chrono::milliseconds timeout) {
  // One deadline is shared by all the waits below, so the timeout bounds the whole call and not
  // each job.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Has to precede the waits: jobs leave early only once they see the request.
  ProbesStop().RequestStop();
  bool done = true;
  // Wait stands before "&& done" so that each job is waited for even after another has missed the
  // deadline.
  for (const char* name : kProbeJobNames) done = base::JobRunner::Process().Wait(name, deadline) && done;
  auto left = [&deadline] {
    // Once the deadline has passed this gives zero rather than a negative wait.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  // Probes run by a caller's own thread (not as jobs) end here too.
  const bool probes_done = StopOpenglProbes(left());
  const bool disc_done = StopImageDiscProbe(left());
  // True only if everything ended in time. Each result was taken beforehand, so a failure in one
  // did not skip stopping the others.
  return done && probes_done && disc_done;
}

}  // namespace env_detect
