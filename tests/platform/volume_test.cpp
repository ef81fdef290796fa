/*
 * Checks how drive and disk facts are put together from two Linux sources, the mount table and the
 * /sys tree, mostly with small fakes in their place. A path leads to the mount holding it, the
 * mount's device number to a disk under /sys, and the disk's files to facts such as removable or
 * rotating. The first tests take these steps one at a time; the Volumes tests run them together
 * through LinuxVolumeSource. Sizes are not in the fakes, so those checks ask that values exist and
 * agree. The last test swaps the process-wide source.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/prefix.h"
#include "platform/volume.h"
#include "platform/volume_linux.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

// Fields are ids, device number, root, mount point and options; then optional fields such as
// shared:1 up to a lone dash; then type, source and the file system's own options. As the optional
// part may be missing, the fields after it have to be found from the dash.
const char kMountInfo[] =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 22 8:17 / /media/usb\\040stick rw,relatime shared:9 - vfat /dev/sdb1 rw,fmask=0022\n"
    "31 22 259:1 / /data ro,relatime - xfs /dev/nvme0n1p1 rw\n"
    "32 22 0:50 / /net/share rw,relatime - nfs4 server:/export rw,vers=4.2\n"
    "33 22 0:51 / /mnt/exfat rw - exfat /dev/sdc1 rw\n"
    "34 22 0:52 / /mnt/ssh rw - fuse.sshfs user@host:/ rw\n"
    "35 22 0:53 / /tmp rw - tmpfs tmpfs rw\n"
    "36 35 0:54 / /tmp rw - overlay overlay rw\n"
    "garbage line\n";

TEST(MountInfo, ParsesFieldsAndEscapes) {
  const auto mounts = ParseMountInfo(kMountInfo);
  // Ten lines, of which the garbage one is skipped.
  ASSERT_EQ(mounts.size(), 9u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[0].major, 8u);
  EXPECT_EQ(mounts[0].minor, 2u);
  EXPECT_EQ(mounts[2].mount_point, "/media/usb stick");
  // The mount's own options decide: /data is ro there though its file system says rw. The
  // errors=remount-ro on / must not be taken for ro.
  EXPECT_TRUE(mounts[3].read_only);
  EXPECT_FALSE(mounts[0].read_only);
  EXPECT_EQ(mounts[4].source, "server:/export");
}

TEST(MountInfo, FindsTheMountHoldingAPath) {
  const auto mounts = ParseMountInfo(kMountInfo);
  struct Case {
    const char* path;
    const char* fs_type;
    const char* windows_fs;
    bool remote;
  } cases[] = {
      {"/home/u/prefix/drive_c", "ext4", "NTFS", false},
      {"/media/usb stick/x", "vfat", "FAT32", false},
      {"/media/usb", "ext4", "NTFS", false},  // a name prefix is not a mount prefix
      {"/data", "xfs", "NTFS", false},
      {"/net/share/deep/dir", "nfs4", "NTFS", true},
      {"/mnt/exfat", "exfat", "exFAT", false},
      {"/mnt/ssh/a", "fuse.sshfs", "NTFS", true},
      {"/tmp/x", "overlay", "NTFS", false},  // the later mount on /tmp hides tmpfs
  };
  for (const auto& c : cases) {
    // The deepest mount wins, matched by whole path components. File systems without a Windows
    // counterpart, such as ext4 or nfs4, are named NTFS.
    const auto m = MountFor(mounts, c.path);
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->fs_type, c.fs_type) << c.path;
    EXPECT_EQ(WindowsFsName(m->fs_type), c.windows_fs) << c.path;
    EXPECT_EQ(IsRemoteFs(m->fs_type), c.remote) << c.path;
  }
}

// A /sys tree in miniature: a SATA SSD, a USB stick, an NVMe disk and a loop device.
class FakeSys {
 public:
  // The directories carry facts too: usb1 in the path of sdb is the one sign of USB in this tree,
  // and loop0 lies under devices/virtual. A disk is added before its partitions, because AddPart
  // looks up its directory.
  FakeSys() {
    AddDisk("devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda", "8:0", 0, 512, 0);
    AddPart("sda", "sda2", "8:2");
    AddDisk("devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "sdb", "8:16", 1, 0,
            1);
    AddPart("sdb", "sdb1", "8:17");
    AddDisk("devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", "nvme0n1", "259:0", 0, 2199023255040, 0);
    AddPart("nvme0n1", "nvme0n1p1", "259:1");
    AddDisk("devices/virtual/block/loop0", "loop0", "7:0", 0, 4096, 0);
  }
  const fs::path& root() const { return dir_.path(); }

 private:
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
  }
  // Writes the attribute files into the device directory and links to it from block by name and
  // from dev/block by number, so it can be found either way.
  void AddDisk(const std::string& dev_path, const std::string& name, const std::string& majmin, int rotational,
               long long discard, int removable) {
    const fs::path dev = root() / dev_path;
    Write(dev / "queue" / "rotational", std::to_string(rotational));
    Write(dev / "queue" / "discard_max_bytes", std::to_string(discard));
    Write(dev / "removable", std::to_string(removable));
    fs::create_directories(root() / "block");
    fs::create_directories(root() / "dev" / "block");
    fs::create_directory_symlink(dev, root() / "block" / name);
    fs::create_directory_symlink(dev, root() / "dev" / "block" / majmin);
    disks_[name] = dev;
  }
  // A partition lies inside its disk's directory and has no queue files of its own, so a lookup by
  // its number must go up to the disk. It gets no link in block, which lists whole disks.
  void AddPart(const std::string& disk, const std::string& part, const std::string& majmin) {
    const fs::path dev = disks_[disk] / part;
    Write(dev / "partition", "1");
    fs::create_directory_symlink(dev, root() / "dev" / "block" / majmin);
  }
  testsupport::TempDir dir_;
  std::map<std::string, fs::path> disks_;
};

TEST(SysBlock, ReadsDiskFactsOfPartitions) {
  FakeSys sys;
  struct Case {
    unsigned major, minor;
    const char* disk;
    bool rotational, discard, usb, removable;
  } cases[] = {
      {8, 2, "sda", false, true, false, false},
      {8, 17, "sdb", true, false, true, true},
      {259, 1, "nvme0n1", false, true, false, false},
      {259, 0, "nvme0n1", false, true, false, false},
  };
  for (const auto& c : cases) {
    // For 8:17 the link leads to sdb1, and its parent sdb holds the answers. A discard limit above
    // zero, 512 for sda, reads as discard support; 0 for sdb reads as none.
    const auto f = ReadBlockFacts(sys.root(), c.major, c.minor);
    ASSERT_TRUE(f) << c.disk;
    EXPECT_EQ(f->disk, c.disk);
    EXPECT_EQ(f->rotational, c.rotational) << c.disk;
    EXPECT_EQ(f->discard, c.discard) << c.disk;
    EXPECT_EQ(f->usb, c.usb) << c.disk;
    EXPECT_EQ(f->removable, c.removable) << c.disk;
  }
  // Neither number has an entry in the tree; major 0 is what file systems without a block device
  // use, like proc above.
  EXPECT_FALSE(ReadBlockFacts(sys.root(), 0, 21));
  EXPECT_FALSE(ReadBlockFacts(sys.root(), 9, 9));
  // Whole disks sorted by name, virtual devices left out.
  EXPECT_EQ(DiskNumber(sys.root(), "nvme0n1"), 0u);
  EXPECT_EQ(DiskNumber(sys.root(), "sda"), 1u);
  EXPECT_EQ(DiskNumber(sys.root(), "sdb"), 2u);
  EXPECT_FALSE(DiskNumber(sys.root(), "loop0"));
  EXPECT_EQ(DiskName(sys.root(), 2), "sdb");
  EXPECT_FALSE(DiskName(sys.root(), 3));
}

class Volumes : public testsupport::PrefixTest {
 protected:
  // The temporary stream closes at the end of its statement, so the text is in the file before a
  // source gets the path.
  fs::path WriteMountInfo(const std::string& text) {
    const fs::path p = files_.path() / "mountinfo";
    std::ofstream(p) << text;
    return p;
  }
  testsupport::TempDir files_;
  FakeSys sys_;
};

TEST_F(Volumes, DriveFactsComeFromTheMountHoldingItsRoot) {
  const fs::path c = fs::canonical(DriveRoot('C'));
  fs::create_directories(prefix_.path() / "dosdevices");
  testsupport::TempDir d_dir, e_dir;
  fs::create_directory_symlink(d_dir.path(), prefix_.path() / "dosdevices" / "d:");
  fs::create_directory_symlink(e_dir.path(), prefix_.path() / "dosdevices" / "e:");
  // C: has no line of its own and falls to the mount on /, device 8:2. The temporary directories
  // go in as canonical paths, since a mount table holds resolved paths and a symlink in the way
  // would break the match.
  const std::string text =
      "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "40 22 8:17 / " +
      fs::canonical(d_dir.path()).string() +
      " rw - vfat /dev/sdb1 rw\n"
      "41 22 0:60 / " +
      fs::canonical(e_dir.path()).string() + " rw - cifs //srv/x rw\n";
  LinuxVolumeSource source(WriteMountInfo(text), sys_.root());

  // Bit 0 stands for A:, so C:, D:, E: and Z: are bits 2, 3, 4 and 25.
  EXPECT_EQ(source.LogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 25));
  const auto vc = source.Volume('C');
  ASSERT_TRUE(vc);
  EXPECT_EQ(vc->type, DriveType::kFixed);
  EXPECT_EQ(vc->fs_name, "NTFS");
  EXPECT_FALSE(vc->usb);
  EXPECT_EQ(vc->physical_disk, 1u);  // sda
  EXPECT_TRUE(vc->free_bytes.has_value());
  EXPECT_GE(*vc->total_bytes, *vc->free_bytes);

  const auto vd = source.Volume('d');
  ASSERT_TRUE(vd);
  EXPECT_EQ(vd->type, DriveType::kRemovable);
  EXPECT_EQ(vd->fs_name, "FAT32");
  EXPECT_TRUE(vd->usb);
  EXPECT_EQ(vd->physical_disk, 2u);

  const auto ve = source.Volume('E');
  ASSERT_TRUE(ve);
  EXPECT_EQ(ve->type, DriveType::kRemote);
  // A network mount: 0:60 has no disk in the tree.
  EXPECT_FALSE(ve->physical_disk);

  EXPECT_FALSE(vc->host_root);
  EXPECT_FALSE(vd->host_root);
  // Z: is the host's root: the facts of the file system mounted on "/", marked as the host.
  const auto vz = source.Volume('Z');
  ASSERT_TRUE(vz);
  EXPECT_TRUE(vz->host_root);
  EXPECT_EQ(vz->type, DriveType::kFixed);
  EXPECT_EQ(vz->fs_name, "NTFS");
  EXPECT_EQ(vz->physical_disk, 1u);  // sda
  EXPECT_FALSE(source.Volume('Y'));
  (void)c;

  // Disk takes the numbers given by physical_disk. The rotation rate is absent for sdb, since the
  // fake tree says that it rotates but not how fast.
  const auto sda = source.Disk(1);
  ASSERT_TRUE(sda);
  EXPECT_EQ(sda->trim_enabled, true);
  EXPECT_EQ(sda->seek_penalty, false);
  EXPECT_EQ(sda->rotation_rate, 1);
  const auto sdb = source.Disk(2);
  ASSERT_TRUE(sdb);
  EXPECT_EQ(sdb->trim_enabled, false);
  EXPECT_EQ(sdb->seek_penalty, true);
  EXPECT_FALSE(sdb->rotation_rate);
  EXPECT_FALSE(source.Disk(7));
}

// A folder's volume: its drive's, and on the host root the file system mounted at the folder.
TEST_F(Volumes, FolderFactsOnTheHostRootComeFromTheMountAtTheFolder) {
  testsupport::TempDir stick;
  const fs::path at = fs::canonical(stick.path());
  const std::string text =
      "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "40 22 8:17 / " +
      at.string() + " rw - vfat /dev/sdb1 rw\n";
  LinuxVolumeSource source(WriteMountInfo(text), sys_.root());
  struct Case {
    const char* name;
    // No Games folder is created here, yet each case must report free bytes, so the size lookup
    // cannot need the folder to exist.
    fs::path folder;
    std::string fs_name;
    bool usb;
    DriveType type;
    bool host_root;
  } cases[] = {
      {"on C", DriveRoot('C') / "Games", "NTFS", false, DriveType::kFixed, false},
      {"outside every drive, on the root's disk", "/srv/not-there/Games", "NTFS", false, DriveType::kFixed, true},
      {"a USB stick mounted outside every drive", at / "Games", "FAT32", true, DriveType::kRemovable, true},
      {"the stick's mount point itself", at, "FAT32", true, DriveType::kRemovable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = source.VolumeOf(c.folder);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fs_name, c.fs_name);
    EXPECT_EQ(v->usb, c.usb);
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->host_root, c.host_root);
    EXPECT_TRUE(v->free_bytes.has_value());
  }
  // The drive letter's own facts stay those of "/".
  EXPECT_EQ(source.Volume('Z')->fs_name, "NTFS");
  EXPECT_FALSE(source.Volume('Z')->usb);
}

TEST_F(Volumes, RealHostAnswersForDriveC) {
  // Qualified, because in this fixture plain Volumes names the class. The host's mounts are not
  // known here, so the checks ask for an answer and not for a certain one.
  const auto v = platform::Volumes().Volume('C');
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->fs_name.has_value());
  EXPECT_TRUE(v->free_bytes.has_value());
  EXPECT_NE(v->type, DriveType::kUnknown);
}

TEST_F(Volumes, WriteProbeCreatesAndRemovesItsFile) {
  LinuxVolumeSource source(WriteMountInfo(""), sys_.root());
  EXPECT_TRUE(source.WriteProbe('C', "probe.tmp"));
  EXPECT_FALSE(fs::exists(DriveRoot('C') / "probe.tmp"));
  // A name must be one plain component, so that the probe stays in the drive's root. Both
  // separators are refused.
  for (const char* bad : {"", ".", "..", "../outside", "a/b", "a\\b"}) EXPECT_FALSE(source.WriteProbe('C', bad)) << bad;
  EXPECT_FALSE(source.WriteProbe('Q', "probe.tmp"));
  // A read-only root refuses (root ignores permission bits, so only check as a user).
  if (geteuid() != 0) {
    fs::permissions(DriveRoot('C'), fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_FALSE(source.WriteProbe('C', "probe.tmp"));
    // Given back so that the directory can be emptied later; the EXPECT above lets the test get
    // this far even when it fails.
    fs::permissions(DriveRoot('C'), fs::perms::owner_write, fs::perm_options::add);
  }
}

class FixedSource : public VolumeSource {
 public:
  uint32_t LogicalDrives() override { return 1u << 25; }
  std::optional<VolumeFacts> Volume(char) override { return std::nullopt; }
  std::optional<DiskFacts> Disk(uint32_t) override { return std::nullopt; }
};

TEST(VolumeSourceSwitch, TestsInstallTheirOwnSource) {
  FixedSource fixed;
  // The pointer is to a local object, so it has to be reset before the test returns. Null brings
  // back the default source.
  SetVolumeSource(&fixed);
  EXPECT_EQ(platform::Volumes().LogicalDrives(), 1u << 25);
  SetVolumeSource(nullptr);
  EXPECT_NE(platform::Volumes().LogicalDrives(), 1u << 25);
}

}  // namespace
