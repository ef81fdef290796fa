// The host desktop's entries beside the shortcuts, and the tavrins:// handler: checked with
// the desktop's own tools (desktop-file-validate, xdg-mime, gio) under temporary XDG folders.
#include "installer/config/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "installer/config/global_config.h"
#include "installer/config/registration.h"
#include "run_util.h"
#include "settings/settings_store.h"
#include "support/scoped_env.h"
#include "support/temp_prefix.h"
#include "test_util.h"

using namespace installer;

namespace {

namespace fs = std::filesystem;

// Sets environment variables for the life of the object.
using testsupport::ScopedEnv;

// Quotes are added when a word is empty or holds a character special to the Exec line; inside them
// the double quote, back-tick, dollar and back-slash get a back-slash in front. A percent sign is
// doubled instead, without quotes, because it would otherwise begin a field code such as %u.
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

// Two layers are applied in order. Quoting turns C:\x into "C:\\x", and the escapes for string
// values then double both back-slashes again. The name goes through the second layer alone, where
// a line break becomes \n and so cannot start a new line in the file.
TEST(DesktopEntryText, ValueEscapesApplyAfterQuoting) {
  DesktopEntry e;
  e.name = "Name\\with\nbreak";
  e.exec = {"env", "C:\\x"};
  const std::string text = DesktopEntryText(e);
  // A literal back-slash in a quoted argument takes four in the file.
  EXPECT_NE(text.find("Exec=env \"C:\\\\\\\\x\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Name\\\\with\\nbreak\n"), std::string::npos) << text;
}

// A key is matched as a whole and within its own section: kk is not k, and the k in [Other] keeps
// its value. A present key is replaced in place, a new one goes after the section's last entry and
// before the blank line, and a missing section is appended at the end.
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

// Runs against a home folder of its own, so that the entries and the defaults of the user running
// the tests are neither read nor changed. A shell script takes the launcher's place and writes
// down its prefix and arguments; tests start it through an entry and compare that record with
// Expected.
class HostDesktop : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path().string());
    env_.Set("XDG_DATA_HOME", (home_.path() / "share").string());
    env_.Set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    // A name other than "Desktop", so that code with a hard-wired folder name would fail the
    // tests.
    env_.Set("XDG_DESKTOP_DIR", (home_.path() / "Bureau").string());
    env_.Set("XDG_DATA_DIRS", std::nullopt);
    env_.Set("XDG_CONFIG_DIRS", std::nullopt);
    // xdg-mime looks at this variable and the three below to choose the tools of a particular
    // desktop; with them unset the result does not depend on the session the tests run in.
    env_.Set("XDG_CURRENT_DESKTOP", std::nullopt);
    env_.Set("DESKTOP_SESSION", std::nullopt);
    env_.Set("KDE_FULL_SESSION", std::nullopt);
    env_.Set("GNOME_DESKTOP_SESSION_ID", std::nullopt);
    // This test's prefix stands where the default one is, so its entries keep the default names.
    fs::create_directories(home_.path() / "share/tavrins");
    fs::create_directory_symlink(prefix_.path(), home_.path() / "share/tavrins/prefix");
    settings::SettingsStore::Instance().Init("Tavrins");
    WriteLauncher(LauncherPath());
  }
  // A launcher that records how it was started.
  void WriteLauncher(const fs::path& launcher) const {
    fs::create_directories(launcher.parent_path());
    // The record is written under another name and then moved into place, so Recorded, which waits
    // for the file to exist, cannot read half of it. Each argument gets a line of its own, which
    // makes an empty argument or one split at a blank visible.
    gctest::WriteFile(
        launcher, "#!/bin/sh\n{ echo \"prefix=$TAVRINS_PREFIX\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > \"" +
                      record_.string() + ".tmp\" && mv \"" + record_.string() + ".tmp\" \"" + record_.string() +
                      "\"\n");
    fs::permissions(launcher, fs::perms::owner_all);
  }
  fs::path Applications() const { return home_.path() / "share/applications"; }
  fs::path HostDesk() const { return home_.path() / "Bureau"; }
  fs::path StartMenuEntry() const { return Applications() / "tavrins-OrvenicKwzora.desktop"; }
  fs::path DesktopEntryFile() const { return HostDesk() / "OrvenicKwzora.desktop"; }
  // The .lnk files live in these two folders inside the prefix; the .desktop entries live in the
  // host folders above. Tests check both sides.
  static fs::path PrefixDesktop() { return platform::GetKnownFolder(platform::KnownFolder::kDesktop); }
  static fs::path StartMenu() { return platform::GetKnownFolder(platform::KnownFolder::kCommonPrograms); }

  // What the launcher recorded, waiting a little for a launch in the background.
  std::string Recorded() {
    // Waits at most 100 times 50 ms, five seconds in all. Only the existence of the file is
    // tested, so a test that launches more than once must remove the record before each launch, or
    // it reads the previous one.
    for (int i = 0; i < 100 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return gctest::ReadFile(record_);
  }
  std::string Expected(const std::vector<std::string>& args) const { return Expected(prefix_.path(), args); }
  // Must match the format of the script in WriteLauncher line for line. This form takes the
  // prefix, for tests that point an entry at one other than the fixture's.
  static std::string Expected(const fs::path& prefix, const std::vector<std::string>& args) {
    std::string out = "prefix=" + prefix.string() + "\n";
    for (const auto& a : args) out += "arg=" + a + "\n";
    return out;
  }
  // The validator can print warnings or hints and still exit with 0, which is why the output is
  // checked as well as the status.
  static void ExpectValid(const fs::path& entry) {
    auto r = gctest::RunProgram({"desktop-file-validate", entry.string()});
    EXPECT_EQ(r.status, 0) << entry << "\n" << r.out << gctest::ReadFile(entry);
    EXPECT_EQ(r.out, "") << entry;  // no warnings either
  }

  // home_ must be declared first: record_ is built from its path. Members are destroyed in reverse
  // order, so the environment is put back before the folder it points to is gone.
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
  // The two entries carry different --from values, 2 for the desktop and 4 for the start menu, so
  // a mix-up between them shows in the record.
  for (const auto& c : cases) {
    fs::remove(record_);
    auto r = gctest::RunProgram({"gio", "launch", c.entry.string()});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Recorded(), Expected({"--from", c.from, "--launch-proc-name", "TavrinsStore.exe"})) << c.entry;
  }
}

TEST_F(HostDesktop, EntriesAreReplacedAndRemovedWithTheirLinks) {
  fs::create_directories(Applications());
  // An entry left over from before must be overwritten as a whole, not kept or appended to.
  gctest::WriteFile(StartMenuEntry(), "[Desktop Entry]\nstale\n");
  ASSERT_TRUE(CreateShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu));
  EXPECT_EQ(gctest::ReadFile(StartMenuEntry()).find("stale"), std::string::npos);
  ExpectValid(StartMenuEntry());
  ASSERT_TRUE(CreateShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu));
  // Exactly one file in the folder: making the shortcut twice adds no second entry, and no
  // temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Applications()), {}), 1);

  RemoveShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu);
  EXPECT_FALSE(fs::exists(StartMenu() / "OrvenicKwzora.lnk"));
  EXPECT_FALSE(fs::exists(StartMenuEntry()));

  // A link that cannot be saved leaves no entry behind either.
  ASSERT_TRUE(CreateShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu));
  ASSERT_TRUE(fs::exists(StartMenuEntry()));
  fs::remove(StartMenu() / "OrvenicKwzora.lnk");
  // A folder with something in it, placed where the link belongs, cannot be replaced by a file.
  // This makes the save fail for root too, whom permission bits would not stop.
  fs::create_directories(StartMenu() / "OrvenicKwzora.lnk" / "child");
  EXPECT_FALSE(CreateShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu));
  // The entry was there before the failed call, as asserted above, so its absence shows that the
  // failure removed it.
  EXPECT_FALSE(fs::exists(StartMenuEntry()));
}

TEST_F(HostDesktop, DesktopEntryIsNamedLikeTheDesktopLink) {
  // The client type decides the name of the link, so it has to be stored before the shortcut is
  // made. The name for type 4 is not ASCII and has to come through both as a file name and as the
  // Name value.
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

  // Asks the desktop's own tool, which proves that the line in mimeapps.list is understood and not
  // merely present.
  auto query = gctest::RunProgram({"xdg-mime", "query", "default", "x-scheme-handler/tavrins"});
  EXPECT_EQ(query.status, 0);
  EXPECT_EQ(query.out, "tavrins-url-handler.desktop\n");

  // Registered again (a second install): still one line for the scheme.
  RegisterPlatform("3.2.1.0");
  // The whole text is compared, so a repeated line, a changed order or an extra blank line would
  // be noticed.
  const std::string again = gctest::ReadFile(Applications() / "mimeapps.list");
  EXPECT_EQ(again, list);

  const std::string link = "tavrins://client/windowActive?kwz_downloader_channel_id=2001&silent=0";
  // "gio open" gets just the link and has to find the handler by its scheme, unlike "gio launch",
  // which is given the entry file. The link holds ?, = and &, and must arrive as one argument.
  auto open = gctest::RunProgram({"gio", "open", link});
  ASSERT_EQ(open.status, 0) << open.out;
  EXPECT_EQ(Recorded(), Expected({link}));
}

// Install folders, prefixes, arguments and links holding what env, the Exec quoting or the
// string escapes could take for something else: each entry is started by GLib as a desktop
// would, and the launcher must see exactly its words and its prefix.
TEST_F(HostDesktop, ExecLineBringsEveryWordAndThePrefixToTheLauncherUnchanged) {
  struct Case {
    const char* name;
    std::string folder;  // the launcher's folder, below the home folder
    std::string prefix;  // below the home folder
    std::vector<std::string> args;
    std::string link;  // handed over as %u when not empty
  };
  // env reads a word with an equals sign in front of the command as a variable to set, so a
  // launcher below "Tavrins=1" would be taken for an assignment and not started. An argument
  // spelled %u must arrive as those two characters and not be replaced by the link, and %41 within
  // a link must not be decoded to A.
  const Case cases[] = {
      {"equals_in_folder", "Program Files/Tavrins=1", "prefix", {"--from", "2"}, ""},
      {"equals_in_prefix_and_link",
       "launcher",
       "pre=fix",
       {},
       "tavrins://client/windowActive?kwz_downloader_channel_id=2001&silent=0"},
      {"equals_everywhere", "a=b/c=d", "p=q", {"x=y", "--k=v"}, "tavrins://a=b?c=d"},
      {"blanks_and_quotes",
       "Program Files/it's \"here\"",
       "my prefix",
       {"a b", "\"q\"", "'s'", ""},
       "tavrins://x?name=a b\"c'd"},
      {"percent_and_dollar", "100% $HOME", "50%", {"50%", "$PATH", "%u", "%%"}, "tavrins://x?a=%41&b=$HOME&c=%%u"},
      {"backslashes_and_backticks", "back\\slash `tick`", "C:\\x", {"C:\\x\\y", "`id`", "\\"}, "tavrins://x\\y?`id`"},
      {"reserved_characters", "a;b&c|d<e>f~g*h?i#j(k)l", "p;q", {"*", "~", "#x", "(a)"}, "tavrins://x?a;b&c|d#e"},
      {"non_ascii", "安装 目录/é", "前缀=1", {"名字=值", "ü"}, "tavrins://app?name=游戏 1"},
      {"leading_dash", "-folder", "-prefix", {"-", "--"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path prefix = home_.path() / c.prefix;
    // CommandInPrefix is not handed a prefix, so the variable must be set before the command is
    // built.
    env_.Set("TAVRINS_PREFIX", prefix.string());
    const fs::path launcher = home_.path() / c.folder / "TavrinsLauncher.exe";
    WriteLauncher(launcher);
    DesktopEntry entry;
    entry.name = c.name;
    entry.exec = CommandInPrefix(launcher, c.args);
    // The field code is kept apart from the words of exec, whose percent signs are doubled; as one
    // of those words it would reach the launcher as a literal %u.
    if (!c.link.empty()) entry.exec_field_code = "%u";
    const fs::path file = Applications() / (std::string(c.name) + ".desktop");
    ASSERT_TRUE(WriteDesktopEntry(file, entry, false));
    ExpectValid(file);

    fs::remove(record_);
    std::vector<std::string> launch = {"gio", "launch", file.string()};
    // The link is expected after the fixed arguments, as the last word. Without a link the
    // launcher must see the arguments and nothing more, not even an empty word.
    std::vector<std::string> want = c.args;
    if (!c.link.empty()) {
      launch.push_back(c.link);
      want.push_back(c.link);
    }
    auto r = gctest::RunProgram(launch);
    ASSERT_EQ(r.status, 0) << r.out << gctest::ReadFile(file);
    EXPECT_EQ(Recorded(), Expected(prefix, want)) << gctest::ReadFile(file);
  }
}

TEST_F(HostDesktop, EntriesOfAnotherPrefixHaveNamesOfTheirOwn) {
  const fs::path other = home_.path() / "other";
  const fs::path third = home_.path() / "third";
  fs::create_directories(home_.path() / "links");
  fs::create_directories(other);
  // A second path to the same folder. Names must depend on the folder a path leads to, not on how
  // the path is spelled.
  fs::create_directory_symlink(other, home_.path() / "links/other");
  struct Case {
    const char* name;
    std::optional<std::string> prefix;  // TAVRINS_PREFIX
    fs::path same_as;                   // empty: the default names
  };
  // The fixture makes the default location a link to its own prefix, so the third case reaches the
  // default through the link's target. The folder "x" in the dotted path and the folder "third" do
  // not exist, and names must be found for them all the same.
  const Case cases[] = {
      {"unset_is_the_default", std::nullopt, {}},
      {"default_spelled_out", (home_.path() / "share/tavrins/prefix/").string(), {}},
      {"default_through_its_link_target", prefix_.path().string(), {}},
      {"other", other.string(), other},
      {"other_with_dots", (home_.path() / "x/../other/.").string(), other},
      {"other_through_a_link", (home_.path() / "links/other").string(), other},
      {"third", third.string(), third},
  };
  // Keyed by the folder meant, not by the spelling, so that the three ways of writing "other" meet
  // in one item.
  std::map<fs::path, std::string> names;  // first name seen for each prefix
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("TAVRINS_PREFIX", c.prefix);
    const std::string entry = EntryFileName("tavrins-OrvenicKwzora");
    const std::string handler = UrlHandlerId("tavrins");
    if (c.same_as.empty()) {
      EXPECT_EQ(entry, "tavrins-OrvenicKwzora.desktop");
      EXPECT_EQ(handler, "tavrins-url-handler.desktop");
      continue;
    }
    // "<stem>-<8 hex digits>.desktop", the same digits for both entries of a prefix.
    ASSERT_EQ(entry.size(), std::string("tavrins-OrvenicKwzora-12345678.desktop").size()) << entry;
    // "tavrins-OrvenicKwzora-" is 8 + 13 + 1 = 22 characters long, so the digits start at index
    // 22. The length was asserted before, which keeps substr in range.
    const std::string digits = entry.substr(22, 8);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << entry;
    EXPECT_EQ(entry, "tavrins-OrvenicKwzora-" + digits + ".desktop");
    EXPECT_EQ(handler, "tavrins-url-handler-" + digits + ".desktop");
    // emplace leaves an existing item alone, so a later spelling is compared with the digits that
    // the first one gave.
    auto [it, first] = names.emplace(c.same_as, digits);
    EXPECT_EQ(it->second, digits) << "one prefix, one name";
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[other], names[third]);
}

// Two prefixes register the protocol: each keeps its own handler, which starts its own
// launcher; the latest registration is the default.
TEST_F(HostDesktop, ProtocolHandlersOfTwoPrefixesLiveSideBySide) {
  const fs::path first = home_.path() / "first";
  const fs::path second = home_.path() / "second";
  std::map<fs::path, std::string> ids;
  // The order matters: the second prefix registers last and is therefore expected as the default
  // below.
  for (const fs::path& prefix : {first, second}) {
    env_.Set("TAVRINS_PREFIX", prefix.string());
    WriteLauncher(prefix / "launcher/TavrinsLauncher.exe");
    ASSERT_TRUE(RegisterUrlHandler("tavrins", prefix / "launcher/TavrinsLauncher.exe"));
    ids[prefix] = UrlHandlerId("tavrins");
  }
  ASSERT_NE(ids[first], ids[second]);
  auto query = gctest::RunProgram({"xdg-mime", "query", "default", "x-scheme-handler/tavrins"});
  EXPECT_EQ(query.out, ids[second] + "\n");
  const std::string link = "tavrins://client/windowActive?kwz_downloader_channel_id=2001";
  // TAVRINS_PREFIX still names the second prefix here, so the first handler can report its own
  // only if its entry carries it. Both are launched by file, because opening the link would reach
  // just the default one.
  for (const fs::path& prefix : {first, second}) {
    ASSERT_TRUE(fs::exists(Applications() / ids[prefix]));
    ExpectValid(Applications() / ids[prefix]);
    fs::remove(record_);
    auto r = gctest::RunProgram({"gio", "launch", (Applications() / ids[prefix]).string(), link});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Recorded(), Expected(prefix, {link})) << prefix;
  }
}

// A mimeapps.list that is there but cannot be read is left as it is (not rewritten with our
// lines only) and the failure is logged; one that can be read keeps the user's lines.
TEST_F(HostDesktop, MimeAppsListThatCannotBeReadIsLeftAlone) {
  const fs::path list = Applications() / "mimeapps.list";
  const std::string user = "[Default Applications]\ntext/html=firefox.desktop;\n";
  // A comment line of 2 << 20 = 2097152 characters puts the file above 2 MiB, with ordinary user
  // lines after it that must not be lost.
  const std::string oversized = "# " + std::string(2u << 20, 'x') + "\n" + user;
  struct Case {
    const char* name;
    std::function<void()> make;
    bool registered;  // else left alone
  };
  // Opening a fifo that has no writer would normally block, so that case also shows that the
  // registration does not hang. The dangling link counts as a list that is there, although
  // following it finds no file.
  const Case cases[] = {
      {"missing", [] {}, true},
      {"readable", [&] { gctest::WriteFile(list, user); }, true},
      {"link_to_a_readable_file",
       [&] {
         // The real file lies outside the applications folder, as with settings kept elsewhere and
         // linked in; the link itself must outlive the update.
         gctest::WriteFile(home_.path() / "dotfiles.list", user);
         fs::create_symlink(home_.path() / "dotfiles.list", list);
       },
       true},
      {"folder", [&] { fs::create_directories(list / "child"); }, false},
      {"fifo", [&] { ASSERT_EQ(mkfifo(list.c_str(), 0600), 0); }, false},
      {"dangling_link", [&] { fs::create_symlink(home_.path() / "nowhere", list); }, false},
      {"oversized", [&] { gctest::WriteFile(list, oversized); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Applications());
    // This file is outside the folder removed above, so it needs a removal of its own.
    fs::remove(home_.path() / "dotfiles.list");
    fs::create_directories(Applications());
    c.make();
    // symlink_status does not follow links, so a dangling link is seen as a link and not as a
    // missing file.
    const auto before = fs::symlink_status(list).type();
    // Only a regular file, or a link to one, is read here: reading the fifo would block the test
    // itself.
    const std::string before_text = fs::is_regular_file(list) ? gctest::ReadFile(list) : "";
    gctest::LogCapture log;
    EXPECT_EQ(RegisterUrlHandler("tavrins", LauncherPath()), c.registered);
    const std::string logged = log.Text();
    // The entry is written whatever becomes of the list; a false result concerns the default
    // handler alone.
    EXPECT_TRUE(fs::exists(Applications() / "tavrins-url-handler.desktop"));
    if (c.registered) {
      const std::string text = gctest::ReadFile(list);
      ASSERT_LT(text.size(), 4096u);
      EXPECT_NE(text.find("x-scheme-handler/tavrins=tavrins-url-handler.desktop;"), std::string::npos) << text;
      if (!before_text.empty()) {
        // The user's two lines must still stand together, with the new key after them.
        EXPECT_NE(text.find(user), std::string::npos) << text;
      }
      // A missing list becomes a regular file; otherwise the type stays, so a link is written
      // through and not replaced by a file.
      EXPECT_EQ(fs::symlink_status(list).type(), before == fs::file_type::not_found ? fs::file_type::regular : before);
      EXPECT_EQ(logged.find("mimeapps.list not read"), std::string::npos) << logged;
    } else {
      EXPECT_EQ(fs::symlink_status(list).type(), before);
      if (before == fs::file_type::regular) {
        // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print more than 2 MiB of
        // text on a failure.
        EXPECT_TRUE(gctest::ReadFile(list) == before_text) << "the list was changed";
      }
      EXPECT_NE(logged.find("mimeapps.list not read"), std::string::npos) << logged;
    }
  }
}

// A list its user cannot read (here another user's, mode 0600) is left alone too. As root the
// mode bits do not stop reads, so the registration runs in a child as "nobody".
TEST_F(HostDesktop, MimeAppsListThatTheUserCannotReadIsLeftAlone) {
  const fs::path list = Applications() / "mimeapps.list";
  const std::string user = "[Default Applications]\ntext/html=firefox.desktop;\n";
  fs::create_directories(Applications());
  gctest::WriteFile(list, user);
  fs::permissions(list, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path launcher = LauncherPath();
  // Starts as true, the wrong answer, so the test cannot pass unless one of the branches sets a
  // result.
  bool registered = true;
  if (geteuid() != 0) {
    // For an ordinary user, taking all permissions from their own file is enough. They are given
    // back afterwards so that the text can be read at the end.
    fs::permissions(list, fs::perms::none);
    registered = RegisterUrlHandler("tavrins", launcher);
    fs::permissions(list, fs::perms::owner_read | fs::perms::owner_write);
  } else {
    // The child has to pass through these folders and write its entry there, while the list keeps
    // its mode 0600 and its owner.
    for (const fs::path& dir : {home_.path(), home_.path() / "share", Applications()}) {
      fs::permissions(dir, fs::perms::all);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is changed first, because after giving up root the process may no longer change
      // it. The exit codes are 3 for a failed switch, 1 for registered and 0 for refused.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      // _exit skips destructors and exit handlers, so the child neither deletes the temporary
      // folders nor runs the rest of the test program.
      _exit(RegisterUrlHandler("tavrins", launcher) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that crashed is a failure of the test and must not pass for a refusal.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "cannot act as another user";
    registered = WEXITSTATUS(status) == 1;
    // The entry itself was written, so the user could write here: only the read failed.
    EXPECT_TRUE(fs::exists(Applications() / "tavrins-url-handler.desktop"));
  }
  EXPECT_FALSE(registered);
  EXPECT_EQ(gctest::ReadFile(list), user);
}

TEST_F(HostDesktop, DesktopFolderComesFromUserDirsOrIsAbsent) {
  // With the variable gone, the folder comes from user-dirs.dirs in the configuration folder, and
  // failing that from ~/Desktop if it exists. The steps below add these one by one, and each call
  // must see the new state.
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
  // ~/Desktop still exists here, so this also shows that the user's file comes before it, and that
  // $HOME in the file is expanded.
  EXPECT_EQ(HostDesktopDir(), home_.path() / "Schreibtisch");
  // A user who set the desktop to the home folder gets nothing written into it.
  gctest::WriteFile(home_.path() / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
  // The trailing slash must not hide that this is the home folder. The existing ~/Desktop is not
  // used instead: the user's setting means that no desktop folder is wanted.
  EXPECT_EQ(HostDesktopDir(), std::nullopt);
}

}  // namespace
