// Volume and disk facts behind an interface: the Linux source reads statvfs,
// /proc/self/mountinfo and /sys; tests install their own source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// GetDriveType values.
enum class DriveType : uint32_t {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdRom = 5,
  kRamDisk = 6,
};

struct VolumeFacts {
  DriveType type = DriveType::kUnknown;
  std::optional<std::string> fs_name;  // "NTFS", "FAT32", "exFAT", ...; absent = query failed
  bool read_only = false;              // root read-only
  std::optional<uint64_t> free_bytes;  // free to the caller; absent = query failed
  std::optional<uint64_t> total_bytes;
  bool usb = false;                       // storage bus is USB
  std::optional<uint32_t> physical_disk;  // device number; absent = cannot be opened
  // The drive is the whole host ("/", drive Z:), not a disk of its own: its facts are those of
  // the root file system, and no automatic choice of a drive may pick it.
  bool host_root = false;
};

struct DiskFacts {
  // Each absent when the query fails (the disk probe counts that as passing).
  std::optional<bool> trim_enabled;
  std::optional<bool> seek_penalty;
  std::optional<uint16_t> rotation_rate;  // ATA word 217
};

class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  // Bit mask, bit 0 = A.
  virtual uint32_t LogicalDrives() = 0;
  // Absent when the drive does not exist.
  virtual std::optional<VolumeFacts> Volume(char letter) = 0;
  // Absent when the physical disk cannot be opened.
  virtual std::optional<DiskFacts> Disk(uint32_t number) = 0;
  // Facts of the volume holding a host folder: its drive's; on the host root (Z:) those of the
  // file system mounted there, since a USB stick under /media is not "/". Absent when the
  // folder is on no drive.
  virtual std::optional<VolumeFacts> VolumeOf(const std::filesystem::path& folder);
  // Creates, writes and deletes a probe file named `file_name` in the drive's root.
  virtual bool WriteProbe(char letter, const std::string& file_name);
};

// The source in force: the Linux one unless a test installed its own.
VolumeSource& Volumes();
// Installs a source (nullptr restores the Linux one). Not owned.
void SetVolumeSource(VolumeSource* source);

}  // namespace platform
