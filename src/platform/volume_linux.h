// The Linux volume source and its parsers, kept apart so tests can feed fixture texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volume.h"

namespace platform {

struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;  // octal escapes decoded
  std::string fs_type;
  std::string source;
  bool read_only = false;
};

// Lines of /proc/<pid>/mountinfo.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// The mount holding `path` (the last, longest matching mount point).
std::optional<MountEntry> MountFor(const std::vector<MountEntry>& mounts, const std::filesystem::path& path);
// Windows file-system name for a Linux type: native types "NTFS", vfat "FAT32", exfat "exFAT".
std::string WindowsFsName(std::string_view fs_type);
bool IsRemoteFs(std::string_view fs_type);

struct BlockFacts {
  std::string disk;  // whole-disk name, e.g. "sda", "nvme0n1"
  bool rotational = false;
  bool discard = false;  // queue/discard_max_bytes > 0
  bool usb = false;      // sysfs device path runs through a USB bus
  bool removable = false;
};

// Reads /sys/dev/block/<maj:min> below `sys_root` ("/sys"); absent when the device has no node.
std::optional<BlockFacts> ReadBlockFacts(const std::filesystem::path& sys_root, unsigned major, unsigned minor);
// Stable index of a whole disk among <sys_root>/block entries (sorted by name, virtual ones left out).
std::optional<uint32_t> DiskNumber(const std::filesystem::path& sys_root, const std::string& disk);
std::optional<std::string> DiskName(const std::filesystem::path& sys_root, uint32_t number);

class LinuxVolumeSource : public VolumeSource {
 public:
  LinuxVolumeSource(std::filesystem::path mountinfo = "/proc/self/mountinfo", std::filesystem::path sys_root = "/sys")
      : mountinfo_(std::move(mountinfo)), sys_root_(std::move(sys_root)) {}
  uint32_t LogicalDrives() override;
  std::optional<VolumeFacts> Volume(char letter) override;
  std::optional<VolumeFacts> VolumeOf(const std::filesystem::path& folder) override;
  std::optional<DiskFacts> Disk(uint32_t number) override;

 private:
  // Facts of the mount holding `real` (a canonical path).
  VolumeFacts FactsAt(const std::filesystem::path& real);
  std::filesystem::path mountinfo_;
  std::filesystem::path sys_root_;
};

}  // namespace platform
