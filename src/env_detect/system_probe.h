// Facts about the machine: processor, OS, virtualization, board, security software,
// display, power and per-process CPU and memory use. Slow answers are computed once
// per process; some are kept as REG_QWORD values under the product key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace env_detect {

namespace fs = std::filesystem;

// Where the kernel's views are read from; tests point these at fixture trees.
struct ProbeRoots {
  fs::path proc = "/proc";
  fs::path sys = "/sys";
  fs::path dev = "/dev";
  fs::path etc = "/etc";
};
ProbeRoots GetProbeRoots();
void SetProbeRoots(const ProbeRoots& roots);

// Registry value names (REG_QWORD, HKLM product key unless stated).
inline constexpr const char* kVtStateValue = "VtState";
inline constexpr const char* kHyperVStateValue = "HyperVState";
inline constexpr const char* kSecuritySoftwareTypeValue = "SecuritySoftwareType";
inline constexpr const char* kPerformanceModeKey = "SOFTWARE\\Orvenic\\Tavrins\\Settings\\Common";  // HKCU
inline constexpr const char* kPerformanceModeValue = "PerformanceMode";

// ---- commands ----

// Runs a command line (program searched on PATH, arguments split by the Windows rules,
// never through a shell) and returns everything it wrote to stdout and stderr.
// Empty when it cannot be started.
std::string RunCommandCapture(const std::string& command_line);

// ---- processor ----

// One CPUID call: {eax, ebx, ecx, edx} of (leaf, sub-leaf).
using CpuidFn = std::function<std::array<uint32_t, 4>(uint32_t leaf, uint32_t subleaf)>;
CpuidFn HostCpuid();

// -1 unknown vendor, else VMX (Intel) / SVM (AMD) support.
int ComputeCpuVirtualizationSupport(const CpuidFn& cpuid);
int GetCpuVirtualizationSupport();

// vendor_index: 0 unknown, 1 Intel, 2 AMD, 3 other. `brand` is set only when the
// brand string's first byte is not NUL.
void ComputeCpuInfo(const CpuidFn& cpuid, int& vendor_index, std::string& brand);
void GetCpuInfo(int& vendor_index, std::string& brand);

// AVX x1 + AVX2 x10 + AES x100 + MOVBE x1000, as decimal text.
std::string ComputeCpuInstructionFlags(const CpuidFn& cpuid);
std::string GetCpuInstructionFlags();

// ---- virtualization ----

// wmic's "HypervisorPresent" answer: "FALSE" anywhere gives 0, else "TRUE" gives 1, else -1.
int ParseWmicBoolean(std::string_view output);
// Hypervisor flag from /proc/cpuinfo, or CPUID when the file cannot be read.
int ComputeHyperVState(const ProbeRoots& roots, const CpuidFn& cpuid);
int GetHyperVState();
bool IsWindows7();
// Firmware lets the CPU virtualize: the kernel lists vmx/svm or offers /dev/kvm.
bool IsVirtFirmwareEnabled(const ProbeRoots& roots);
int GetVtState();

// The VT query driver. The Linux host cannot load it, so the default answers -1.
class VtDriver {
 public:
  virtual ~VtDriver() = default;
  // Installs and starts the driver from `driver_path`.
  virtual bool Start(const fs::path& driver_path) = 0;
  // Sends the query; absent when the device cannot be opened or the call fails.
  virtual std::optional<uint32_t> Query(uint32_t request) = 0;
  // Stops and removes the driver (also any left-over instance).
  virtual void Remove() = 0;
};
// Installs a driver interface (nullptr = the host's). Not owned.
void SetVtDriver(VtDriver* driver);
inline constexpr const char* kVtDriverFileName = "cpuinfo_signed.sys";
inline constexpr uint32_t kVtDriverRequest = 0x56540001;
int QueryVtStateByDriver();

// ---- OS ----

// "major.minor.build" from the kernel release ("6.1.0-18-amd64" -> "6.1.0"); empty if
// it has no leading number.
std::string OsVersionFromRelease(std::string_view release);
std::string GetOsVersion();
std::string GetOsDescription();
// "x86", "ARM", "IA64", "x64", "ARM64" or "Unknown" from a uname machine name.
std::string ArchitectureFromMachine(std::string_view machine);
std::string GetArchitecture();

// ---- board, WMI stand-ins, security software ----

// wmic's "Manufacturer" output with line breaks, blanks and the header removed.
std::string CleanBaseBoardVendor(std::string_view text);
std::string GetBaseBoardVendor();
// The answers of the two WMI queries the program asks: Win32_Processor.Name and
// Win32_BaseBoard.Product. Absent for any other query or when unknown.
std::optional<std::string> WmiQueryString(std::string_view query, std::string_view property);
std::vector<std::string> ListAntivirusProducts();
// Sum of vendor codes of the products (each code counted once).
uint32_t SecuritySoftwareTypeOf(const std::vector<std::string>& product_names);
void DetectSecuritySoftware();
int32_t GetSecuritySoftwareType();

// ---- power ----

// The Windows power status record, as the kernel's power supplies describe it.
struct SystemPowerStatus {
  uint8_t ac_line_status = 255;
  uint8_t battery_flag = 255;
  uint8_t battery_life_percent = 255;
  uint8_t system_status_flag = 0;
  uint32_t battery_life_time = 0xFFFFFFFF;
  uint32_t battery_full_life_time = 0xFFFFFFFF;
};
// Absent when the power-supply class cannot be read.
std::optional<SystemPowerStatus> ReadSystemPowerStatus(const ProbeRoots& roots);

struct PowerInfo {
  bool on_ac = true;
  bool battery_saver = false;
  double battery_fraction = 1.0;
  double remaining_seconds = 0.0;
  int32_t ac_line_status = 255;
  int32_t power_strategy = 0;
  bool has_battery = false;
};
void FillPowerInfo(const std::optional<SystemPowerStatus>& status, PowerInfo& info);
void GetPowerStatus(PowerInfo& info);

// ---- display ----

std::string GetScreenResolution();
std::string GetDpiScale();
std::string GetScreenInches();
// The three above from one display connection.
struct ScreenTexts {
  std::string dpi, inches, resolution;
};
ScreenTexts GetScreenTexts();

// ---- processes ----

// Percent of all CPU time used by the process, or -1.
double GetProcessCpuUsage(int pid);
// Private (anonymous or written file-backed) committed memory, in kB, from a maps text.
uint64_t PrivateMemoryKbFromMaps(std::string_view maps);
uint64_t GetProcessPrivateMemoryKb(int pid);
bool IsStoreProcess();
// Process id of the first process with this image name (case ignored), else 0.
int IsProcessRunning(std::string_view image_name);

// ---- summaries ----

std::string PerformanceModeText(std::optional<uint64_t> mode);
std::string GetPerformanceModeText();
// "{avail}GB（可用）/ {total}GB（总内存）" from /proc/meminfo; empty when unknown.
std::string MemorySummaryFromMeminfo(std::string_view meminfo);
std::vector<std::pair<std::string, std::string>> BuildSystemSummary();

// The job "probe warm-up" of the process's runner, started once when reporting starts: caches
// the identity (through `fetch_identity`), stores HyperVState and VtState, and runs the
// graphics fetch.
void WarmUpEnvironment(std::function<void()> fetch_identity = {});
// Stops the start-up probes for good (later ones are refused) and waits up to `timeout` for
// the running probe jobs and probes. False when one is still running. Any thread but a
// probe's own.
bool StopBackgroundJobs(std::chrono::milliseconds timeout);

}  // namespace env_detect
