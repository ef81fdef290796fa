// Answers about the local drives, over the platform's volume facts: bus, file system,
// writability, free space and which drives sit on solid-state disks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace env_detect {

// Drive letters are single characters; the tests accept only 'A'..'Z'.
bool IsUsbDrive(char16_t letter);
std::optional<std::string> GetFileSystemName(char16_t letter);
// Exactly "NTFS" or "ReFS", case ignored; false when the name is unknown.
bool IsNtfsOrRefs(char16_t letter);
// Creates, writes and deletes a probe file in the drive's root.
bool IsDriveWritable(char16_t letter);
// The same two checks for a chosen host folder: on its drive's volume, and on the host root
// (Z:) on the file system mounted at the folder. False when the folder is on no drive.
bool IsUsbFolder(const std::filesystem::path& folder);
bool IsNtfsOrRefsFolder(const std::filesystem::path& folder);

// The probe file IsDriveWritable creates in a root.
inline constexpr const char* kProbeFileName = "tavrins_temp.txt";

struct LargestFreeDrive {
  uint64_t free_bytes = 0;  // free to the caller
  char16_t letter = u'C';
};

// The fixed, NTFS/ReFS, non-USB, writable drive (C..Z) with the most free bytes;
// (0, 'C') when none qualifies. Later letters win ties.
LargestFreeDrive FindLargestFreeDrive();

// (drive letter, free gigabytes = free bytes >> 30)
using DriveChoice = std::optional<std::pair<char16_t, uint64_t>>;

// Fixed volumes grouped by physical disk number.
class DiskVolumeMap {
 public:
  DiskVolumeMap();

  std::unordered_map<uint32_t, std::vector<char16_t>> volumes;
  // Filled by SelectSolidStateDrive.
  std::vector<char16_t> solid_state_letters;
};

// Finds the solid-state disks of the map (records all their letters in the map) and
// returns the letter with the most free gigabytes among them. With requireUsable the
// chosen letter must not be USB and must be NTFS/ReFS.
DriveChoice SelectSolidStateDrive(DiskVolumeMap& map, bool requireUsable);

// Registry value (REG_QWORD, HKLM product key): 1 when the Image component's drive
// is a solid-state letter, else 0.
inline constexpr const char* kImageDiscTypeValue = "VDIImageDiscType";

// Computes and writes VDIImageDiscType (synchronously; GetImageDiscType runs it on a
// detached thread).
void DetectImageDiscType();

// The cached or stored VDIImageDiscType; starts DetectImageDiscType once per process.
// 0 when nothing is stored yet.
int32_t GetImageDiscType();

// Waits up to `timeout` for the background detection GetImageDiscType started, and keeps
// any later one from running. False when one is still running.
bool StopImageDiscProbe(std::chrono::milliseconds timeout);

}  // namespace env_detect
