/*
 * Answers questions about drives from the facts Volumes() reports, and ranks drives by free space.
 * The letter tests go through FactsOf, while the folder tests look up the volume that holds the
 * path. For the image disc type, DiskVolumeMap groups letters by physical disk,
 * SelectSolidStateDrive adds the solid-state letters to the map, and DetectImageDiscType writes
 * the verdict to the registry, where GetImageDiscType reads it. That detection runs in the
 * background behind disc_probe_gate, which StopImageDiscProbe uses to wait for it.
 */
#include "env_detect/disk_probe.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "env_detect/probe_gate.h"
#include "logger/logger.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/volume.h"
#include "settings/settings_store.h"

namespace env_detect {

namespace {

using platform::DriveType;
using platform::Volumes;

bool IsDriveLetter(char16_t letter) { return letter >= u'A' && letter <= u'Z'; }

// The range check must precede the narrowing cast: without it U+0141 would shrink to 0x41 and be
// answered as drive A. Lower-case letters are refused too.
std::optional<platform::VolumeFacts> FactsOf(char16_t letter) {
  if (!IsDriveLetter(letter)) return std::nullopt;
  return Volumes().Volume(static_cast<char>(letter));
}

constexpr int kImageComponentType = 3;

}  // namespace

bool IsUsbDrive(char16_t letter) {
  auto facts = FactsOf(letter);
  // Unknown facts also give false, so false alone does not prove that the drive is on another bus.
  return facts && facts->usb;
}

std::optional<std::string> GetFileSystemName(char16_t letter) {
  auto facts = FactsOf(letter);
  if (!facts) return std::nullopt;
  return facts->fs_name;
}

namespace {

bool NtfsOrRefsName(const std::optional<std::string>& name) {
  if (!name || name->size() != 4) return false;
  return platform::EqualsIgnoreCase(*name, "NTFS") || platform::EqualsIgnoreCase(*name, "ReFS");
}

}  // namespace

bool IsNtfsOrRefs(char16_t letter) { return NtfsOrRefsName(GetFileSystemName(letter)); }

bool IsUsbFolder(const std::filesystem::path& folder) {
  auto facts = Volumes().VolumeOf(folder);
  return facts && facts->usb;
}

bool IsNtfsOrRefsFolder(const std::filesystem::path& folder) {
  auto facts = Volumes().VolumeOf(folder);
  return facts && NtfsOrRefsName(facts->fs_name);
}

bool IsDriveWritable(char16_t letter) {
  auto facts = FactsOf(letter);
  if (!facts || facts->read_only) return false;
  return Volumes().WriteProbe(static_cast<char>(letter), kProbeFileName);
}

LargestFreeDrive FindLargestFreeDrive() {
  LargestFreeDrive best;
  bool found = false;
  const uint32_t mask = Volumes().LogicalDrives();
  // Bits 0 and 1, drives A and B, are skipped; bit 2 gives 'C' and bit 25 gives 'Z'.
  for (int bit = 2; bit <= 25; ++bit) {
    if (!(mask & (1u << bit))) continue;
    const char16_t letter = static_cast<char16_t>(u'A' + bit);
    // One look at the volume answers the type, file system, bus and read-only tests
    // (IsNtfsOrRefs, IsUsbDrive, IsDriveWritable would each look again).
    auto facts = FactsOf(letter);
    if (!facts || facts->type != DriveType::kFixed || facts->host_root) continue;
    if (!NtfsOrRefsName(facts->fs_name) || facts->usb || facts->read_only) continue;
    // The probe touches the disk, so it runs only for a drive that has passed the tests on the
    // facts already fetched.
    if (!Volumes().WriteProbe(static_cast<char>(letter), kProbeFileName)) continue;
    if (!facts->free_bytes) continue;
    // Letters come in ascending order, so when D and F have equal free bytes, >= lets F replace D.
    if (!found || *facts->free_bytes >= best.free_bytes) {
      best = {*facts->free_bytes, letter};
      found = true;
    }
  }
  return found ? best : LargestFreeDrive{};
}

DiskVolumeMap::DiskVolumeMap() {
  const uint32_t mask = Volumes().LogicalDrives();
  for (int bit = 0; bit < 26; ++bit) {
    if (!(mask & (1u << bit))) continue;
    const char16_t letter = static_cast<char16_t>(u'A' + bit);
    auto facts = FactsOf(letter);
    // A volume with no known disk number cannot be grouped and is left out. The host root is not
    // filtered here; SelectSolidStateDrive deals with it.
    if (!facts || facts->type != DriveType::kFixed || !facts->physical_disk) continue;
    volumes[*facts->physical_disk].push_back(letter);
  }
}

DriveChoice SelectSolidStateDrive(DiskVolumeMap& map, bool requireUsable) {
  DriveChoice best;
  uint64_t best_gb = 0;
  for (const auto& [number, letters] : map.volumes) {
    auto disk = Volumes().Disk(number);
    if (!disk) continue;
    // A query that cannot be answered does not speak against the disk.
    if (disk->trim_enabled.has_value() && !*disk->trim_enabled) continue;
    if (disk->seek_penalty.has_value() && *disk->seek_penalty) continue;
    if (disk->rotation_rate.has_value() && *disk->rotation_rate >= 2) continue;

    // Recorded before the free-space and usability tests, so the list is filled even when no drive
    // is chosen. Letters are appended without clearing, so a second call on the same map would
    // list them twice.
    map.solid_state_letters.insert(map.solid_state_letters.end(), letters.begin(), letters.end());

    char16_t disk_letter = 0;
    uint64_t disk_gb = 0;
    for (char16_t letter : letters) {
      auto facts = FactsOf(letter);
      // The host root counts as on its disk (a folder there is on a solid-state disk) but is
      // never the drive chosen: it is the whole host, not a disk of its own.
      if (facts && facts->host_root) continue;
      // The shift drops fractions: 1.9 GiB free counts as 1, and less than 1 GiB counts as 0,
      // which can never win.
      const uint64_t gb = (facts && facts->free_bytes) ? (*facts->free_bytes >> 30) : 0;
      if (gb > disk_gb) {
        disk_gb = gb;
        disk_letter = letter;
      }
    }
    if (disk_letter == 0 || disk_gb <= best_gb) continue;
    if (requireUsable && (IsUsbDrive(disk_letter) || !IsNtfsOrRefs(disk_letter))) continue;
    // Raised only after the usability test, so a refused disk does not set the bar for the disks
    // after it.
    best_gb = disk_gb;
    best = std::make_pair(disk_letter, disk_gb);
  }
  return best;
}

void DetectImageDiscType() {
  auto& store = settings::SettingsStore::Instance();
  DiskVolumeMap map;
  // Called for the letters it records in the map; the drive it returns is not needed.
  SelectSolidStateDrive(map, false);
  uint64_t type = 0;
  if (!map.solid_state_letters.empty()) {
    auto drive = platform::DriveOf(store.ProgramDir(kImageComponentType));
    if (drive) {
      // The map holds capitals, so a lower-case letter is converted first: 'd' (100) - 32 = 68,
      // 'D'.
      const char16_t image_letter = static_cast<char16_t>(*drive >= 'a' && *drive <= 'z' ? *drive - 32 : *drive);
      for (char16_t letter : map.solid_state_letters) {
        if (letter == image_letter) type = 1;
      }
    }
  }
  TLOG("image disc type {}", type);
  settings::WriteRegQword(platform::reg::Hive::kLocalMachine, store.ProductKey(), kImageDiscTypeValue, type);
}

namespace {

// The background detection writes to the product key, which a failed install's clean-up
// removes after stopping the probes.
ProbeGate disc_probe_gate;

// DetectImageDiscType takes no stop token, so a stop request is noticed only before it begins.
void DetectInBackground(const base::StopToken& stop) {
  if (!ProbeShouldStop(stop)) disc_probe_gate.Run(DetectImageDiscType);
}

}  // namespace

bool StopImageDiscProbe(std::chrono::milliseconds timeout) { return disc_probe_gate.Stop(timeout); }

int32_t GetImageDiscType() {
  static std::atomic<int64_t> cache{-1};
  static std::once_flag detect_once;
  const int64_t cached = cache.load();
  if (cached != -1) return static_cast<int32_t>(cached);
  std::call_once(detect_once, [] {
    // Caught inside the call_once body, so the flag is set even when the thread cannot start and
    // later calls do not try again.
    try {
      StartProbeJob("probe disc type", DetectInBackground);
    } catch (const std::system_error& e) {
      TLOG("cannot start the disc type probe: {}", e.what());
    }
  });
  auto stored = platform::reg::GetQword(platform::reg::Hive::kLocalMachine,
                                        settings::SettingsStore::Instance().ProductKey(), kImageDiscTypeValue);
  // The missing value is not cached, so later calls look again and find what the background job
  // has written by then. A value that is found stays cached for the rest of the process.
  if (!stored) return 0;
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(*stored));
  cache.store(low);
  return low;
}

}  // namespace env_detect
