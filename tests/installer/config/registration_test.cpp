/*
 * Checks what an installation leaves in Windows: the uninstall entry, the URL protocol, and the
 * desktop and start menu shortcuts. Registry, folders and paths belong to a test prefix, so
 * results are read back through the same platform layer, and shortcut contents through the
 * external program lnkinfo. A stored mark and the run's outcome decide whether shortcuts are made.
 * The settings store and the outcome are process-wide, so the fixture sets both up again before
 * each test.
 */
#include "installer/config/registration.h"

#include <gtest/gtest.h>

#include <string>

#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "run_util.h"
#include "settings/settings_store.h"
#include "support/temp_prefix.h"
#include "test_util.h"

using namespace installer;

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using reg::Hive;

// The desktop link passes 2 and the start menu link 4, so the launcher can tell where it was
// started from. The space at the end belongs to the expected text, since the check below looks for
// a line break right after it.
const char* kArguments = "--from \"2\" --launch-proc-name \"TavrinsStore.exe\" ";
const char* kStartArguments = "--from \"4\" --launch-proc-name \"TavrinsStore.exe\" ";

class Registration : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    settings::SettingsStore::Instance().Init("Tavrins");
    // An error left by an earlier test would make CreateShortcuts refuse to work here.
    RunOutcome::Instance().Reset();
  }
  InstallChoices choices_;  // both shortcuts, nothing changed
  static fs::path Desktop() { return platform::GetKnownFolder(platform::KnownFolder::kDesktop); }
  static fs::path StartMenu() { return platform::GetKnownFolder(platform::KnownFolder::kCommonPrograms); }
  static std::string Launcher() { return platform::ToWindowsPath(LauncherPath()); }
  static std::string LastLnk() {
    return reg::GetString(Hive::kCurrentUser, settings::SettingsStore::Instance().EnvKey() + "\\Values", "LastLnk")
        .value_or("<none>");
  }
};

TEST_F(Registration, UninstallEntryAndUrlProtocol) {
  RegisterPlatform("3.2.1.0");
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavrins";
  const std::string uninstaller = platform::ToWindowsPath(UninstallerPath());
  EXPECT_EQ(uninstaller, "C:\\Program Files\\Orvenic\\Tavrins\\Application\\Uninstall.exe");
  // Compares the complete list of names, so an additional value fails the test just as a missing
  // one does.
  EXPECT_EQ(reg::EnumValueNames(Hive::kLocalMachine, uninstall),
            (std::vector<std::string>{"DisplayIcon", "DisplayName", "DisplayVersion", "Publisher", "UninstallString"}));
  EXPECT_EQ(reg::GetString(Hive::kLocalMachine, uninstall, "DisplayIcon"), uninstaller);
  EXPECT_EQ(reg::GetString(Hive::kLocalMachine, uninstall, "UninstallString"), uninstaller);
  EXPECT_EQ(reg::GetString(Hive::kLocalMachine, uninstall, "DisplayName"), "OrvenicKwzora");
  EXPECT_EQ(reg::GetString(Hive::kLocalMachine, uninstall, "DisplayVersion"), "3.2.1.0");
  EXPECT_EQ(reg::GetString(Hive::kLocalMachine, uninstall, "Publisher"), "Orvenic科技(深圳)有限公司");

  const std::string launcher = Launcher();
  EXPECT_EQ(reg::GetString(Hive::kClassesRoot, "Tavrins", ""), "Tavrins class");
  EXPECT_EQ(reg::GetString(Hive::kClassesRoot, "Tavrins", "URL Protocol"), launcher);
  EXPECT_EQ(reg::GetString(Hive::kClassesRoot, "Tavrins\\DefaultIcon", "DefaultIcon"), launcher + ",1");
  // The value has to be present and empty; an absent one would not compare equal to "".
  EXPECT_EQ(reg::GetString(Hive::kClassesRoot, "Tavrins\\shell", ""), "");
  EXPECT_EQ(reg::GetString(Hive::kClassesRoot, "Tavrins\\shell\\open", ""), "");
  // HKCR lives in HKLM\SOFTWARE\Classes.
  EXPECT_TRUE(reg::KeyExists(Hive::kLocalMachine, "SOFTWARE\\Classes\\Tavrins\\shell\\open\\command"));

  // Opening a link runs the launcher with the whole link as its one argument.
  std::string command = reg::GetString(Hive::kClassesRoot, "Tavrins\\shell\\open\\command", "").value_or("");
  // The space in "b c" is the point: it splits the link into two arguments unless the registered
  // command puts quotes around %1.
  const std::string link = "tavrins://app/open?pkg=com.x&a=b c";
  // Does what the shell does when a link is opened. If the command had no %1, find would return
  // npos and replace would throw, so the test fails there too.
  command.replace(command.find("%1"), 2, link);
  EXPECT_EQ(platform::CommandLineToArgv(command), (std::vector<std::string>{launcher, link}));
}

// The fields down to client_type are the starting state and the choices; the rest is what must be
// found afterwards. desktop_name is filled in even where no link is expected, because its absence
// is checked under that name.
struct ShortcutCase {
  const char* label;
  bool mark_before;
  bool options_changed;
  int desktop, start_menu;
  int client_type;  // -1 = none stored
  bool desktop_link, start_link, mark_after;
  std::string desktop_name;
};

void PrintTo(const ShortcutCase& c, std::ostream* os) { *os << c.label; }

class Shortcuts : public Registration, public ::testing::WithParamInterface<ShortcutCase> {};

TEST_P(Shortcuts, FollowChoicesAndMark) {
  const ShortcutCase& c = GetParam();
  if (c.mark_before) {
    ASSERT_TRUE(SetMark(kDesktopLinkMark));
  }
  if (c.client_type != -1) {
    ASSERT_TRUE(settings::SettingsStore::Instance().StoreClientType(c.client_type));
  }
  InstallChoices choices;
  choices.options_changed = c.options_changed;
  choices.create_desktop_link = c.desktop;
  choices.create_start_menu_link = c.start_menu;

  EXPECT_TRUE(CreateShortcuts(choices));
  EXPECT_EQ(fs::exists(Desktop() / (c.desktop_name + ".lnk")), c.desktop_link);
  // The start menu name is fixed; only the desktop name follows the client type.
  EXPECT_EQ(fs::exists(StartMenu() / "OrvenicKwzora.lnk"), c.start_link);
  EXPECT_EQ(IsMarkSet(kDesktopLinkMark), c.mark_after);
  // The name is recorded only when a desktop link was really made.
  EXPECT_EQ(LastLnk(), c.desktop_link ? c.desktop_name : "<none>");
  // Nothing else is written into the folders.
  size_t files = 0;
  for (const auto& dir : {Desktop(), StartMenu()}) files += std::distance(fs::directory_iterator(dir), {});
  // Counting the entries catches a leftover temporary file or a link under another name.
  EXPECT_EQ(files, size_t(c.desktop_link) + size_t(c.start_link));
}

// The mark limits the desktop link to one creation and does not touch the start menu link. Turning
// the link off sets the mark only when the user changed the options. In configured_off_no_mark it
// stays clear, so a later run that has the link switched on can still create it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Shortcuts,
    ::testing::Values(
        ShortcutCase{"first_install", false, false, 1, 1, -1, true, true, true, "OrvenicKwzora"},
        ShortcutCase{"mark_set_no_second_desktop_link", true, false, 1, 1, -1, false, true, true, "OrvenicKwzora"},
        ShortcutCase{"user_declined_sets_mark", false, true, 0, 1, -1, false, true, true, "OrvenicKwzora"},
        ShortcutCase{"configured_off_no_mark", false, false, 0, 1, -1, false, true, false, "OrvenicKwzora"},
        ShortcutCase{"changed_but_kept_on", false, true, 1, 0, -1, true, false, true, "OrvenicKwzora"},
        ShortcutCase{"client_type_4_name", false, false, 1, 1, 4, true, true, true, "Kwzora：小游戏盒子"},
        ShortcutCase{"other_client_type_name", false, false, 1, 1, 3, true, true, true, "OrvenicKwzora"}),
    [](const auto& info) { return std::string(info.param.label); });

// After a failed run the launcher the shortcuts would start is not there.
TEST_F(Registration, NoShortcutsAfterAFailedRun) {
  RunOutcome::Instance().SetError(TaskError(InstallError::kSetup, {1}));
  EXPECT_FALSE(CreateShortcuts(choices_));
  RunOutcome::Instance().Reset();
  EXPECT_FALSE(fs::exists(Desktop() / "OrvenicKwzora.lnk"));
  EXPECT_FALSE(fs::exists(StartMenu() / "OrvenicKwzora.lnk"));
  // The mark must stay clear, or the next successful run would take the desktop link as already
  // dealt with.
  EXPECT_FALSE(IsMarkSet(kDesktopLinkMark));
}

TEST_F(Registration, MarkNeedsANonZeroQword) {
  const std::string key = settings::SettingsStore::Instance().ProductKey() + "\\Mark";
  EXPECT_FALSE(IsMarkSet(kDesktopLinkMark));
  // A string "1" under the right name does not count: the type is checked as well as the value.
  ASSERT_TRUE(reg::SetString(Hive::kCurrentUser, key, kDesktopLinkMark, "1"));
  EXPECT_FALSE(IsMarkSet(kDesktopLinkMark));
  ASSERT_TRUE(reg::SetQword(Hive::kCurrentUser, key, kDesktopLinkMark, 0));
  EXPECT_FALSE(IsMarkSet(kDesktopLinkMark));
  ASSERT_TRUE(SetMark(kDesktopLinkMark));
  EXPECT_EQ(reg::GetQword(Hive::kCurrentUser, key, kDesktopLinkMark), 1u);
}

TEST_F(Registration, ExistingStartMenuLinkIsReplacedNotDuplicated) {
  fs::path link = StartMenu() / "OrvenicKwzora.lnk";
  gctest::WriteFile(link, "old shortcut");
  // A dangling symlink where the desktop link goes is removed, not followed.
  fs::path outside = prefix_.path() / "outside.lnk";
  // The link's target does not exist, and fs::exists follows links, so a test for an existing file
  // would miss this one. Writing through it would create a file outside the desktop folder.
  fs::create_symlink(outside, Desktop() / "OrvenicKwzora.lnk");

  ASSERT_TRUE(CreateShortcuts(choices_));
  EXPECT_NE(gctest::ReadFile(link), "old shortcut");
  EXPECT_EQ(std::distance(fs::directory_iterator(StartMenu()), {}), 1);
  // This file would exist if the shortcut had been written through the symlink.
  EXPECT_FALSE(fs::exists(outside));
  // Needed besides the next check, because is_regular_file follows symlinks and would accept one
  // that points to a regular file.
  EXPECT_FALSE(fs::is_symlink(Desktop() / "OrvenicKwzora.lnk"));
  EXPECT_TRUE(fs::is_regular_file(Desktop() / "OrvenicKwzora.lnk"));
}

TEST_F(Registration, UnwritableFolderFailsAndLeavesNoLink) {
  // A directory squatting on the link's name cannot be replaced by a file.
  fs::create_directories(StartMenu() / "OrvenicKwzora.lnk" / "child");
  EXPECT_FALSE(CreateShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu));
  // The child makes the directory non-empty, so a plain remove fails on it. Finding it afterwards
  // shows that the failure did not lead to a recursive delete.
  EXPECT_TRUE(fs::is_directory(StartMenu() / "OrvenicKwzora.lnk" / "child"));
}

// lnkinfo (liblnk) reads what we wrote.
class LnkInfo : public Registration, public ::testing::WithParamInterface<int> {};

// Runs once with no stored client type and once with type 4, whose desktop name contains non-ASCII
// characters. An independent reader is used so that a mistake in the written format cannot be
// hidden by a matching one in our own code.
TEST_P(LnkInfo, ShowsTargetAndArguments) {
  const int client_type = GetParam();
  if (client_type != -1) {
    ASSERT_TRUE(settings::SettingsStore::Instance().StoreClientType(client_type));
  }
  ASSERT_TRUE(CreateShortcuts(choices_));
  struct Expect {
    fs::path file;
    const char* arguments;
  };
  // The desktop name has to be asked for after the client type is stored, since it depends on it.
  const Expect links[] = {{Desktop() / (DesktopShortcutName() + ".lnk"), kArguments},
                          {StartMenu() / "OrvenicKwzora.lnk", kStartArguments}};
  for (const auto& l : links) {
    gctest::RunResult r = gctest::RunProgram({"lnkinfo", l.file.string()});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Local path\t\t\t: " + Launcher() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("Command line arguments\t\t: ") + l.arguments + "\n"), std::string::npos) << r.out;
    // lnkinfo prints this line only for links that carry such a field, so its absence shows that
    // no description was written; the next check does the same for the icon.
    EXPECT_EQ(r.out.find("Description"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Icon location"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(ClientTypes, LnkInfo, ::testing::Values(-1, 4));

}  // namespace
