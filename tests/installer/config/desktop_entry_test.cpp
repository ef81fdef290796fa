// The host desktop's entries beside the shortcuts, and the tavrins:// handler: checked with
// the desktop's own tools (desktop-file-validate, xdg-mime, gio) under temporary XDG folders.
#include "installer/config/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "installer/config/global_config.h"
#include "installer/config/registration.h"
#include "run_util.h"
#include "settings/settings_store.h"
#include "support/temp_prefix.h"
#include "test_util.h"

using namespace installer;

namespace {

namespace fs = std::filesystem;

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DesktopEntryText, ExecArgumentsAreQuotedByTheRules) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"--from", "--from"},
      {"/p/Program Files/x.exe", "\"/p/Program Files/x.exe\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"$HOME", "\"\\$HOME\""},
      {"back`tick", "\"back\\`tick\""},
      {"C:\\x", "\"C:\\\\x\""},
      {"50%", "50%%"},
      {"it's", "\"it's\""},
      {"a;b", "\"a;b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteExecArgument(c.arg), c.quoted) << c.arg;
}

TEST(DesktopEntryText, ValueEscapesApplyAfterQuoting) {
  DesktopEntry e;
  e.name = "Name\\with\nbreak";
  e.exec = {"env", "C:\\x"};
  const std::string text = DesktopEntryText(e);
  // A literal back-slash in a quoted argument takes four in the file.
  EXPECT_NE(text.find("Exec=env \"C:\\\\\\\\x\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Name\\\\with\\nbreak\n"), std::string::npos) << text;
}

TEST(MimeApps, SetValueKeepsEverythingElse) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "[Default Applications]\nk=v;\n"},
      {"[Default Applications]\nx=y;\n", "[Default Applications]\nx=y;\nk=v;\n"},
      {"[Default Applications]\nk=old;\nx=y;\n", "[Default Applications]\nk=v;\nx=y;\n"},
      {"[Added Associations]\nk=a;\n", "[Added Associations]\nk=a;\n\n[Default Applications]\nk=v;\n"},
      {"[Default Applications]\nx=y;\n\n[Other]\nk=z;\n", "[Default Applications]\nx=y;\nk=v;\n\n[Other]\nk=z;\n"},
      {"# comment\n[Default Applications]\nkk=w;\n", "# comment\n[Default Applications]\nkk=w;\nk=v;\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetMimeAppsValue(c.before, "Default Applications", "k", "v;"), c.after) << c.before;
  }
}

class HostDesktop : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path().string());
    env_.Set("XDG_DATA_HOME", (home_.path() / "share").string());
    env_.Set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env_.Set("XDG_DESKTOP_DIR", (home_.path() / "Bureau").string());
    env_.Set("XDG_DATA_DIRS", std::nullopt);
    env_.Set("XDG_CONFIG_DIRS", std::nullopt);
    env_.Set("XDG_CURRENT_DESKTOP", std::nullopt);
    env_.Set("DESKTOP_SESSION", std::nullopt);
    env_.Set("KDE_FULL_SESSION", std::nullopt);
    env_.Set("GNOME_DESKTOP_SESSION_ID", std::nullopt);
    settings::SettingsStore::Instance().Init("Tavrins");
    // A launcher that records how it was started.
    fs::create_directories(LauncherPath().parent_path());
    gctest::WriteFile(
        LauncherPath(),
        "#!/bin/sh\n{ echo \"prefix=$TAVRINS_PREFIX\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > \"" +
            record_.string() + ".tmp\" && mv \"" + record_.string() + ".tmp\" \"" + record_.string() + "\"\n");
    fs::permissions(LauncherPath(), fs::perms::owner_all);
  }
  fs::path Applications() const { return home_.path() / "share/applications"; }
  fs::path HostDesk() const { return home_.path() / "Bureau"; }
  fs::path StartMenuEntry() const { return Applications() / "tavrins-OrvenicKwzora.desktop"; }
  fs::path DesktopEntryFile() const { return HostDesk() / "OrvenicKwzora.desktop"; }
  static fs::path PrefixDesktop() { return platform::GetKnownFolder(platform::KnownFolder::kDesktop); }
  static fs::path StartMenu() { return platform::GetKnownFolder(platform::KnownFolder::kCommonPrograms); }

  // What the launcher recorded, waiting a little for a launch in the background.
  std::string Recorded() {
    for (int i = 0; i < 100 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return gctest::ReadFile(record_);
  }
  std::string Expected(const std::vector<std::string>& args) const {
    std::string out = "prefix=" + prefix_.path().string() + "\n";
    for (const auto& a : args) out += "arg=" + a + "\n";
    return out;
  }
  static void ExpectValid(const fs::path& entry) {
    auto r = gctest::RunProgram({"desktop-file-validate", entry.string()});
    EXPECT_EQ(r.status, 0) << entry << "\n" << r.out << gctest::ReadFile(entry);
    EXPECT_EQ(r.out, "") << entry;  // no warnings either
  }

  testsupport::TempDir home_;
  ScopedEnv env_;
  fs::path record_ = home_.path() / "launched.txt";
};

TEST_F(HostDesktop, EachShortcutGetsAValidEntryThatStartsTheLauncherInThisPrefix) {
  ASSERT_TRUE(CreateShortcuts(InstallChoices{}));
  ASSERT_TRUE(fs::exists(PrefixDesktop() / "OrvenicKwzora.lnk"));
  ASSERT_TRUE(fs::exists(StartMenu() / "OrvenicKwzora.lnk"));
  ASSERT_TRUE(fs::exists(DesktopEntryFile()));
  ASSERT_TRUE(fs::exists(StartMenuEntry()));
  ExpectValid(DesktopEntryFile());
  ExpectValid(StartMenuEntry());
  // Launchers on a desktop must be executable; menu entries need not be.
  EXPECT_NE(fs::status(DesktopEntryFile()).permissions() & fs::perms::owner_exec, fs::perms::none);

  // GLib starts it as a desktop would, with the same arguments the .lnk carries; the
  // launcher's path holds a blank ("Program Files").
  struct Case {
    fs::path entry;
    const char* from;
  } cases[] = {{DesktopEntryFile(), "2"}, {StartMenuEntry(), "4"}};
  for (const auto& c : cases) {
    fs::remove(record_);
    auto r = gctest::RunProgram({"gio", "launch", c.entry.string()});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Recorded(), Expected({"--from", c.from, "--launch-proc-name", "TavrinsStore.exe"})) << c.entry;
  }
}

TEST_F(HostDesktop, EntriesAreReplacedAndRemovedWithTheirLinks) {
  fs::create_directories(Applications());
  gctest::WriteFile(StartMenuEntry(), "[Desktop Entry]\nstale\n");
  ASSERT_TRUE(CreateShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu));
  EXPECT_EQ(gctest::ReadFile(StartMenuEntry()).find("stale"), std::string::npos);
  ExpectValid(StartMenuEntry());
  ASSERT_TRUE(CreateShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu));
  EXPECT_EQ(std::distance(fs::directory_iterator(Applications()), {}), 1);

  RemoveShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu);
  EXPECT_FALSE(fs::exists(StartMenu() / "OrvenicKwzora.lnk"));
  EXPECT_FALSE(fs::exists(StartMenuEntry()));

  // A link that cannot be saved leaves no entry behind either.
  ASSERT_TRUE(CreateShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu));
  ASSERT_TRUE(fs::exists(StartMenuEntry()));
  fs::remove(StartMenu() / "OrvenicKwzora.lnk");
  fs::create_directories(StartMenu() / "OrvenicKwzora.lnk" / "child");
  EXPECT_FALSE(CreateShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu));
  EXPECT_FALSE(fs::exists(StartMenuEntry()));
}

TEST_F(HostDesktop, DesktopEntryIsNamedLikeTheDesktopLink) {
  settings::SettingsStore::Instance().StoreClientType(4);
  ASSERT_TRUE(CreateShortcut(platform::KnownFolder::kDesktop, kShortcutDesktop));
  const fs::path entry = HostDesk() / "Kwzora：小游戏盒子.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(gctest::ReadFile(entry).find("Name=Kwzora：小游戏盒子\n"), std::string::npos);
  ExpectValid(entry);
}

TEST_F(HostDesktop, ProtocolHandlerAnswersAndReceivesTheWholeLink) {
  // Someone else's defaults stay as they were.
  fs::create_directories(Applications());
  gctest::WriteFile(Applications() / "mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop;\n");
  RegisterPlatform("3.2.1.0");
  const fs::path handler = Applications() / "tavrins-url-handler.desktop";
  ASSERT_TRUE(fs::exists(handler));
  ExpectValid(handler);
  const std::string list = gctest::ReadFile(Applications() / "mimeapps.list");
  EXPECT_NE(list.find("text/html=firefox.desktop;\n"), std::string::npos) << list;

  auto query = gctest::RunProgram({"xdg-mime", "query", "default", "x-scheme-handler/tavrins"});
  EXPECT_EQ(query.status, 0);
  EXPECT_EQ(query.out, "tavrins-url-handler.desktop\n");

  // Registered again (a second install): still one line for the scheme.
  RegisterPlatform("3.2.1.0");
  const std::string again = gctest::ReadFile(Applications() / "mimeapps.list");
  EXPECT_EQ(again, list);

  const std::string link = "tavrins://client/windowActive?kwz_downloader_channel_id=2001&silent=0";
  auto open = gctest::RunProgram({"gio", "open", link});
  ASSERT_EQ(open.status, 0) << open.out;
  EXPECT_EQ(Recorded(), Expected({link}));
}

TEST_F(HostDesktop, DesktopFolderComesFromUserDirsOrIsAbsent) {
  env_.Set("XDG_DESKTOP_DIR", std::nullopt);
  // No desktop folder at all: no entry, the link is still made.
  EXPECT_EQ(HostDesktopDir(), std::nullopt);
  ASSERT_TRUE(CreateShortcut(platform::KnownFolder::kDesktop, kShortcutDesktop));
  EXPECT_TRUE(fs::exists(PrefixDesktop() / "OrvenicKwzora.lnk"));

  fs::create_directories(home_.path() / "Desktop");
  EXPECT_EQ(HostDesktopDir(), home_.path() / "Desktop");

  fs::create_directories(home_.path() / "config");
  fs::create_directories(home_.path() / "Schreibtisch");
  gctest::WriteFile(home_.path() / "config/user-dirs.dirs",
                    "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(HostDesktopDir(), home_.path() / "Schreibtisch");
  // A user who set the desktop to the home folder gets nothing written into it.
  gctest::WriteFile(home_.path() / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
  EXPECT_EQ(HostDesktopDir(), std::nullopt);
}

}  // namespace
