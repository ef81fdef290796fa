/*
 * Checks which drives ComputeDefaultPaths picks for the install and data folders. The fixture
 * links drive letters into a temporary prefix and installs a fake volume source; a test fills in
 * volumes by letter and disks by number, then calls Computed and compares the result. The install
 * goes to a solid-state drive with more than 20 GiB free, otherwise to the data drive; the data
 * goes to the usable drive with the most room, and C is the last resort. Since the source is
 * global, the volumes must be set before Computed runs.
 */
#include <gtest/gtest.h>

#include <map>
#include <system_error>

#include "installer/config/global_config.h"
#include "platform/prefix.h"
#include "platform/volume.h"
#include "support/fake_volumes.h"
#include "support/temp_prefix.h"

using namespace installer;

namespace {

namespace fs = std::filesystem;
using platform::DiskFacts;
using platform::DriveType;
using platform::VolumeFacts;

constexpr uint64_t kGiB = 1ull << 30;

using testsupport::FakeVolumes;

// `disk` is the key into fake_.disks, so two letters with the same number share one physical disk.
// The total is twice the free space plus 1 GiB, which keeps it above the free space even when that
// is 0.
VolumeFacts Fixed(const char* fs_name, uint64_t free_gib, uint32_t disk, bool usb = false) {
  VolumeFacts v;
  v.type = DriveType::kFixed;
  v.fs_name = fs_name;
  v.free_bytes = free_gib * kGiB;
  v.total_bytes = 2 * free_gib * kGiB + kGiB;
  v.usb = usb;
  v.physical_disk = disk;
  return v;
}

const DiskFacts kSsd{true, false, 1};
const DiskFacts kHdd{true, true, 7200};

class DefaultPaths : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    // Drive letters the paths land on must exist in the prefix.
    for (char letter : std::string("DEFG")) {
      fs::path target = prefix_.path() / (std::string("disk_") + letter);
      fs::create_directories(target);
      fs::create_directories(prefix_.path() / "dosdevices");
      // The links have lower-case names: adding 32 turns 'D' (68) into 'd' (100), which gives
      // "d:".
      fs::create_symlink(target, prefix_.path() / "dosdevices" / (std::string(1, char(letter + 32)) + ":"));
    }
    platform::SetVolumeSource(&fake_);
  }
  // The source is a pointer to a member of this fixture, so it must be withdrawn before the
  // fixture is destroyed.
  void TearDown() override { platform::SetVolumeSource(nullptr); }

  // Works on a fresh object, not the shared one, so that no path or drive is carried over between
  // computations.
  GlobalConfig Computed() {
    GlobalConfig config;
    config.ComputeDefaultPaths();
    return config;
  }
  static fs::path InstallDirOn(char letter) {
    return platform::FromWindowsPath(std::string(1, letter) + ":\\Program Files\\Orvenic\\Tavrins");
  }
  static fs::path DataDirOn(char letter) {
    return platform::FromWindowsPath(std::string(1, letter) + ":\\TavrinsData");
  }

  FakeVolumes fake_;
};

TEST_F(DefaultPaths, RoomySsdTakesTheInstallDataGoesToLargestDrive) {
  fake_.volumes['C'] = Fixed("NTFS", 50, 0);
  fake_.volumes['D'] = Fixed("NTFS", 500, 1);
  fake_.disks[0] = kSsd;
  fake_.disks[1] = kHdd;
  GlobalConfig config = Computed();
  EXPECT_EQ(config.ssd_drive, u'C');
  EXPECT_EQ(config.eligible_drives, std::vector<char16_t>{u'C'});
  EXPECT_EQ(config.install_dir, InstallDirOn('C'));
  EXPECT_EQ(config.data_dir, DataDirOn('D'));
  EXPECT_EQ(config.download_directory, DataDirOn('D') / "Component");
  // The same folder spelled without FromWindowsPath, so that a wrong translation cannot hide by
  // being on both sides of the comparison.
  EXPECT_EQ(config.install_dir, platform::DriveRoot('C') / "Program Files" / "Orvenic" / "Tavrins");
}

// The limit is exclusive: exactly 20 GiB is still too little. C stays in the eligible list all the
// same, and ssd_drive is 0 for "none".
TEST_F(DefaultPaths, SsdWithTwentyGibOrLessFallsBackToTheDataDrive) {
  for (uint64_t free_gib : {15ull, 20ull}) {
    fake_.volumes.clear();
    fake_.volumes['C'] = Fixed("NTFS", free_gib, 0);
    fake_.volumes['D'] = Fixed("NTFS", 300, 1);
    fake_.disks[0] = kSsd;
    fake_.disks[1] = kHdd;
    GlobalConfig config = Computed();
    EXPECT_EQ(config.ssd_drive, 0) << free_gib;
    EXPECT_EQ(config.eligible_drives, std::vector<char16_t>{u'C'});
    EXPECT_EQ(config.install_dir, InstallDirOn('D')) << free_gib;
    EXPECT_EQ(config.data_dir, DataDirOn('D'));
  }
}

TEST_F(DefaultPaths, EligibleDrivesSkipUsbAndForeignFileSystems) {
  fake_.volumes['C'] = Fixed("NTFS", 40, 0);
  fake_.volumes['D'] = Fixed("FAT32", 900, 0);  // same solid-state disk, wrong file system
  fake_.volumes['E'] = Fixed("refs", 30, 0);
  fake_.volumes['F'] = Fixed("NTFS", 800, 2, /*usb=*/true);
  fake_.disks[0] = kSsd;
  fake_.disks[2] = kSsd;
  GlobalConfig config = Computed();
  EXPECT_EQ(config.eligible_drives, (std::vector<char16_t>{u'C', u'E'}));
  // Disk 0's roomiest letter is D (FAT32): unusable. Disk 2's F is USB: unusable.
  EXPECT_EQ(config.ssd_drive, 0);
  // With D and F ruled out, C's 40 GiB beat E's 30. C serves here as the data drive, not as the
  // solid-state choice. The lower-case "refs" of E shows that the case of the name does not
  // matter.
  EXPECT_EQ(config.install_dir, InstallDirOn('C'));
  EXPECT_EQ(config.data_dir, DataDirOn('C'));
}

// Each drive fails for one reason: D by its file system, E as read-only, G because it cannot be
// written to. C is the answer although no such volume is listed.
TEST_F(DefaultPaths, NothingQualifiesMeansDriveC) {
  fake_.volumes['D'] = Fixed("exFAT", 100, 1);
  fake_.volumes['E'] = Fixed("NTFS", 100, 1);
  fake_.volumes['E'].read_only = true;
  fake_.volumes['G'] = Fixed("NTFS", 100, 1);
  fake_.writable['G'] = false;
  fake_.disks[1] = kHdd;
  GlobalConfig config = Computed();
  EXPECT_EQ(config.ssd_drive, 0);
  EXPECT_TRUE(config.eligible_drives.empty());
  EXPECT_EQ(config.install_dir, InstallDirOn('C'));
  EXPECT_EQ(config.data_dir, DataDirOn('C'));
}

TEST_F(DefaultPaths, EqualFreeSpaceLaterLetterWins) {
  fake_.volumes['D'] = Fixed("NTFS", 100, 1);
  fake_.volumes['E'] = Fixed("NTFS", 100, 2);
  fake_.disks[1] = kHdd;
  fake_.disks[2] = kHdd;
  GlobalConfig config = Computed();
  EXPECT_EQ(config.data_dir, DataDirOn('E'));
  EXPECT_EQ(config.install_dir, InstallDirOn('E'));
}

// Z: is the whole host ("/"): it shares a disk with other drives and is never the drive chosen,
// however much room it has, while a folder on it still counts as on its solid-state disk.
TEST_F(DefaultPaths, TheHostRootIsNeverChosen) {
  struct Case {
    const char* name;
    std::map<char, VolumeFacts> volumes;
    std::map<uint32_t, DiskFacts> disks;
    char16_t ssd;
    std::vector<char16_t> eligible;
    char install, data;
  };
  auto root = [](uint64_t free_gib, uint32_t disk) {
    VolumeFacts v = Fixed("NTFS", free_gib, disk);
    v.host_root = true;
    return v;
  };
  // In the first case Z has more room than C on the same disk, yet C is still picked: the root
  // must be left out before the roomiest letter of a disk is sought, or it would block C as the
  // FAT32 drive does above. In the second, D's 60 GiB beat C's 50 for the data. In the third, C
  // gets both folders with only 10 GiB.
  const Case cases[] = {
      {"roomier root on the SSD of C",
       {{'C', Fixed("NTFS", 50, 0)}, {'Z', root(900, 0)}},
       {{0, kSsd}},
       u'C',
       {u'C', u'Z'},
       'C',
       'C'},
      {"roomier root on a hard disk of its own",
       {{'C', Fixed("NTFS", 50, 0)}, {'D', Fixed("NTFS", 60, 1)}, {'Z', root(900, 2)}},
       {{0, kSsd}, {1, kHdd}, {2, kHdd}},
       u'C',
       {u'C'},
       'C',
       'D'},
      {"root alone on an SSD",
       {{'C', Fixed("NTFS", 10, 1)}, {'Z', root(900, 0)}},
       {{0, kSsd}, {1, kHdd}},
       0,
       {u'Z'},
       'C',
       'C'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.volumes = c.volumes;
    fake_.disks = c.disks;
    GlobalConfig config = Computed();
    EXPECT_EQ(config.ssd_drive, c.ssd);
    EXPECT_EQ(config.eligible_drives, c.eligible);
    EXPECT_EQ(config.install_dir, InstallDirOn(c.install));
    EXPECT_EQ(config.data_dir, DataDirOn(c.data));
  }
}

}  // namespace
