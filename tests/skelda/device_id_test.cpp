// Machine identifier: sources read from fixture trees, the profile rules, the block shared
// between processes, svid and the zorel identity.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>

#include "base/file.h"
#include "base/hash.h"
#include "helpers.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "skelda/device_id.h"
#include "skelda/utils/ini_file.h"
#include "support/temp_prefix.h"

using namespace KVMacID;
namespace fs = std::filesystem;
using platform::reg::Hive;

namespace {

// %02x keeps leading zeros, so a byte 0x0a becomes "0a" and 16 bytes always give 32 characters.
// The buffer holds two digits and the terminating null.
std::string Hex(const std::array<uint8_t, 16>& id) {
  std::string s;
  char b[3];
  for (auto v : id) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}
// Lets a test spell out the plain text behind an expected hash, and so which sources are joined
// and in what order.
std::string Md5(const std::string& s) { return base::HashHex(base::HashKind::kMd5, s); }
// Binary mode keeps the \r\n and null bytes of the fixtures as given. The temporary stream closes
// at the end of the statement, so the text can be read back at once.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A missing file reads as an empty string, so a comparison fails without an exception.
std::string Read(const fs::path& p) { return base::ReadWholeFile(p).value_or(""); }

const std::array<uint8_t, 6> kMacA{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::array<uint8_t, 6> kMacB{0x00, 0x11, 0x22, 0x33, 0x44, 0x99};
const DiskIdentity kDiskA{"SER1", "MODEL1", "FW1"};
const DiskIdentity kDiskB{"SER2", "MODEL2", "FW2"};
const std::string kCpu = "Test CPU @ 3.00GHz";

}  // namespace

TEST(DeviceId, ProfileKeepsTheIdentifierWhileOneSourceStays) {
  testsupport::TempDir dir;
  fs::path profile = dir.path() / "GlobalMgr.db";
  MachineSources a{kMacA, kDiskA, kCpu};
  auto first = CSeqIDGenerator::Compute(a, profile);
  // The identifier is the MD5 of the MAC in hex followed by serial, model and firmware, with no
  // separators. The processor brand is not part of it here, though its hash is stored as config4.
  EXPECT_EQ(Hex(first), Md5("001122334455SER1MODEL1FW1"));
  EXPECT_EQ(Read(profile), "[Profile]\r\nconfig1=" + Hex(first) + "\r\nconfig2=" + Md5("001122334455") +
                               "\r\nconfig3=" + Md5("SER1MODEL1FW1") + "\r\nconfig4=" + Md5(kCpu) +
                               "\r\nconfig5=1\r\n");

  std::string before = Read(profile);
  // The disk hash no longer matches config3, but the MAC hash still matches config2, and that is
  // enough to keep the stored identifier.
  auto disk_changed = CSeqIDGenerator::Compute({kMacA, kDiskB, kCpu}, profile);
  EXPECT_EQ(Hex(disk_changed), Hex(first));
  EXPECT_EQ(Read(profile), before);  // accepted: not rewritten

  // Now both the MAC and the disk differ from the profile. The unchanged processor does not save
  // the old identifier, so a new one is computed and stored.
  auto both_changed = CSeqIDGenerator::Compute({kMacB, kDiskB, kCpu}, profile);
  EXPECT_NE(Hex(both_changed), Hex(first));
  EXPECT_EQ(Hex(both_changed), Md5("001122334499SER2MODEL2FW2"));
  EXPECT_NE(Read(profile).find("config1=" + Hex(both_changed)), std::string::npos);
}

TEST(DeviceId, ProfileEdgeCases) {
  testsupport::TempDir dir;
  fs::path profile = dir.path() / "GlobalMgr.db";
  std::string mac_hash = Md5("001122334455");
  // config1 one character short: ignored and rewritten.
  Write(profile, "[Profile]\r\nconfig1=" + std::string(31, 'a') + "\r\nconfig2=" + mac_hash + "\r\nconfig3=\r\nconfig4=" +
                     Md5(kCpu) + "\r\nconfig5=1\r\n");
  // The MAC and processor hashes in this profile match the machine, so the 31-character config1 is
  // the reason for not taking it. With no disk, the identifier comes from the MAC text alone.
  auto id = CSeqIDGenerator::Compute({kMacA, std::nullopt, kCpu}, profile);
  EXPECT_EQ(Hex(id), Md5("001122334455"));
  EXPECT_NE(Read(profile).find("config1=" + Hex(id) + "\r\n"), std::string::npos);

  // A profile of an older version without a disk hash, on a machine with a processor
  // brand and no disk: the brand joins the identifier's source.
  Write(profile, "[Profile]\r\nconfig1=" + std::string(32, 'b') + "\r\nconfig2=" + mac_hash + "\r\nconfig3=\r\nconfig4=" +
                     Md5(kCpu) + "\r\n");
  // The sources are the same as in the call above, and the stored config1 now has its full length,
  // but the profile has no config5. The hashed text becomes "001122334455Test CPU @ 3.00GHz", and
  // the stored row of b's is not used.
  id = CSeqIDGenerator::Compute({kMacA, std::nullopt, kCpu}, profile);
  EXPECT_EQ(Hex(id), Md5("001122334455" + kCpu));

  // A matching complete profile is taken as it stands.
  Write(profile, "[Profile]\r\nconfig1=" + std::string(32, 'c') + "\r\nconfig2=" + mac_hash + "\r\nconfig3=" +
                     Md5("SER1MODEL1FW1") + "\r\nconfig4=" + Md5(kCpu) + "\r\nconfig5=1\r\n");
  // No source here hashes to 32 c's, so getting them back proves that the value was read from the
  // profile and not computed. The next check changes just the processor; the MAC and disk hashes
  // still match, yet the profile is dropped.
  EXPECT_EQ(Hex(CSeqIDGenerator::Compute({kMacA, kDiskA, kCpu}, profile)), std::string(32, 'c'));
  // ... unless the processor changed.
  EXPECT_EQ(Hex(CSeqIDGenerator::Compute({kMacA, kDiskA, "Other CPU"}, profile)), Md5("001122334455SER1MODEL1FW1"));

  // No profile place: computed, nothing written.
  EXPECT_EQ(Hex(CSeqIDGenerator::Compute({kFallbackMac, std::nullopt, ""}, {})), Md5("1a2b3c4d5e6f"));
}

TEST(DeviceId, AdapterRanking) {
  struct Nic {
    std::string name;
    int index;
    // Linux hardware type numbers, as found in an adapter's "type" file: 1 is Ethernet, 772 is
    // loopback and 65534 means none.
    int type;
    std::string mac;
    bool wireless;
    bool pci;
  };
  struct Case {
    std::vector<Nic> nics;
    std::string want;
  } cases[] = {
      // PCI Ethernet beats an earlier wireless and a virtual bridge; loopback never counts.
      {{{"lo", 1, 772, "00:00:00:00:00:00", false, false},
        {"wlan0", 2, 1, "aa:aa:aa:aa:aa:01", true, true},
        {"docker0", 3, 1, "aa:aa:aa:aa:aa:02", false, false},
        {"eth0", 4, 1, "aa:aa:aa:aa:aa:03", false, true}},
       "aaaaaaaaaa03"},
      // The first adapter stays when nothing ranks better.
      {{{"veth1", 5, 1, "aa:aa:aa:aa:aa:05", false, false}, {"veth2", 6, 1, "aa:aa:aa:aa:aa:06", false, false}},
       "aaaaaaaaaa05"},
      // Wireless never replaces the choice (not Ethernet on Windows either).
      {{{"tun0", 1, 65534, "aa:aa:aa:aa:aa:07", false, false}, {"wlan0", 2, 1, "aa:aa:aa:aa:aa:08", true, true}},
       "aaaaaaaaaa07"},
      // Nothing usable: the fixed address.
      {{{"lo", 1, 772, "00:00:00:00:00:00", false, false}}, "1a2b3c4d5e6f"},
      {{}, "1a2b3c4d5e6f"},
  };
  for (const auto& c : cases) {
    // Each case gets a new tree, so no adapter is left over from the one before.
    testsupport::TempDir root;
    for (const auto& n : c.nics) {
      fs::path d = root.path() / "net" / n.name;
      Write(d / "ifindex", std::to_string(n.index) + "\n");
      Write(d / "type", std::to_string(n.type) + "\n");
      Write(d / "address", n.mac + "\n");
      // The existence of this directory marks an adapter as wireless; it needs no content.
      if (n.wireless) fs::create_directories(d / "wireless");
      // Whether an adapter counts as PCI is told by where its "device" link leads: either under a
      // pci0000:00 directory or under virtual/net. The target is created first so that the link
      // can be resolved.
      fs::path dev = root.path() / "devices" / (n.pci ? "pci0000:00/0000:00:1f.6" : "virtual/net") / n.name;
      fs::create_directories(dev);
      fs::create_directory_symlink(dev, d / "device");
    }
    auto mac = ReadMacAddress(root.path() / "net");
    // Twelve hex digits and the terminating null.
    char buf[13];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    EXPECT_EQ(buf, c.want);
  }
}

TEST(DeviceId, FirstDiskFromTheKernel) {
  testsupport::TempDir root;
  fs::path b = root.path();
  // This device comes first by name and has a model, but it must still be passed over.
  Write(b / "loop0" / "device" / "model", "LOOP\n");
  // The padding after the model must be trimmed, or it would become part of the hashed identifier
  // text.
  Write(b / "sda" / "device" / "model", "Samsung SSD 870   \n");
  Write(b / "sda" / "device" / "rev", "2B6Q\n");
  // The serial follows a four-byte header. Its length is passed explicitly because the header
  // begins with a null byte, which would otherwise end the string at once. The header's last byte,
  // 0x10, is 16: two spaces of padding and the 14 characters of the serial.
  Write(b / "sda" / "device" / "vpd_pg80", std::string("\x00\x80\x00\x10", 4) + "  S5SUNG0N123456");
  Write(b / "sdb" / "device" / "model", "Second\n");
  auto d = ReadFirstDisk(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->model, "Samsung SSD 870");
  EXPECT_EQ(d->serial, "S5SUNG0N123456");
  EXPECT_EQ(d->firmware, "2B6Q");

  // Added to the same tree, this disk takes the place of sda, which is still there. Its serial is
  // plain text in a file of its own, and its firmware is in firmware_rev instead of rev.
  Write(b / "nvme0n1" / "device" / "model", "NVMe Disk\n");
  Write(b / "nvme0n1" / "device" / "serial", "NV123\n");
  Write(b / "nvme0n1" / "device" / "firmware_rev", "1.0\n");
  d = ReadFirstDisk(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->serial + d->model + d->firmware, "NV123NVMe Disk1.0");

  testsupport::TempDir empty;
  EXPECT_FALSE(ReadFirstDisk(empty.path()));
}

class DeviceIdPrefix : public testsupport::PrefixTest {};

TEST_F(DeviceIdPrefix, ConcurrentProcessesGetTheSameId) {
  testsupport::TempDir out;
  std::vector<int> pids;
  // All four helpers are started before any is waited for, so that their computations can overlap.
  // Each writes to its own file.
  for (int i = 0; i < 4; ++i)
    pids.push_back(skeldatest::StartProcess(
        {skeldatest::HelperPath().string(), "device-id", (out.path() / std::to_string(i)).string()}));
  // Waiting makes sure the files are complete. A helper that could not be executed would exit with
  // 127 and fail here.
  for (int pid : pids) EXPECT_EQ(skeldatest::WaitProcess(pid), 0);
  std::string first = Read(out.path() / "0");
  // Without this check, four empty files would pass as equal.
  EXPECT_EQ(first.size(), 32u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(Read(out.path() / std::to_string(i)), first);
  // The profile that the computing process wrote agrees.
  EXPECT_NE(Read(CSeqIDGenerator::DefaultProfilePath()).find("config1=" + first), std::string::npos);
  // Another executable on the same prefix computes on its own and agrees through the profile.
  EXPECT_EQ(Hex(MachineIdentifier()), first);
  ::shm_unlink(SharedBlockName().c_str());
  ::shm_unlink(SharedBlockNameFor(platform::Prefix(), skeldatest::HelperPath()).c_str());
}

TEST_F(DeviceIdPrefix, SvidGoesToBothHives) {
  WriteSvid("0123456789abcdef0123456789abcdef");
  for (Hive h : {Hive::kLocalMachine, Hive::kCurrentUser})
    EXPECT_EQ(platform::reg::GetString(h, "SOFTWARE\\Orvenic\\Tavrins\\Env", "svid"), "0123456789abcdef0123456789abcdef");
}

TEST_F(DeviceIdPrefix, ZorelAbsentGivesEmptyAndWritesNothing) {
  testsupport::TempDir nowhere;
  // The directory is empty, so no library can be loaded. The empty answer must not be stored, or
  // it could stand in the way once the library is there.
  EXPECT_EQ(GetZorelIdentityFrom(nowhere.path(), "K3RV9TQX2BLD8YHE"), "");
  EXPECT_FALSE(platform::reg::GetString(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", "Z36"));
  // The library appears later: the next request loads it and caches its answer.
  EXPECT_EQ(GetZorelIdentityFrom(FAKE_ZOREL_DIR, "K3RV9TQX2BLD8YHE"), "ZOREL-TEST-IDENTITY");
  // The answer must be in both hives, so that a later lookup can find it in either.
  for (Hive h : {Hive::kLocalMachine, Hive::kCurrentUser})
    EXPECT_EQ(platform::reg::GetString(h, "SOFTWARE\\Orvenic\\Tavrins", "Z36"), "ZOREL-TEST-IDENTITY");
  EXPECT_EQ(ReadCachedZorelIdentity(), "ZOREL-TEST-IDENTITY");
}

TEST_F(DeviceIdPrefix, CachedZ36WinsOverTheLibrary) {
  // The value is set in one hive only, and it differs from the library's answer, so the result
  // shows which source was used.
  platform::reg::SetString(Hive::kCurrentUser, "SOFTWARE\\Orvenic\\Tavrins", "Z36", "FROM-REGISTRY");
  EXPECT_EQ(GetZorelIdentityFrom(FAKE_ZOREL_DIR, "K3RV9TQX2BLD8YHE"), "FROM-REGISTRY");
  // Finding the value in the user hive does not copy it to the machine hive.
  EXPECT_FALSE(platform::reg::GetString(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", "Z36"));
}
