// Machine identifier (16 bytes from the MAC, the first disk and the processor brand, kept
// stable by a profile file, computed once across concurrent processes) and the zorel identity.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace KVMacID {

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string firmware;
};

struct MachineSources {
  std::array<uint8_t, 6> mac{};
  std::optional<DiskIdentity> disk;
  std::string cpu_brand;  // empty when the processor gives none
};

// The fixed address used when no adapter gives one.
inline constexpr std::array<uint8_t, 6> kFallbackMac{0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};

// Linux sources. `net_root` is /sys/class/net, `block_root` /sys/block (tests pass fixtures).
std::array<uint8_t, 6> ReadMacAddress(const std::filesystem::path& net_root = "/sys/class/net");
std::optional<DiskIdentity> ReadFirstDisk(const std::filesystem::path& block_root = "/sys/block");
std::string ReadCpuBrand();
MachineSources ReadMachineSources();

class CSeqIDGenerator {
 public:
  // Computes the identifier from `sources`, checking and rewriting the profile file
  // (empty path = no profile).
  static std::array<uint8_t, 16> Compute(const MachineSources& sources, const std::filesystem::path& profile);
  // <roaming>\Orvenic\skelda\GlobalMgr.db, folders created; empty when they cannot be.
  static std::filesystem::path DefaultProfilePath();
};

// The shared-block protocol: the first process computes, the others wait and reuse.
std::array<uint8_t, 16> MachineIdentifier();
// Name of the POSIX shared memory block of this prefix and executable.
std::string SharedBlockName();
std::string SharedBlockNameFor(const std::filesystem::path& prefix, const std::filesystem::path& exe);

// "svid" under the product key's "Env" sub-key, in HKLM then HKCU.
void WriteSvid(const std::string& device_id);

// zorel identity: cached `Z36` first, else the library beside the executable.
std::string GetZorelIdentity(const std::string& app_key);
// Same with an explicit library directory (empty = the executable's directory).
std::string GetZorelIdentityFrom(const std::filesystem::path& dir, const std::string& app_key);
std::string ReadCachedZorelIdentity();

}  // namespace KVMacID
