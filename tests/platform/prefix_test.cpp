/*
 * Checks how host paths and Windows paths translate into each other, where drive letters come
 * from, and which folders and names a prefix supplies. The fixtures inherit a temporary prefix,
 * `prefix_`, and the tests shape its tree on disk (drive_c, links under dosdevices) before they
 * ask the platform functions about it. Expected values are built from that same path, so the
 * location of the temporary directory does not matter. The tests that change environment variables
 * affect the whole process, not just themselves.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/prefix.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

class PrefixPaths : public testsupport::PrefixTest {
 protected:
  fs::path C() const { return prefix_.path() / "drive_c"; }
};

TEST_F(PrefixPaths, PrefixFollowsTheEnvironmentOnEveryCall) {
  EXPECT_EQ(Prefix(), prefix_.path());
  EXPECT_TRUE(fs::is_directory(prefix_.path() / "drive_c"));
  {
    // The inner prefix takes over while it lives and the outer one is back when the scope ends, so
    // a result of Prefix() kept from an earlier call would fail here.
    testsupport::TempPrefix other;
    EXPECT_EQ(Prefix(), other.path());
  }
  EXPECT_EQ(Prefix(), prefix_.path());
}

TEST(PrefixDefault, FallsBackToXdgDataHome) {
  testsupport::TempDir xdg;
  const char* old = std::getenv("TAVRINS_PREFIX");
  // Copied before unsetenv, because the text `old` points to need not survive a change of the
  // environment. Afterwards `old` only tells whether the variable was set.
  const std::string saved = old ? old : "";
  unsetenv("TAVRINS_PREFIX");
  setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
  EXPECT_EQ(Prefix(), xdg.path() / "tavrins" / "prefix");
  unsetenv("XDG_DATA_HOME");
  if (old) setenv("TAVRINS_PREFIX", saved.c_str(), 1);
}

TEST_F(PrefixPaths, WindowsPathsMapOntoDriveC) {
  // Doubled and trailing separators vanish, "." is dropped and ".." takes away the part before it,
  // so C:\a\.\b\..\c ends at drive_c/a/c. A bare "C:" means the drive's root, not a current
  // directory on it.
  struct Case {
    const char* windows;
    fs::path host;
  } cases[] = {
      {"C:\\Program Files\\X", C() / "Program Files" / "X"},
      {"c:\\Program Files\\X", C() / "Program Files" / "X"},
      {"C:/mixed/slashes\\here", C() / "mixed" / "slashes" / "here"},
      {"C:\\", C()},
      {"C:", C()},
      {"C:\\a\\\\b\\", C() / "a" / "b"},
      // ".." never climbs above the drive root, as on Windows.
      {"C:\\..\\..\\etc\\passwd", C() / "etc" / "passwd"},
      {"C:\\a\\.\\b\\..\\c", C() / "a" / "c"},
      {"\\\\?\\C:\\long", C() / "long"},
      // Unknown drive and relative text: slashes only.
      {"Q:\\x\\y", fs::path("Q:/x/y")},
      {"rel\\dir", fs::path("rel/dir")},
  };
  for (const auto& c : cases) EXPECT_EQ(FromWindowsPath(c.windows), c.host) << c.windows;
}

TEST_F(PrefixPaths, HostPathsMapBackToWindowsTexts) {
  EXPECT_EQ(ToWindowsPath(C() / "Program Files" / "X"), "C:\\Program Files\\X");
  // Only the root ends in a backslash; a folder below it is written without one.
  EXPECT_EQ(ToWindowsPath(C()), "C:\\");
  // The folder "a" does not exist, so the ".." must be resolved without its help.
  EXPECT_EQ(ToWindowsPath(C() / "a" / ".." / "b"), "C:\\b");
  EXPECT_EQ(ToWindowsPath("/definitely/elsewhere"), "Z:\\definitely\\elsewhere");
  // A sibling whose name merely starts like drive_c is not on C: (only on Z:, the host's root).
  EXPECT_EQ(ToWindowsPath(prefix_.path() / "drive_cx" / "f")[0], 'Z');
  EXPECT_EQ(ToWindowsPath(""), "");
}

TEST_F(PrefixPaths, FurtherDrivesComeFromDosDevices) {
  testsupport::TempDir data;
  fs::create_directories(prefix_.path() / "dosdevices");
  fs::create_directory_symlink(data.path(), prefix_.path() / "dosdevices" / "d:");
  // A dangling letter and a Wine device entry are not drives.
  fs::create_directory_symlink(prefix_.path() / "missing", prefix_.path() / "dosdevices" / "e:");
  fs::create_directory_symlink(data.path(), prefix_.path() / "dosdevices" / "d::");

  // Bit n stands for the letter 'A' + n: C is 2, D is 3, Z is 25, which gives 0x200000C. Z: counts
  // although this test makes no link for it.
  EXPECT_EQ(LogicalDrives(), (1u << 2) | (1u << 3) | (1u << 25));
  // The root is the link's own path, not its target, and FromWindowsPath builds on that form.
  EXPECT_EQ(DriveRoot('d'), prefix_.path() / "dosdevices" / "d:");
  EXPECT_TRUE(DriveRoot('E').empty());
  EXPECT_TRUE(DriveRoot('?').empty());
  EXPECT_EQ(FromWindowsPath("D:\\games\\x"), DriveRoot('D') / "games" / "x");
  // The real directory behind the link is on D: too.
  EXPECT_EQ(DriveOf(data.path() / "games"), 'D');
  EXPECT_EQ(ToWindowsPath(data.path() / "games" / "x"), "D:\\games\\x");
  EXPECT_EQ(DriveOf(C() / "x"), 'C');
  EXPECT_EQ(DriveOf("/nowhere/at/all"), 'Z');
}

// Z: as the host's root, in the layouts a prefix may have.
enum class ZLayout { kNewPrefix, kOldPrefixWithoutLink, kLinkToRoot };

// Lay() wipes the prefix and rebuilds it in one layout, then adds D: as a link to `data_`. It has
// to run before anything else is put into the prefix. `outside_` is the folder that no drive but
// Z: can reach.
class HostRootDrive : public PrefixPaths {
 protected:
  void Lay(ZLayout layout) {
    const fs::path z = prefix_.path() / "dosdevices" / "z:";
    // remove_all deletes a symlink itself and does not follow it, so a z: link to "/" left by the
    // layout before does not lead out of the prefix.
    fs::remove_all(prefix_.path());
    switch (layout) {
      case ZLayout::kNewPrefix: Prefix(); break;  // made by the program itself
      case ZLayout::kOldPrefixWithoutLink: fs::create_directories(C()); break;
      case ZLayout::kLinkToRoot:
        fs::create_directories(C());
        fs::create_directories(z.parent_path());
        fs::create_directory_symlink("/", z);
        break;
    }
    // The old layout has no dosdevices folder yet; where it exists, this does nothing.
    fs::create_directories(prefix_.path() / "dosdevices");
    fs::create_directory_symlink(data_.path(), prefix_.path() / "dosdevices" / "d:");
  }
  // "Z:\a\b" for /a/b.
  static std::string OnZ(const fs::path& host) {
    std::string s = "Z:";
    for (const auto& part : host.relative_path()) s += "\\" + part.string();
    // The root has no parts, so the loop leaves a bare "Z:" for it, which lacks the backslash.
    return host == "/" ? "Z:\\" : s;
  }
  testsupport::TempDir data_;
  testsupport::TempDir outside_;
};

TEST_F(HostRootDrive, EveryHostFolderHasAWindowsPath) {
  // Made canonical because rows on Z: demand this exact path back.
  const fs::path out = fs::canonical(outside_.path());
  struct Case {
    const char* name;
    fs::path host;
    std::string windows;
    char drive;
  } cases[] = {
      {"inside C", C() / "Program Files" / "X", "C:\\Program Files\\X", 'C'},
      {"inside another drive", data_.path() / "games", "D:\\games", 'D'},
      {"outside every drive", out / "Games", OnZ(out / "Games"), 'Z'},
      {"the host root itself", "/", "Z:\\", 'Z'},
      {"non-ASCII outside every drive", out / "游戏" / "Über", OnZ(out / "游戏" / "Über"), 'Z'},
  };
  for (ZLayout layout : {ZLayout::kNewPrefix, ZLayout::kOldPrefixWithoutLink, ZLayout::kLinkToRoot}) {
    Lay(layout);
    SCOPED_TRACE(static_cast<int>(layout));
    // The layouts differ on disk, yet the checks below are the same for all three: without a link,
    // Z: still stands for the host's root.
    EXPECT_EQ(fs::is_symlink(prefix_.path() / "dosdevices" / "z:"), layout != ZLayout::kOldPrefixWithoutLink);
    EXPECT_EQ(DriveRoot('z'), "/");
    EXPECT_TRUE(LogicalDrives() & (1u << 25));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(DriveOf(c.host), c.drive);
      EXPECT_EQ(WindowsPathOnDrive(c.host), c.windows);
      const auto back = HostPathOnDrive(c.windows);
      ASSERT_TRUE(back);
      // On D: the way back gives dosdevices/d:/games while the row holds the real path, so both
      // are resolved first. The weak form is needed since the last parts may not exist.
      EXPECT_EQ(fs::weakly_canonical(*back), fs::weakly_canonical(c.host));
      // On Z: the host path comes back as it is, not through a link of the prefix.
      if (c.drive == 'Z') {
        EXPECT_EQ(*back, c.host);
      }
    }
  }
}

TEST_F(HostRootDrive, AZLinkToAnotherFolderIsAnOrdinaryDrive) {
  Lay(ZLayout::kOldPrefixWithoutLink);
  testsupport::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), prefix_.path() / "dosdevices" / "z:");
  EXPECT_EQ(DriveRoot('Z'), prefix_.path() / "dosdevices" / "z:");
  EXPECT_EQ(WindowsPathOnDrive(elsewhere.path() / "a"), "Z:\\a");
  // With z: pointing elsewhere, nothing covers the whole host any more, and a folder outside the
  // drives has no Windows path.
  EXPECT_FALSE(WindowsPathOnDrive(fs::canonical(outside_.path())));
  EXPECT_EQ(HostPathOnDrive("Z:\\a"), prefix_.path() / "dosdevices" / "z:" / "a");
}

TEST_F(PrefixPaths, NestedDriveWinsByLongestRoot) {
  fs::create_directories(C() / "mnt" / "inner");
  fs::create_directories(prefix_.path() / "dosdevices");
  fs::create_directory_symlink(C() / "mnt" / "inner", prefix_.path() / "dosdevices" / "f:");
  // This path lies under the roots of both C: and F:. The deeper root, F:, has to win, whatever
  // the order of the letters.
  EXPECT_EQ(DriveOf(C() / "mnt" / "inner" / "x"), 'F');
  EXPECT_EQ(DriveOf(C() / "mnt" / "x"), 'C');
}

TEST_F(PrefixPaths, KnownFoldersAreCreatedUnderDriveC) {
  const fs::path user = C() / "users" / UserName();
  struct Case {
    KnownFolder folder;
    fs::path expected;
  } cases[] = {
      {KnownFolder::kProgramFiles, C() / "Program Files"},
      {KnownFolder::kCommonPrograms, C() / "ProgramData/Microsoft/Windows/Start Menu/Programs"},
      {KnownFolder::kRoamingAppData, user / "AppData/Roaming"},
      {KnownFolder::kTemp, user / "AppData/Local/Temp"},
      {KnownFolder::kDesktop, user / "Desktop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetKnownFolder(c.folder), c.expected);
    // The test makes none of these folders, so they must exist by the time the call above returns.
    EXPECT_TRUE(fs::is_directory(c.expected)) << c.expected;
  }
  EXPECT_EQ(TempPath(), user / "AppData/Local/Temp");
  EXPECT_FALSE(UserName().empty());
}

// The account's name from the user database, whatever USER says (the probe thread asks too).
TEST(UserName, ComesFromTheUserDatabase) {
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  // getpwuid returns static storage that a later lookup may overwrite, so the name is copied
  // before UserName() runs.
  const std::string expected = pw->pw_name;
  const char* old = std::getenv("USER");
  const std::string saved = old ? old : "";
  setenv("USER", "not-the-account", 1);
  EXPECT_EQ(UserName(), expected);
  if (old) {
    setenv("USER", saved.c_str(), 1);
  } else {
    // A variable that was not set is removed again, since an empty USER is not the same as none.
    unsetenv("USER");
  }
}

}  // namespace
