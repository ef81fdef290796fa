/*
 * Checks the environment probes at two levels. The parsing and mapping functions get prepared
 * input: scripted CPUID answers, captured command output, or a temporary directory tree in place
 * of the kernel's files, so their results can be compared exactly. The Get functions and the
 * process functions run against the live system, where most checks accept a range or a text
 * format. Registry tests store a value through platform::reg and read it back through the probe,
 * which also shows the value types a probe accepts and what it keeps cached.
 */
#include "env_detect/system_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/process.h"
#include "platform/registry.h"
#include "env_detect/fixtures.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace env_detect;
using platform::reg::Hive;

using env_detect_test::ReadData;
using env_detect_test::WriteFile;

// A processor described by its CPUID answers; unlisted leaves answer zeros.
struct FakeCpu {
  // Keyed by leaf and sub-leaf. The four words are the registers in the order EAX, EBX, ECX, EDX,
  // the same order as the enum below.
  std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 4>> leaves;

  // The vendor text must have at least 12 characters, since exactly 12 are copied. max_leaf is the
  // highest standard leaf the processor claims to have: 7 lets a probe reach the feature bits of
  // leaves 1 and 7, while 0 says that not even leaf 1 exists.
  FakeCpu(const char* vendor, uint32_t max_leaf = 7) {
    std::array<uint32_t, 4> l0{max_leaf, 0, 0, 0};
    // CPUID returns the vendor text in EBX, EDX, ECX, not in index order. "GenuineIntel" is stored
    // as "Genu" in word 1, "ineI" in word 3 and "ntel" in word 2.
    std::memcpy(&l0[1], vendor, 4);
    std::memcpy(&l0[3], vendor + 4, 4);
    std::memcpy(&l0[2], vendor + 8, 4);
    leaves[{0, 0}] = l0;
  }
  // Bits are ORed into sub-leaf 0, so repeated calls on one register add up, and a leaf not seen
  // before starts from four zeros. The returned reference allows chaining on a temporary; the
  // tables below copy the object before that temporary ends.
  FakeCpu& Set(uint32_t leaf, int reg, uint32_t bits) {
    leaves[{leaf, 0}][reg] |= bits;
    return *this;
  }
  // Spreads the brand over leaves 0x80000002 to 0x80000004, 16 bytes each. Cutting at 47 bytes
  // keeps a NUL at the end of the 48. A brand of 36 characters fills two leaves and 4 bytes of the
  // third, and the rest stays zero.
  FakeCpu& Brand(const std::string& brand) {
    char text[48] = {};
    std::memcpy(text, brand.data(), std::min<size_t>(brand.size(), 47));
    for (uint32_t i = 0; i < 3; ++i) std::memcpy(leaves[{0x80000002u + i, 0}].data(), text + 16 * i, 16);
    return *this;
  }
  // The lambda owns a copy of the map, so it stays valid after the FakeCpu is gone; calls such as
  // FakeCpu("GenuineIntel").Fn() depend on that.
  CpuidFn Fn() const {
    return [leaves = leaves](uint32_t leaf, uint32_t sub) {
      auto it = leaves.find({leaf, sub});
      return it == leaves.end() ? std::array<uint32_t, 4>{0, 0, 0, 0} : it->second;
    };
  }
};

// Indexes into a leaf's four words; the order must match the array that a CpuidFn returns.
enum { kEax, kEbx, kEcx, kEdx };

// VMX is bit 5 of ECX in leaf 1 and SVM is bit 2 of ECX in leaf 0x80000001. The bit of the other
// vendor must count as 0, and an unrecognised vendor gives -1 even with both bits set.
TEST(CpuProbe, VirtualizationSupportDependsOnTheVendorsOwnBit) {
  struct Case {
    const char* name;
    FakeCpu cpu;
    int expected;
  } cases[] = {
      {"Intel with VMX", FakeCpu("GenuineIntel").Set(1, kEcx, 1u << 5), 1},
      {"Intel without VMX", FakeCpu("GenuineIntel").Set(0x80000001u, kEcx, 1u << 2), 0},
      {"AMD with SVM", FakeCpu("AuthenticAMD").Set(0x80000001u, kEcx, 1u << 2), 1},
      {"AMD with only the Intel bit", FakeCpu("AuthenticAMD").Set(1, kEcx, 1u << 5), 0},
      {"another vendor", FakeCpu("HygonGenuine").Set(1, kEcx, 1u << 5).Set(0x80000001u, kEcx, 1u << 2), -1},
      {"Centaur", FakeCpu("CentaurHauls"), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ComputeCpuVirtualizationSupport(c.cpu.Fn()), c.expected) << c.name;
}

// The vendor index is 1 or 2 for the two known vendor texts, 3 for another one, and 0 when leaf 1
// is not available. The brand comes from the extended leaves, so it is still read in the 0 case.
TEST(CpuProbe, VendorIndexAndBrand) {
  struct Case {
    const char* name;
    FakeCpu cpu;
    int vendor;
    std::string brand;
  } cases[] = {
      {"Intel", FakeCpu("GenuineIntel").Brand("12th Gen Intel(R) Core(TM) i5-12400F"), 1,
       "12th Gen Intel(R) Core(TM) i5-12400F"},
      {"AMD", FakeCpu("AuthenticAMD").Brand("AMD Ryzen 7 5800H with Radeon Graphics"), 2,
       "AMD Ryzen 7 5800H with Radeon Graphics"},
      {"other", FakeCpu("HygonGenuine").Brand("Hygon C86 3250  8-core Processor"), 3,
       "Hygon C86 3250  8-core Processor"},
      {"no standard leaf 1", FakeCpu("GenuineIntel", 0).Brand("X"), 0, "X"},
      // A brand whose first byte is NUL leaves the caller's text alone.
      {"empty brand", FakeCpu("GenuineIntel"), 1, "unchanged"},
  };
  for (const auto& c : cases) {
    // Both start values differ from what a probe would produce, so they reveal whether an output
    // was written at all.
    int vendor = -5;
    std::string brand = "unchanged";
    ComputeCpuInfo(c.cpu.Fn(), vendor, brand);
    EXPECT_EQ(vendor, c.vendor) << c.name;
    EXPECT_EQ(brand, c.brand) << c.name;
  }
}

// Each feature adds a decimal digit: bit 22 of leaf 1 ECX adds 1000 and bit 25 adds 100, while bit
// 28 together with leaf 7 EBX bit 5 adds 11. All four give 1111. Leading zeros are dropped, so bit
// 25 alone reads "100" and no feature reads "0".
TEST(CpuProbe, InstructionFlagsAreDecimalDigits) {
  struct Case {
    FakeCpu cpu;
    const char* expected;
  } cases[] = {
      {FakeCpu("GenuineIntel"), "0"},
      {FakeCpu("GenuineIntel").Set(1, kEcx, 1u << 28).Set(7, kEbx, 1u << 5), "11"},
      {FakeCpu("GenuineIntel").Set(1, kEcx, (1u << 28) | (1u << 25) | (1u << 22)).Set(7, kEbx, 1u << 5), "1111"},
      {FakeCpu("AuthenticAMD").Set(1, kEcx, 1u << 22), "1000"},
      {FakeCpu("AuthenticAMD").Set(1, kEcx, 1u << 25), "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(ComputeCpuInstructionFlags(c.cpu.Fn()), c.expected);
}

TEST(WmicOutput, HypervisorPresentAndBaseBoardOnCapturedTexts) {
  EXPECT_EQ(ParseWmicBoolean(ReadData("wmic_hypervisor_true.txt")), 1);
  EXPECT_EQ(ParseWmicBoolean(ReadData("wmic_hypervisor_false.txt")), 0);
  EXPECT_EQ(ParseWmicBoolean(ReadData("wmic_missing.txt")), -1);
  // Text with neither word is unknown, -1, which is distinct from a definite 0.
  EXPECT_EQ(ParseWmicBoolean(""), -1);
  // "FALSE" is searched first.
  EXPECT_EQ(ParseWmicBoolean("TRUE\r\nFALSE\r\n"), 0);
  EXPECT_EQ(CleanBaseBoardVendor(ReadData("wmic_baseboard.txt")), "ASUSTeKCOMPUTERINC.");
  // The header word is removed wherever it occurs, also inside the value, and so are spaces and
  // line ends: "Manufacturer Inc" leaves "Inc".
  EXPECT_EQ(CleanBaseBoardVendor("Manufacturer\r\nManufacturer Inc\r\n"), "Inc");
}

// Points the probe roots into a temporary directory, so a test decides which kernel files exist. A
// file that was not written is simply absent.
class KernelViewTest : public ::testing::Test {
 protected:
  ProbeRoots Roots() const {
    ProbeRoots r;
    r.proc = dir_.path() / "proc";
    r.sys = dir_.path() / "sys";
    r.dev = dir_.path() / "dev";
    r.etc = dir_.path() / "etc";
    return r;
  }
  // The second processor lists only "fpu", so the expected results depend on the flags of the
  // first block.
  void Cpuinfo(const std::string& flags) {
    WriteFile(dir_.path() / "proc" / "cpuinfo",
              "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 3.00GHz\nflags\t\t: " + flags +
                  "\n\nprocessor\t: 1\nflags\t\t: fpu\n");
  }
  testsupport::TempDir dir_;
};

TEST_F(KernelViewTest, HypervisorAndFirmwareVirtualization) {
  const FakeCpu hv_bit = FakeCpu("GenuineIntel").Set(1, kEcx, 1u << 31);
  // No cpuinfo: the CPUID hypervisor bit decides.
  EXPECT_EQ(ComputeHyperVState(Roots(), hv_bit.Fn()), 1);
  EXPECT_EQ(ComputeHyperVState(Roots(), FakeCpu("GenuineIntel").Fn()), 0);
  EXPECT_FALSE(IsVirtFirmwareEnabled(Roots()));

  Cpuinfo("fpu vme sse2 vmx avx hypervisor");
  // Once cpuinfo exists its flags overrule CPUID, in both directions: here the flag gives 1
  // without the CPUID bit, and below the bit is set but the missing flag gives 0.
  EXPECT_EQ(ComputeHyperVState(Roots(), FakeCpu("GenuineIntel").Fn()), 1);
  EXPECT_TRUE(IsVirtFirmwareEnabled(Roots()));

  Cpuinfo("fpu svm avx");
  EXPECT_EQ(ComputeHyperVState(Roots(), hv_bit.Fn()), 0);
  EXPECT_TRUE(IsVirtFirmwareEnabled(Roots()));

  // "vmx" must be a whole flag, not part of another.
  Cpuinfo("fpu vmx_ept avx");
  EXPECT_FALSE(IsVirtFirmwareEnabled(Roots()));
  // The presence of the kvm device node is enough; the file is empty and cpuinfo still has no
  // matching flag.
  WriteFile(dir_.path() / "dev" / "kvm", "");
  EXPECT_TRUE(IsVirtFirmwareEnabled(Roots()));
}

TEST_F(KernelViewTest, PowerSuppliesBecomeTheWindowsPowerRecord) {
  struct Supply {
    std::string name;
    std::map<std::string, std::string> files;
  };
  struct Case {
    const char* name;
    bool class_present;
    std::vector<Supply> supplies;
    bool on_ac;
    double fraction;
    // Seconds. -1 means that the time is unknown, as when a discharging battery reports no rate.
    double remaining;
    // Follows the Windows record: 0 is on battery, 1 is on mains, 255 is unknown.
    int32_t ac_line;
    bool has_battery;
  };
  // The time is energy over power in hours, times 3600. Charging uses the full energy: 50000000 /
  // 10000000 = 5 hours, or 18000 seconds. Discharging uses what is left: 40000000 / 20000000 = 2
  // hours, or 7200 seconds. That case has no capacity file, so its fraction 0.8 comes from
  // 40000000 / 50000000; the last case has only the capacity of 30.
  const Case cases[] = {
      {"no power class: the query fails", false, {}, true, 1.0, 0.0, 255, false},
      {"desktop without supplies", true, {}, true, 1.0, 0.0, 1, false},
      {"on mains, full battery",
       true,
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "100"}}}},
       true, 1.0, 0.0, 1, true},
      {"on mains, charging: full life time",
       true,
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0",
         {{"type", "Battery"},
          {"status", "Charging"},
          {"capacity", "50"},
          {"energy_now", "25000000"},
          {"energy_full", "50000000"},
          {"power_now", "10000000"}}}},
       true, 0.5, 18000.0, 1, true},
      {"discharging: remaining time",
       true,
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0",
         {{"type", "Battery"},
          {"status", "Discharging"},
          {"energy_now", "40000000"},
          {"energy_full", "50000000"},
          {"power_now", "20000000"}}}},
       false, 0.8, 7200.0, 0, true},
      {"discharging, rate unknown",
       true,
       {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "30"}}}},
       false, 0.3, -1.0, 0, true},
  };
  for (const auto& c : cases) {
    // A new root for each case keeps the supplies of one case out of the next.
    testsupport::TempDir root;
    ProbeRoots r;
    r.sys = root.path();
    // An existing but empty class directory means a desktop on mains, line status 1, while a
    // missing one means a failed query, 255. The directory therefore has to be created even when
    // there are no supplies to write.
    if (c.class_present) fs::create_directories(root.path() / "class" / "power_supply");
    for (const auto& s : c.supplies)
      for (const auto& [file, text] : s.files) WriteFile(root.path() / "class" / "power_supply" / s.name / file, text + "\n");
    PowerInfo info;
    FillPowerInfo(ReadSystemPowerStatus(r), info);
    EXPECT_EQ(info.on_ac, c.on_ac) << c.name;
    EXPECT_DOUBLE_EQ(info.battery_fraction, c.fraction) << c.name;
    EXPECT_DOUBLE_EQ(info.remaining_seconds, c.remaining) << c.name;
    EXPECT_EQ(info.ac_line_status, c.ac_line) << c.name;
    EXPECT_EQ(info.has_battery, c.has_battery) << c.name;
    EXPECT_FALSE(info.battery_saver) << c.name;
    EXPECT_EQ(info.power_strategy, 0) << c.name;
  }
}

// Covers the raw "unknown" markers: 255 percent becomes a fraction of 1.0 and a life time of
// 0xFFFFFFFF becomes -1. A battery flag of 0 still counts as having a battery.
TEST(PowerRecord, RawStatusMapping) {
  SystemPowerStatus saver;
  saver.ac_line_status = 0;
  saver.battery_flag = 0;
  saver.battery_life_percent = 255;
  saver.system_status_flag = 1;
  saver.battery_life_time = 0xFFFFFFFF;
  PowerInfo info;
  FillPowerInfo(saver, info);
  EXPECT_TRUE(info.battery_saver);
  EXPECT_FALSE(info.on_ac);
  EXPECT_DOUBLE_EQ(info.battery_fraction, 1.0);
  EXPECT_DOUBLE_EQ(info.remaining_seconds, -1.0);
  EXPECT_TRUE(info.has_battery);
}

TEST(OsFacts, VersionAndArchitectureTexts) {
  // Missing parts are filled with 0 and text without a leading number gives an empty result. Each
  // part is kept to 16 bits, as in a Windows version: 70000 - 65536 = 4464.
  const std::pair<const char*, const char*> versions[] = {
      {"6.1.0-18-amd64", "6.1.0"},          {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
      {"6.8", "6.8.0"},                     {"4", "4.0.0"},
      {"4.19.70000", "4.19.4464"},          {"abc", ""},
      {"", ""},
  };
  for (const auto& [release, expected] : versions) EXPECT_EQ(OsVersionFromRelease(release), expected) << release;
  const std::pair<const char*, const char*> machines[] = {
      {"x86_64", "x64"}, {"i686", "x86"}, {"aarch64", "ARM64"}, {"armv7l", "ARM"}, {"ia64", "IA64"},
      {"riscv64", "Unknown"}, {"", "Unknown"},
  };
  for (const auto& [machine, expected] : machines) EXPECT_EQ(ArchitectureFromMachine(machine), expected) << machine;
}

TEST(SecuritySoftware, EachVendorCountsOnce) {
  struct Case {
    std::vector<std::string> products;
    // A decimal number with one digit place per vendor. Two products of one vendor give 10, not
    // 20, and products of two vendors add up, as 1 + 10000 = 10001. An unlisted product adds
    // nothing.
    uint32_t expected;
  } cases[] = {
      {{"360安全卫士", "360杀毒"}, 10},
      {{"Ostrelle Antivirus", "火绒安全软件"}, 10001},
      {{"金山毒霸", "瑞星杀毒软件", "Windows Defender"}, 1100},
      {{"Windows Defender"}, 0},
      // The first vendor of the table that occurs decides for a product.
      {{"Ostrelle 360 Edition"}, 1},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SecuritySoftwareTypeOf(c.products), c.expected);
}

TEST(Summaries, PerformanceModeAndMemoryTexts) {
  EXPECT_EQ(PerformanceModeText(std::nullopt), "");
  EXPECT_EQ(PerformanceModeText(0), "高");
  EXPECT_EQ(PerformanceModeText(1), "中");
  EXPECT_EQ(PerformanceModeText(2), "低");
  EXPECT_EQ(PerformanceModeText(3), "自定义");
  EXPECT_EQ(PerformanceModeText(4), "");
  // With 1048576 kB to a GB, the available 9000000 kB are 8.58 and shown as 8, while the total of
  // 16303444 kB is 15.55 and shown as 16. The available figure is cut down, the total is not.
  EXPECT_EQ(MemorySummaryFromMeminfo("MemTotal:       16303444 kB\nMemFree:  100 kB\nMemAvailable:    9000000 kB\n"),
            "8GB（可用）/ 16GB（总内存）");
  EXPECT_EQ(MemorySummaryFromMeminfo("MemTotal: 0 kB\n"), "");
  EXPECT_EQ(MemorySummaryFromMeminfo(""), "");
}

// Tests in this group expect some values to be absent before they set them, so each needs a start
// state without the values written by earlier tests.
class RegistryProbeTest : public testsupport::PrefixTest {};

TEST_F(RegistryProbeTest, PerformanceModeTextReadsOnlyAQword) {
  EXPECT_EQ(GetPerformanceModeText(), "");
  ASSERT_TRUE(platform::reg::SetQword(Hive::kCurrentUser, kPerformanceModeKey, kPerformanceModeValue, 2));
  EXPECT_EQ(GetPerformanceModeText(), "低");
  // This replaces the QWORD under the same name. A 0 would read as the highest mode if the type
  // were ignored, so the empty text shows that the type is checked.
  ASSERT_TRUE(platform::reg::SetDword(Hive::kCurrentUser, kPerformanceModeKey, kPerformanceModeValue, 0));
  EXPECT_EQ(GetPerformanceModeText(), "");
}

TEST(Memory, PrivateRegionsOfAMapsText) {
  const std::string maps =
      "55d0c0000000-55d0c0002000 r--p 00000000 08:01 1234   /usr/bin/prog\n"      // image, read-only
      "55d0c0002000-55d0c0003000 rw-p 00002000 08:01 1234   /usr/bin/prog\n"      // image data: 4 kB
      "55d0c1000000-55d0c1021000 rw-p 00000000 00:00 0      [heap]\n"             // 132 kB
      "7f0000000000-7f0000100000 ---p 00000000 00:00 0 \n"                        // reserved only
      "7f0000100000-7f0000200000 rw-p 00000000 00:00 0 \n"                        // 1024 kB
      "7f0000200000-7f0000300000 rw-s 00000000 00:05 77     /dev/shm/x\n"         // shared
      "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0      [stack]\n"            // 132 kB
      "7ffd00100000-7ffd00102000 r--p 00000000 00:00 0      [vvar]\n"
      "7ffd00102000-7ffd00104000 r-xp 00000000 00:00 0      [vdso]\n"
      "garbage line\n";
  // Only private writable regions count. Their sizes are 0x1000, 0x21000, 0x100000 and 0x21000
  // bytes, together 1292 kB.
  EXPECT_EQ(PrivateMemoryKbFromMaps(maps), 4u + 132u + 1024u + 132u);
  EXPECT_GT(GetProcessPrivateMemoryKb(getpid()), 0u);
  EXPECT_EQ(GetProcessPrivateMemoryKb(0), 0u);
}

TEST(Commands, CaptureCollectsBothStreamsAsBytes) {
  EXPECT_EQ(RunCommandCapture("sh -c \"printf out; printf err >&2\""), "outerr");
  // Quotes group words and are removed, and a quoted empty argument is still passed on, hence the
  // last bare "|".
  EXPECT_EQ(RunCommandCapture("printf \"%s|\" \"a b\" c \"\""), "a b|c||");
  // The doubled backslash leaves \000 for the printf program to turn into a NUL byte. The expected
  // string below needs its explicit length, because a plain literal would end at that NUL.
  const std::string with_nul = RunCommandCapture("printf \"a\\000b\"");
  EXPECT_EQ(with_nul, std::string("a\0b", 3));
  // More than a default Linux pipe holds (64 KiB), so the output must be read while the child is
  // still running; waiting for its exit first would block both sides.
  EXPECT_EQ(RunCommandCapture("head -c 300000 /dev/zero").size(), 300000u);
  EXPECT_EQ(RunCommandCapture("no-such-program-tavrins-test"), "");
  EXPECT_EQ(RunCommandCapture(""), "");
  // Nothing goes through a shell: the metacharacters are plain arguments.
  EXPECT_EQ(RunCommandCapture("echo $HOME ; true"), "$HOME ; true\n");
}

// A real child process with a chosen image name.
class ChildProcess {
 public:
  // Runs exe with its own path as argv[0]. The argv entries point into name and args, which must
  // stay alive until execv. If fork fails, pid_ stays negative, Stop does nothing, and the
  // callers' check for a positive pid reports it.
  ChildProcess(const fs::path& exe, std::vector<std::string> args) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      std::string name = exe.string();
      argv.push_back(name.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that the
      // child inherited from the test process.
      _exit(127);
    }
  }
  ~ChildProcess() { Stop(); }
  // waitpid reaps the killed child so that no zombie keeps the pid in the process table. Resetting
  // pid_ makes a second call harmless, such as the one from the destructor, and avoids signalling
  // a reused pid.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

TEST(Processes, RunningImageIsFoundIgnoringCase) {
  testsupport::TempDir dir;
  const fs::path exe = dir.path() / "TavrinsStore.exe";
  // The process gets its image name from this copy. The 30 seconds it sleeps outlast the search
  // below, which pauses for at most 200 times 10 ms.
  fs::copy_file("/bin/sleep", exe);
  ChildProcess child(exe, {"30"});
  ASSERT_GT(child.pid(), 0);
  int found = 0;
  // exec may not have happened yet when the first look is taken.
  for (int i = 0; i < 200 && found == 0; ++i) {
    found = IsProcessRunning("tavrinsstore.EXE");
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The result is the pid of the match, not just a yes, and 0 when there is none.
  EXPECT_EQ(found, child.pid());
  child.Stop();
  EXPECT_EQ(IsProcessRunning("TavrinsStore.exe"), 0);
}

TEST(Processes, CpuUsageOfABusyChildAndOfNoProcess) {
  EXPECT_EQ(GetProcessCpuUsage(0), -1);
  EXPECT_EQ(GetProcessCpuUsage(-3), -1);
  // Far above the highest pid Linux can assign, so no process can have it.
  EXPECT_EQ(GetProcessCpuUsage(0x3ffffff0), -1);
  ChildProcess busy("/bin/sh", {"-c", "while :; do :; done"});
  ASSERT_GT(busy.pid(), 0);
  const double usage = GetProcessCpuUsage(busy.pid());
  // Only the bounds are checked, since the share a busy loop gets depends on the load of the
  // machine.
  EXPECT_GE(usage, 0.0);
  EXPECT_LE(usage, 100.0);
}

// Every probe answers on this machine, in its documented form.
TEST_F(RegistryProbeTest, EveryProbeAnswersHere) {
  const int support = GetCpuVirtualizationSupport();
  EXPECT_TRUE(support >= -1 && support <= 1);
  const int hyperv = GetHyperVState();
  EXPECT_TRUE(hyperv == 0 || hyperv == 1);
  const int vt = GetVtState();
  EXPECT_TRUE(vt >= -1 && vt <= 1);
  EXPECT_FALSE(IsWindows7());

  int vendor = -1;
  std::string brand;
  GetCpuInfo(vendor, brand);
  EXPECT_GE(vendor, 0);
  EXPECT_LE(vendor, 3);
  EXPECT_FALSE(brand.empty());
  const std::string flags = GetCpuInstructionFlags();
  EXPECT_FALSE(flags.empty());
  EXPECT_EQ(flags.find_first_not_of("01"), std::string::npos) << flags;

  EXPECT_TRUE(testing::internal::RE::PartialMatch(GetOsVersion(), testing::internal::RE("^[0-9]+\\.[0-9]+\\.[0-9]+$")))
      << GetOsVersion();
  // Holds on an x86_64 machine, the only name among the mapping test's cases that gives "x64".
  EXPECT_EQ(GetArchitecture(), "x64");
  EXPECT_FALSE(GetOsDescription().empty());

  const std::string resolution = GetScreenResolution();
  EXPECT_TRUE(testing::internal::RE::PartialMatch(resolution, testing::internal::RE("^[0-9]+x[0-9]+$"))) << resolution;
  const std::string dpi = GetDpiScale();
  EXPECT_TRUE(testing::internal::RE::PartialMatch(dpi, testing::internal::RE("^[0-9]+\\.[0-9][0-9]$"))) << dpi;
  const std::string inches = GetScreenInches();
  EXPECT_TRUE(inches == "-1" || testing::internal::RE::PartialMatch(inches, testing::internal::RE("^[0-9]+\\.[0-9]$")))
      << inches;

  PowerInfo power;
  GetPowerStatus(power);
  EXPECT_GE(power.battery_fraction, 0.0);
  EXPECT_LE(power.battery_fraction, 1.0);

  EXPECT_EQ(GetSecuritySoftwareType(), 0);
  EXPECT_FALSE(IsStoreProcess());
  EXPECT_TRUE(WmiQueryString("SELECT * FROM Win32_Processor", "Name").has_value());
  EXPECT_FALSE(WmiQueryString("SELECT * FROM Win32_Fan", "Name").has_value());

  const auto summary = BuildSystemSummary();
  // An assertion that ends the test, because the lines below index up to entry 8.
  ASSERT_EQ(summary.size(), 9u);
  EXPECT_EQ(summary[0].first, "操作系统");
  EXPECT_EQ(summary[3].first, "内存");
  EXPECT_NE(summary[3].second.find("GB（总内存）"), std::string::npos);
  EXPECT_EQ(summary[6].second, "1.0.0.0");
  EXPECT_EQ(summary[8].first, "性能配置");
}

TEST_F(RegistryProbeTest, DpiScaleStoredByTheStoreWins) {
  ASSERT_TRUE(platform::reg::SetString(Hive::kCurrentUser, "SOFTWARE\\Orvenic\\Tavrins\\Tavrins", "CurrentDpi", "1.75"));
  EXPECT_EQ(GetDpiScale(), "1.75");
}

TEST_F(RegistryProbeTest, SecuritySoftwareTypeIsReadOnceStored) {
  // This 0 is not final: the same call has to pick up a value stored later. Once a QWORD has been
  // accepted, further changes in the registry no longer show.
  EXPECT_EQ(GetSecuritySoftwareType(), 0);
  ASSERT_TRUE(platform::reg::SetDword(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", kSecuritySoftwareTypeValue, 10));
  EXPECT_EQ(GetSecuritySoftwareType(), 0);  // only a QWORD counts
  ASSERT_TRUE(platform::reg::SetQword(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", kSecuritySoftwareTypeValue, 10010));
  EXPECT_EQ(GetSecuritySoftwareType(), 10010);
  ASSERT_TRUE(platform::reg::SetQword(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", kSecuritySoftwareTypeValue, 1));
  EXPECT_EQ(GetSecuritySoftwareType(), 10010);  // cached
}

}  // namespace
