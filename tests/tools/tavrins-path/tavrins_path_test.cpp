// tavrins-path maps Windows paths of the prefix to host paths and back, on every drive, and
// refuses a path on no drive with one line instead of guessing a relative folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/prefix.h"
#include "support/temp_prefix.h"
#include "tools/cli/run_tool.h"

namespace {

namespace fs = std::filesystem;
using toolstest::LineCount;
using toolstest::RunTool;
using toolstest::ToolRun;

std::string Tool() { return (testsupport::BinDir() / "tavrins-path").string(); }

std::string Chomp(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class TavrinsPath : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    // D: a host folder, Z: the host's root, as Windows-compatibility layers set them up.
    fs::create_directories(prefix_.path() / "dosdevices");
    fs::create_symlink(data_.path(), prefix_.path() / "dosdevices" / "d:");
    fs::create_symlink("/", prefix_.path() / "dosdevices" / "z:");
  }
  ToolRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), Tool());
    return RunTool(args);
  }
  testsupport::TempDir data_;
};

TEST_F(TavrinsPath, WindowsPathsRoundTripOnEveryDrive) {
  const fs::path c = prefix_.path() / "drive_c";
  struct Case {
    const char* windows;
    fs::path host;
  } cases[] = {
      {"C:\\Program Files\\Orvenic\\Tavrins", c / "Program Files/Orvenic/Tavrins"},
      {"C:\\", c},
      {"D:\\TavrinsData\\Component\\Image", prefix_.path() / "dosdevices/d:/TavrinsData/Component/Image"},
      // Z: gives plain host paths, not paths through the prefix's link.
      {"Z:\\usr\\share", "/usr/share"},
  };
  for (const auto& k : cases) {
    ToolRun to_host = Run({"-u", k.windows});
    ASSERT_EQ(to_host.status, 0) << k.windows << ": " << to_host.err;
    EXPECT_EQ(fs::path(Chomp(to_host.out)), k.host) << k.windows;
    ToolRun back = Run({"-w", Chomp(to_host.out)});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(Chomp(back.out), k.windows);
    EXPECT_EQ(back.err, "");
  }
}

TEST_F(TavrinsPath, HostPathsRoundTripOnEveryDrive) {
  fs::create_directories(data_.path() / "x y");
  struct Case {
    fs::path host;
    const char* windows;
  } cases[] = {
      {prefix_.path() / "drive_c/users/someone/Desktop", "C:\\users\\someone\\Desktop"},
      // The folder a drive links to maps onto that drive, not onto Z: (the longest root wins).
      {data_.path() / "x y", "D:\\x y"},
      {"/etc/hostname", "Z:\\etc\\hostname"},
  };
  for (const auto& k : cases) {
    ToolRun to_windows = Run({"-w", k.host.string()});
    ASSERT_EQ(to_windows.status, 0) << k.host << ": " << to_windows.err;
    EXPECT_EQ(Chomp(to_windows.out), k.windows);
    ToolRun back = Run({"-u", Chomp(to_windows.out)});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(fs::weakly_canonical(Chomp(back.out)), fs::weakly_canonical(k.host)) << k.windows;
  }
}

TEST_F(TavrinsPath, SeveralPathsGiveOneLineEach) {
  ToolRun r = Run({"-u", "C:\\a", "D:\\b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            (prefix_.path() / "drive_c/a").string() + "\n" + (prefix_.path() / "dosdevices/d:/b").string() + "\n");
}

TEST_F(TavrinsPath, RelativeHostPathIsTakenFromTheWorkingDirectory) {
  fs::create_directories(prefix_.path() / "drive_c/work");
  ToolRun r = RunTool({Tool(), "-w", "sub/file.txt"}, {}, prefix_.path() / "drive_c/work");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "C:\\work\\sub\\file.txt\n");
}

// A prefix made before it had the z: link still maps the whole host on Z:.
TEST_F(TavrinsPath, PrefixWithoutTheZLinkStillHasTheHostOnZ) {
  fs::create_directories(prefix_.path() / "drive_c");  // an existing prefix, not a new one
  fs::remove(prefix_.path() / "dosdevices" / "z:");
  ToolRun w = Run({"-w", "/etc/hostname", "/"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out, "Z:\\etc\\hostname\nZ:\\\n");
  ToolRun u = Run({"-u", "Z:\\etc\\hostname", "z:"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, "/etc/hostname\n/\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(prefix_.path() / "dosdevices" / "z:")));  // nothing written
}

TEST_F(TavrinsPath, PathOnNoDriveIsAnErrorWithOneLine) {
  // Only a Z: mapped to some other folder leaves host paths on no drive.
  testsupport::TempDir elsewhere;
  fs::remove(prefix_.path() / "dosdevices" / "z:");
  fs::create_symlink(elsewhere.path(), prefix_.path() / "dosdevices" / "z:");
  struct Case {
    const char* option;
    const char* path;
  } cases[] = {
      {"-u", "Q:\\Program Files\\Orvenic"},  // no such drive
      {"-u", "Program Files\\Orvenic"},      // relative
      {"-u", "C:Program Files"},             // relative to the drive's current folder
      {"-u", "\\\\server\\share\\x"},        // network path
      {"-u", ""},
      {"-w", "/etc/hostname"},
  };
  for (const auto& k : cases) {
    ToolRun r = Run({k.option, k.path});
    EXPECT_EQ(r.status, 1) << k.path;
    EXPECT_EQ(r.out, "") << k.path;
    EXPECT_EQ(LineCount(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("no drive"), std::string::npos) << r.err;
  }
  // The good ones are still printed; the status tells one failed.
  ToolRun mixed = Run({"-u", "C:\\ok", "Q:\\bad"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.out, (prefix_.path() / "drive_c/ok").string() + "\n");
  EXPECT_EQ(LineCount(mixed.err), 1u);
}

TEST_F(TavrinsPath, UsageErrors) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-u"}, {"-x", "C:\\"}, {"C:\\"}}) {
    ToolRun r = Run(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
  // After "--" a path may start with a dash.
  ToolRun dash = Run({"-w", "--", (prefix_.path() / "drive_c/-x").string()});
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(dash.out, "C:\\-x\n");
}

TEST(TavrinsPathDefault, UsesTheDefaultPrefixWithoutTavrinsPrefix) {
  testsupport::TempDir xdg;
  ToolRun r = RunTool({Tool(), "-u", "C:\\Program Files"},
                      {{"TAVRINS_PREFIX", std::nullopt}, {"XDG_DATA_HOME", xdg.path().string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (xdg.path() / "tavrins/prefix/drive_c/Program Files").string() + "\n");
}

// The mapping the tool prints is the one the installer uses.
TEST_F(TavrinsPath, AgreesWithTheInstallersMapping) {
  for (const char* w : {"C:\\Program Files\\Orvenic\\Tavrins\\Application", "D:\\TavrinsData", "c:\\a\\..\\b"}) {
    ToolRun r = Run({"-u", w});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(fs::path(Chomp(r.out)), platform::FromWindowsPath(w)) << w;
  }
}

}  // namespace
