/*
 * Swaps the platform's volume source for a table of made-up drives and checks what the disk probes
 * conclude from it, from the file system of one letter up to the choice of a solid-state drive and
 * the disc type kept in the registry. The fixture installs the table before a test and withdraws
 * it afterwards. Each drive added through the fixture also gets a real folder inside the test's
 * prefix, because the write probe creates real files. Tests whose rows use different sets of
 * drives empty the table before each row, so no drive leaks into the next.
 */
#include "env_detect/disk_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/volume.h"
#include "support/fake_volumes.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using platform::DiskFacts;
using platform::DriveType;
using platform::VolumeFacts;
using namespace env_detect;

// Binary gigabytes, 2^30 bytes.
constexpr uint64_t kGb = 1ull << 30;
// The disc type tests put InstallPath under this key, and the detection stores its answer beside
// it.
const char* kProductKey = "SOFTWARE\\Orvenic\\Tavrins";

// Volume facts from the test; probe files are really written into per-drive folders of
// the test's prefix, through the platform's own WriteProbe.
struct FakeVolumes : testsupport::FakeVolumes {
  FakeVolumes() { real_write_probe = true; }
  std::optional<VolumeFacts> Volume(char letter) override {
    // Counted before the lookup, so asking for a letter with no drive leaves an entry as well.
    ++looks[letter];
    return testsupport::FakeVolumes::Volume(letter);
  }
  // Volume() calls by letter: each one reads the mount table and sysfs on Linux.
  std::map<char, int> looks;
};

// A fixed drive that passes every test unless the caller spoils one fact. Without `disk` the
// volume has no known physical disk and cannot be grouped with others.
VolumeFacts Fixed(uint64_t free_bytes, const char* fs_name = "NTFS", std::optional<uint32_t> disk = std::nullopt) {
  VolumeFacts v;
  v.type = DriveType::kFixed;
  v.fs_name = fs_name;
  v.free_bytes = free_bytes;
  v.total_bytes = free_bytes * 2;
  v.physical_disk = disk;
  return v;
}

class DiskProbeTest : public testsupport::PrefixTest {
 protected:
  // The platform gets a pointer to a member of the fixture, so TearDown has to withdraw it before
  // the member is destroyed.
  void SetUp() override { platform::SetVolumeSource(&fake_); }
  void TearDown() override { platform::SetVolumeSource(nullptr); }

  // Adds a drive with a real root folder (C is the prefix's drive_c).
  void AddDrive(char letter, const VolumeFacts& facts) {
    // Adding a letter again replaces its facts, which lets table rows reuse the same drives.
    fake_.volumes[letter] = facts;
    if (letter == 'C') {
      fs::create_directories(platform::Prefix() / "drive_c");
      return;
    }
    const fs::path host = roots_.path() / std::string(1, letter);
    fs::create_directories(host);
    fs::create_directories(platform::Prefix() / "dosdevices");
    // Adding 32 turns an ASCII capital into its small letter: 'D' (68) becomes 'd' (100) and the
    // link is named "d:". This holds for 'A' to 'Z' only.
    const fs::path link = platform::Prefix() / "dosdevices" / (std::string(1, static_cast<char>(letter + 32)) + ":");
    // A link left by an earlier row would make the creation below throw. Removing one that is not
    // there is no error.
    fs::remove(link);
    fs::create_directory_symlink(host, link);
  }

  FakeVolumes fake_;
  testsupport::TempDir roots_;
};

// The volume is on C in every row; `letter` is only what the function is asked about. Case is
// ignored in the file system name, but a trailing blank or a missing character is not. The last
// row uses the Cyrillic letter that looks like a Latin C.
TEST_F(DiskProbeTest, FileSystemTestsAcceptOnlyNtfsOrRefsOnUpperCaseLetters) {
  struct Case {
    std::optional<std::string> fs_name;
    char16_t letter;
    bool expected;
  } cases[] = {
      {"NTFS", u'C', true},
      {"ntfs", u'C', true},
      {"ReFS", u'C', true},
      {"REFS", u'C', true},
      {"FAT32", u'C', false},
      {"exFAT", u'C', false},
      {"NTFS ", u'C', false},
      {"NTF", u'C', false},
      {std::nullopt, u'C', false},
      // Only 'A'..'Z' name a drive, even when the volume is NTFS.
      {"NTFS", u'c', false},
      {"NTFS", u'1', false},
      {"NTFS", u'\u0421', false},
  };
  for (const auto& c : cases) {
    VolumeFacts facts = Fixed(10 * kGb);
    // Set directly because Fixed() takes a plain string and cannot express a volume with no name.
    facts.fs_name = c.fs_name;
    AddDrive('C', facts);
    EXPECT_EQ(IsNtfsOrRefs(c.letter), c.expected) << c.fs_name.value_or("<none>") << " letter " << int(c.letter);
  }
  // A letter without a drive gives no name at all, not an empty one.
  EXPECT_EQ(GetFileSystemName(u'Q'), std::nullopt);
}

TEST_F(DiskProbeTest, UsbBusIsReportedOnlyForExistingUpperCaseDrives) {
  VolumeFacts usb = Fixed(kGb);
  usb.usb = true;
  AddDrive('E', usb);
  AddDrive('D', Fixed(kGb));
  EXPECT_TRUE(IsUsbDrive(u'E'));
  // Drive E is on USB, so the small letter alone makes this false. F below fails because no such
  // drive was added.
  EXPECT_FALSE(IsUsbDrive(u'e'));
  EXPECT_FALSE(IsUsbDrive(u'D'));
  EXPECT_FALSE(IsUsbDrive(u'F'));
}

TEST_F(DiskProbeTest, WritableProbeWritesIntoTheRootAndCleansUp) {
  AddDrive('D', Fixed(kGb));
  VolumeFacts ro = Fixed(kGb);
  ro.read_only = true;
  AddDrive('E', ro);
  // Entered in the table directly, since AddDrive would create the folder.
  fake_.volumes['F'] = Fixed(kGb);  // a volume whose root folder is missing

  EXPECT_TRUE(IsDriveWritable(u'D'));
  // The probe file must be gone again after a successful write.
  EXPECT_FALSE(fs::exists(roots_.path() / "D" / kProbeFileName));
  // E does have a real folder, so the refusal comes from its read-only fact.
  EXPECT_FALSE(IsDriveWritable(u'E'));
  EXPECT_FALSE(IsDriveWritable(u'F'));
  EXPECT_FALSE(IsDriveWritable(u'd'));
}

// The spoiled drives have 900 GB against the 10 GB of C, so accepting one by mistake changes both
// size and letter. When nothing qualifies the answer is 0 bytes and still letter C. Equal sizes go
// to the last letter, and there is no minimum: a Z with 5 bytes wins when it is alone.
TEST_F(DiskProbeTest, LargestFreeDriveTakesOnlyEligibleDrives) {
  struct Case {
    const char* name;
    std::map<char, VolumeFacts> drives;
    uint64_t bytes;
    char16_t letter;
  };
  VolumeFacts usb = Fixed(900 * kGb);
  usb.usb = true;
  VolumeFacts ro = Fixed(900 * kGb);
  ro.read_only = true;
  VolumeFacts removable = Fixed(900 * kGb);
  removable.type = DriveType::kRemovable;
  VolumeFacts remote = Fixed(900 * kGb);
  remote.type = DriveType::kRemote;
  VolumeFacts no_space = Fixed(900 * kGb);
  // Only the free space is unknown. The total stays at 1800 GB, so it must not be used in its
  // place.
  no_space.free_bytes.reset();
  VolumeFacts host_root = Fixed(900 * kGb);
  host_root.host_root = true;
  const Case cases[] = {
      {"only C", {{'C', Fixed(42 * kGb)}}, 42 * kGb, u'C'},
      {"nothing qualifies", {{'C', Fixed(42 * kGb, "FAT32")}}, 0, u'C'},
      {"no drives", {}, 0, u'C'},
      {"bigger FAT32", {{'C', Fixed(10 * kGb)}, {'D', Fixed(900 * kGb, "FAT32")}}, 10 * kGb, u'C'},
      {"bigger exFAT", {{'C', Fixed(10 * kGb)}, {'D', Fixed(900 * kGb, "exFAT")}}, 10 * kGb, u'C'},
      {"bigger read-only", {{'C', Fixed(10 * kGb)}, {'D', ro}}, 10 * kGb, u'C'},
      {"bigger USB", {{'C', Fixed(10 * kGb)}, {'D', usb}}, 10 * kGb, u'C'},
      {"bigger removable", {{'C', Fixed(10 * kGb)}, {'D', removable}}, 10 * kGb, u'C'},
      {"bigger network", {{'C', Fixed(10 * kGb)}, {'D', remote}}, 10 * kGb, u'C'},
      {"free space unknown", {{'C', Fixed(10 * kGb)}, {'D', no_space}}, 10 * kGb, u'C'},
      {"A and B never count", {{'A', Fixed(900 * kGb)}, {'B', Fixed(900 * kGb)}}, 0, u'C'},
      {"larger D", {{'C', Fixed(10 * kGb)}, {'D', Fixed(20 * kGb, "ReFS")}}, 20 * kGb, u'D'},
      {"tie goes to the later letter",
       {{'C', Fixed(10 * kGb)}, {'D', Fixed(10 * kGb)}, {'E', Fixed(10 * kGb)}},
       10 * kGb,
       u'E'},
      {"only Z", {{'Z', Fixed(5)}}, 5, u'Z'},
      {"the host root never counts", {{'C', Fixed(10 * kGb)}, {'Z', host_root}}, 10 * kGb, u'C'},
      {"only the host root", {{'Z', host_root}}, 0, u'C'},
  };
  for (const auto& c : cases) {
    // Without this, a large drive of an earlier row would win the later ones.
    fake_.volumes.clear();
    for (const auto& [letter, facts] : c.drives) AddDrive(letter, facts);
    const LargestFreeDrive got = FindLargestFreeDrive();
    EXPECT_EQ(got.free_bytes, c.bytes) << c.name;
    EXPECT_EQ(got.letter, c.letter) << c.name;
  }
}

// The environment record and the default paths both ask for the largest free drive on
// the way to the first request: one look at each drive answers every test.
TEST_F(DiskProbeTest, LargestFreeDriveLooksAtEachDriveOnce) {
  // D, E and Z are each turned down for a different reason. A refused drive may not cost a second
  // look either.
  VolumeFacts ro = Fixed(900 * kGb);
  ro.read_only = true;
  VolumeFacts host_root = Fixed(900 * kGb);
  host_root.host_root = true;
  AddDrive('C', Fixed(10 * kGb));
  AddDrive('D', ro);
  AddDrive('E', Fixed(20 * kGb, "FAT32"));
  AddDrive('Z', host_root);
  // Starts the count at zero, so it covers the one call below.
  fake_.looks.clear();
  const LargestFreeDrive got = FindLargestFreeDrive();
  EXPECT_EQ(got.letter, u'C');
  // The maps must be equal, so a look at any letter without a drive would fail the test too.
  EXPECT_EQ(fake_.looks, (std::map<char, int>{{'C', 1}, {'D', 1}, {'E', 1}, {'Z', 1}}));
}

TEST_F(DiskProbeTest, VolumeMapGroupsFixedVolumesByDisk) {
  AddDrive('C', Fixed(kGb, "NTFS", 0));
  AddDrive('D', Fixed(kGb, "NTFS", 1));
  AddDrive('E', Fixed(kGb, "NTFS", 0));
  VolumeFacts removable = Fixed(kGb, "NTFS", 2);
  removable.type = DriveType::kRemovable;
  AddDrive('F', removable);
  AddDrive('G', Fixed(kGb));  // cannot be opened: no device number

  // The map is filled when it is constructed, so the drives have to be in place before this line.
  DiskVolumeMap map;
  // Disks 0 and 1 give one group each. F is on disk 2 but removable, and G has no disk number, so
  // neither appears.
  ASSERT_EQ(map.volumes.size(), 2u);
  EXPECT_EQ(map.volumes[0], (std::vector<char16_t>{u'C', u'E'}));
  EXPECT_EQ(map.volumes[1], (std::vector<char16_t>{u'D'}));
  // Grouping does not judge the disks; these letters are filled in later by SelectSolidStateDrive.
  EXPECT_TRUE(map.solid_state_letters.empty());
}

// A query without an answer does not count against the disk, so a disk that opens but answers
// nothing still passes. One contrary answer is enough to refuse it. Rotation values 0 and 1 pass,
// while 2 and 7200 do not.
TEST_F(DiskProbeTest, SolidStateNeedsEveryAnsweredQueryToAgree) {
  struct Case {
    const char* name;
    std::optional<DiskFacts> disk;
    bool solid;
  };
  auto facts = [](std::optional<bool> trim, std::optional<bool> seek, std::optional<uint16_t> rpm) {
    DiskFacts d;
    d.trim_enabled = trim;
    d.seek_penalty = seek;
    d.rotation_rate = rpm;
    return d;
  };
  const Case cases[] = {
      {"all say SSD", facts(true, false, 1), true},
      {"rotation not reported", facts(true, false, 0), true},
      {"no query answers", facts(std::nullopt, std::nullopt, std::nullopt), true},
      {"TRIM off", facts(false, false, 1), false},
      {"seek penalty", facts(true, true, 1), false},
      {"rotation 2", facts(true, false, 2), false},
      {"rotation 7200", facts(std::nullopt, std::nullopt, 7200), false},
      {"seek penalty only answer", facts(std::nullopt, true, std::nullopt), false},
      {"disk cannot be opened", std::nullopt, false},
  };
  for (const auto& c : cases) {
    fake_.volumes.clear();
    fake_.disks.clear();
    AddDrive('C', Fixed(100 * kGb, "NTFS", 0));
    // Both volumes share disk 0 and D has more space, so a passing disk must yield D with 300.
    AddDrive('D', Fixed(300 * kGb, "NTFS", 0));
    // Leaving the entry out stands for a disk that cannot be opened. That is refused, unlike a
    // disk that opens and answers nothing.
    if (c.disk) fake_.disks[0] = *c.disk;
    DiskVolumeMap map;
    const DriveChoice choice = SelectSolidStateDrive(map, true);
    if (c.solid) {
      // An ASSERT, because the next lines read through the optional.
      ASSERT_TRUE(choice.has_value()) << c.name;
      EXPECT_EQ(choice->first, u'D') << c.name;
      EXPECT_EQ(choice->second, 300u) << c.name;
      // Both volumes of the disk are listed, although only D was chosen.
      EXPECT_EQ(map.solid_state_letters, (std::vector<char16_t>{u'C', u'D'})) << c.name;
    } else {
      EXPECT_FALSE(choice.has_value()) << c.name;
      EXPECT_TRUE(map.solid_state_letters.empty()) << c.name;
    }
  }
}

// Free space is compared and reported in whole gigabytes, rounded down: 15.5 GB gives 15, and one
// byte under 1 GB gives 0, which is never chosen. On a tie within a disk the first letter wins,
// the reverse of FindLargestFreeDrive. The flag decides whether a USB drive may be taken; with it
// set, the 500 GB USB drive loses to a 40 GB internal one.
TEST_F(DiskProbeTest, SolidStateChoiceWeighsFreeGigabytesAndUsability) {
  const DiskFacts ssd{true, false, 1};
  const DiskFacts hdd{std::nullopt, true, 7200};
  VolumeFacts usb = Fixed(500 * kGb, "NTFS", 2);
  usb.usb = true;
  struct Case {
    const char* name;
    std::map<char, VolumeFacts> drives;
    std::map<uint32_t, DiskFacts> disks;
    bool require_usable;
    std::optional<std::pair<char16_t, uint64_t>> expected;
  };
  const Case cases[] = {
      {"15 GB is reported as 15",
       {{'C', Fixed(15 * kGb + kGb / 2, "NTFS", 0)}},
       {{0, ssd}},
       true,
       std::make_pair(u'C', 15ull)},
      {"below one GB is never taken", {{'C', Fixed(kGb - 1, "NTFS", 0)}}, {{0, ssd}}, true, std::nullopt},
      {"first letter wins a tie on its disk",
       {{'C', Fixed(50 * kGb, "NTFS", 0)}, {'D', Fixed(50 * kGb, "NTFS", 0)}},
       {{0, ssd}},
       true,
       std::make_pair(u'C', 50ull)},
      {"larger SSD wins over smaller",
       {{'C', Fixed(50 * kGb, "NTFS", 0)}, {'D', Fixed(80 * kGb, "NTFS", 1)}},
       {{0, ssd}, {1, ssd}},
       true,
       std::make_pair(u'D', 80ull)},
      {"hard disk ignored",
       {{'C', Fixed(50 * kGb, "NTFS", 0)}, {'D', Fixed(800 * kGb, "NTFS", 1)}},
       {{0, ssd}, {1, hdd}},
       true,
       std::make_pair(u'C', 50ull)},
      {"USB SSD refused when usable is required", {{'E', usb}}, {{2, ssd}}, true, std::nullopt},
      {"USB SSD taken otherwise", {{'E', usb}}, {{2, ssd}}, false, std::make_pair(u'E', 500ull)},
      {"FAT32 SSD refused when usable is required",
       {{'D', Fixed(70 * kGb, "FAT32", 1)}},
       {{1, ssd}},
       true,
       std::nullopt},
      {"usable smaller SSD kept when the bigger is USB",
       {{'C', Fixed(40 * kGb, "NTFS", 0)}, {'E', usb}},
       {{0, ssd}, {2, ssd}},
       true,
       std::make_pair(u'C', 40ull)},
  };
  for (const auto& c : cases) {
    fake_.volumes.clear();
    for (const auto& [letter, facts] : c.drives) AddDrive(letter, facts);
    // Replaces the whole disk table, so no disk of an earlier row remains.
    fake_.disks = c.disks;
    DiskVolumeMap map;
    EXPECT_EQ(SelectSolidStateDrive(map, c.require_usable), c.expected) << c.name;
  }
}

// The drive is taken from the letter in InstallPath, so an SSD elsewhere does not help: with C on
// an SSD and the image on D, the answer is 0.
TEST_F(DiskProbeTest, ImageDiscTypeFollowsTheImageDrive) {
  const DiskFacts ssd{true, false, 1};
  const DiskFacts hdd{true, true, 5400};
  struct Case {
    const char* name;
    DiskFacts c_disk, d_disk;
    const char* install_path;
    uint64_t expected;
  };
  const Case cases[] = {
      {"image on an SSD drive D", hdd, ssd, "D:\\Tavrins", 1},
      {"image on a hard disk", ssd, hdd, "D:\\Tavrins", 0},
      {"image on SSD drive C", ssd, hdd, "C:\\Program Files\\Tavrins", 1},
      {"no SSD at all", hdd, hdd, "D:\\Tavrins", 0},
  };
  for (const auto& c : cases) {
    // No clearing is needed, since each row sets both drives and both disks anew.
    AddDrive('C', Fixed(100 * kGb, "NTFS", 0));
    AddDrive('D', Fixed(100 * kGb, "NTFS", 1));
    fake_.disks = {{0, c.c_disk}, {1, c.d_disk}};
    ASSERT_TRUE(
        platform::reg::SetString(platform::reg::Hive::kLocalMachine, kProductKey, "InstallPath", c.install_path));
    DetectImageDiscType();
    auto stored = platform::reg::QueryValue(platform::reg::Hive::kLocalMachine, kProductKey, kImageDiscTypeValue);
    // A hard disk is stored as 0, so the value's presence is checked apart from its content.
    ASSERT_TRUE(stored.has_value()) << c.name;
    EXPECT_EQ(stored->type, platform::reg::kQword) << c.name;
    // The value of the previous row is still in the registry, but the expected answers alternate
    // 1, 0, 1, 0. A row that stored nothing would therefore fail.
    EXPECT_EQ(platform::reg::GetQword(platform::reg::Hive::kLocalMachine, kProductKey, kImageDiscTypeValue), c.expected)
        << c.name;
  }
}

// The first call finds nothing stored (0, not cached) and starts the probe; once the
// probe has written its answer a later call returns and keeps it.
TEST_F(DiskProbeTest, ImageDiscTypeIsReadFromTheRegistryAndThenCached) {
  AddDrive('C', Fixed(100 * kGb, "NTFS", 0));
  fake_.disks = {{0, DiskFacts{true, false, 1}}};
  ASSERT_TRUE(platform::reg::SetString(platform::reg::Hive::kLocalMachine, kProductKey, "InstallPath",
                                       "C:\\Program Files\\Tavrins"));

  // The 0 only means that no answer is stored yet. The test relies on nothing in this process
  // having cached an answer before.
  EXPECT_EQ(GetImageDiscType(), 0);
  std::optional<uint64_t> stored;
  // Waits for the value to exist, not to be nonzero, for at most 400 * 50 ms = 20 seconds. A
  // stored 0 also ends the loop and then fails the assertion below.
  for (int i = 0; i < 400 && !stored; ++i) {
    stored = platform::reg::GetQword(platform::reg::Hive::kLocalMachine, kProductKey, kImageDiscTypeValue);
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(stored, 1u);
  // This call finds the stored 1 and is the one that caches it.
  EXPECT_EQ(GetImageDiscType(), 1);
  // The registry now disagrees with the cache. Getting 1 again below shows that the stored value
  // is no longer read.
  ASSERT_TRUE(platform::reg::SetQword(platform::reg::Hive::kLocalMachine, kProductKey, kImageDiscTypeValue, 0));
  EXPECT_EQ(GetImageDiscType(), 1);
}

}  // namespace
