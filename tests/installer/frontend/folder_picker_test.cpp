// The folder picker against real peers: a private session bus (dbus-daemon started here), a
// stand-in portal program on it, and stand-in zenity and kdialog scripts on the search path.
#include "installer/frontend/folder_picker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/installer_e2e.h"
#include "support/temp_prefix.h"

using namespace installer;
namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::ReadFile;
using Outcome = FolderPick::Outcome;

namespace {

// Searches the colon-separated PATH from left to right, as a shell would, and returns the first
// entry where access() grants execute permission, or an empty string when there is none. With PATH
// unset it tries /usr/bin and then /bin.
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound is inclusive and still ends. For "/a:/b" (size 5) start goes 0, 3, 6; after the last
  // entry end equals the size, so start becomes one more than it and the loop stops.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    // An empty entry would turn the candidate into the bare name, looked up in the current
    // directory, so it is skipped.
    if (!dirs.substr(start, end - start).empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Percent-encodes every byte but the unreserved ones and '/', as a file manager would.
std::string FileUri(const fs::path& path) {
  std::string out = "file://";
  // The bytes must be unsigned: the UTF-8 bytes of a Chinese name are above 0x7F, and as negative
  // chars they would be invalid for isalnum and give a negative index into the digit table.
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Each test gets its own bus and temporary folder from SetUp. A test then writes the dialog
// scripts it wants, starts a portal or leaves the name unowned, calls PickFolder with Settings(),
// and reads the record and .args files to learn which peers were asked.
class FolderPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string daemon = Which("dbus-daemon");
    // Skipping here also keeps the test body from running, so a machine without the daemon reports
    // a skip and not a failure.
    if (daemon.empty()) GTEST_SKIP() << "dbus-daemon missing";
    // No service directories: nothing on this bus is started on demand (a real portal could be).
    const fs::path empty = dir_.path() / "empty";
    fs::create_directories(empty);
    const fs::path out = dir_.path() / "bus.out";
    // The daemon prints its address to bus.out, and --nofork keeps it in the process that bus_
    // holds instead of a detached one.
    bus_ = Child::Start({daemon, "--session", "--print-address", "--nofork"},
                        {{"XDG_DATA_DIRS", empty.string()}, {"XDG_DATA_HOME", empty.string()}}, out);
    // The address is complete once its newline is there; reading the file as soon as it has
    // content could yield half an address.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ReadFile(out).find('\n') != std::string::npos; }));
    address_ = ReadFile(out).substr(0, ReadFile(out).find('\n'));
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    ASSERT_EQ(address_.rfind("unix:", 0), 0u) << address_;
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    // The name has spaces, non-ASCII characters and a percent sign, so a chosen folder compares
    // equal only if it was decoded exactly once: "100%" travels as "100%25".
    folder_ = dir_.path() / "Spiele und mehr 游戏 100%";
    fs::create_directories(folder_);
    file_ = dir_.path() / "notes.txt";
    std::ofstream(file_) << "not a folder\n";
  }

  // The stand-in portal with `args`; waits until it owns the portal's name.
  void StartPortal(const std::vector<std::string>& args) {
    // Each portal gets a new marker name, ready1, ready2 and so on. With a shared name, the file
    // left by an earlier row would end the wait before the new portal owns its name.
    const fs::path ready = dir_.path() / ("ready" + std::to_string(++portals_));
    std::vector<std::string> argv{STAND_IN_PORTAL, "--ready", ready.string(), "--record", record().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    portal_ = Child::Start(argv, {{"DBUS_SESSION_BUS_ADDRESS", address_}}, dir_.path() / "portal.out");
    // The wait also ends when the portal process does, so a failed start is reported at once with
    // its output instead of after the full timeout. The next check tells the two endings apart.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(ready) || portal_.Ended(); }));
    ASSERT_TRUE(fs::exists(ready)) << ReadFile(dir_.path() / "portal.out");
  }
  // Waits after the kill, so the process is gone before the next row starts another portal or
  // expects none on the bus.
  void StopPortal() {
    portal_.Kill();
    portal_.Wait();
  }

  // A stand-in dialog program on the search path: records its arguments, then runs `body`.
  void Script(const std::string& name, const std::string& body) {
    const fs::path path = bin_ / name;
    // "$*" joins the arguments with spaces into one line, which lets the tests look for several
    // options as one string. The line is written before the body runs, and even a call without
    // arguments leaves a newline, so a non-empty file means the program ran.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (dir_.path() / (name + ".args")).string() << "'\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // An empty result is read by the tests as "this program was not started".
  std::string Ran(const std::string& name) const { return ReadFile(dir_.path() / (name + ".args")); }

  // The search path holds the test's bin folder alone, so a zenity or kdialog installed on the
  // machine cannot answer in place of the scripts.
  FolderPickerSettings Settings() const {
    FolderPickerSettings s;
    s.bus_address = address_;
    s.search_path = bin_.string();
    return s;
  }
  fs::path record() const { return dir_.path() / "portal.record"; }

  // Declared before the children, so it is destroyed after them: their output files lie inside
  // this folder.
  testsupport::TempDir dir_;
  Child bus_, portal_;
  std::string address_;
  fs::path bin_, folder_, file_;
  int portals_ = 0;
};

TEST_F(FolderPickerTest, PortalThenZenityThenKdialogThenNone) {
  // kNoPortal leaves the bus running with nobody owning the portal's name; kNoBus points the
  // picker at a socket that does not exist.
  enum class Bus { kPortal, kNoPortal, kNoBus };
  struct Case {
    const char* name;
    Bus bus;
    std::vector<std::string> portal;  // the stand-in portal's arguments
    const char* zenity;               // its script after the record; nullptr: none on the path
    const char* kdialog;
    Outcome outcome;
    PickerVia via;
    // Kept apart from via because zenity can run without giving the answer: in the "exit 255" row
    // it is tried first and kdialog then supplies the folder. For kdialog, via alone tells whether
    // it ran.
    bool zenity_runs;
  };
  const std::string folder = folder_.string();
  // The single quotes keep the spaces in one shell word, and passing the path as an argument of
  // '%s' keeps its percent sign from being read as a format. The rows hold c_str() pointers into
  // these two strings, so they must outlive the table.
  const std::string answer_folder = "printf '%s\\n' '" + folder + "'";
  const std::string answer_file = "printf '%s\\n' '" + file_.string() + "'";
  const std::vector<Case> cases = {
      {"portal answers a folder",
       Bus::kPortal,
       {"--response", "0", "--uri", FileUri(folder_)},
       "exit 9",
       nullptr,
       Outcome::kChosen,
       PickerVia::kPortal,
       false},
      {"portal answers a folder as localhost",
       Bus::kPortal,
       {"--response", "0", "--uri", "file://localhost" + FileUri(folder_).substr(7)},
       "exit 9",
       nullptr,
       Outcome::kChosen,
       PickerVia::kPortal,
       false},
      {"user cancelled in the portal",
       Bus::kPortal,
       {"--response", "1"},
       "exit 9",
       nullptr,
       Outcome::kCancelled,
       PickerVia::kPortal,
       false},
      {"portal answers a file",
       Bus::kPortal,
       {"--response", "0", "--uri", FileUri(file_)},
       "exit 9",
       nullptr,
       Outcome::kRefused,
       PickerVia::kPortal,
       false},
      {"portal answers a folder that is not there",
       Bus::kPortal,
       {"--response", "0", "--uri", FileUri(dir_.path() / "gone")},
       "exit 9",
       nullptr,
       Outcome::kRefused,
       PickerVia::kPortal,
       false},
      {"portal answers a malformed escape",
       Bus::kPortal,
       {"--response", "0", "--uri", "file://" + dir_.path().string() + "/bad%zzname"},
       "exit 9",
       nullptr,
       Outcome::kRefused,
       PickerVia::kPortal,
       false},
      {"portal answers an escaped slash",
       Bus::kPortal,
       {"--response", "0", "--uri", "file://" + dir_.path().string() + "%2Fempty"},
       "exit 9",
       nullptr,
       Outcome::kRefused,
       PickerVia::kPortal,
       false},
      {"portal answers a web address",
       Bus::kPortal,
       {"--response", "0", "--uri", "https://example.test/folder"},
       "exit 9",
       nullptr,
       Outcome::kRefused,
       PickerVia::kPortal,
       false},
      {"portal answers another host's file",
       Bus::kPortal,
       {"--response", "0", "--uri", "file://elsewhere" + FileUri(folder_).substr(7)},
       "exit 9",
       nullptr,
       Outcome::kRefused,
       PickerVia::kPortal,
       false},
      {"portal answers no uris",
       Bus::kPortal,
       {"--response", "0"},
       "exit 9",
       nullptr,
       Outcome::kRefused,
       PickerVia::kPortal,
       false},
      {"portal's dialog failed: zenity",
       Bus::kPortal,
       {"--response", "2"},
       answer_folder.c_str(),
       nullptr,
       Outcome::kChosen,
       PickerVia::kZenity,
       true},
      {"no portal on the bus: zenity",
       Bus::kNoPortal,
       {},
       answer_folder.c_str(),
       nullptr,
       Outcome::kChosen,
       PickerVia::kZenity,
       true},
      {"no bus: zenity", Bus::kNoBus, {}, answer_folder.c_str(), nullptr, Outcome::kChosen, PickerVia::kZenity, true},
      {"zenity cancelled", Bus::kNoPortal, {}, "exit 1", "exit 9", Outcome::kCancelled, PickerVia::kZenity, true},
      {"zenity answers a file",
       Bus::kNoPortal,
       {},
       answer_file.c_str(),
       nullptr,
       Outcome::kRefused,
       PickerVia::kZenity,
       true},
      {"zenity cannot show a dialog: kdialog",
       Bus::kNoPortal,
       {},
       "exit 255",
       answer_folder.c_str(),
       Outcome::kChosen,
       PickerVia::kKdialog,
       true},
      {"no zenity: kdialog",
       Bus::kNoPortal,
       {},
       nullptr,
       answer_folder.c_str(),
       Outcome::kChosen,
       PickerVia::kKdialog,
       false},
      {"no picker at all", Bus::kNoPortal, {}, nullptr, nullptr, Outcome::kNoPicker, PickerVia::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with an empty search path; otherwise a script from the row before would
    // still be found. The .args files are appended to, so they have to go as well.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    fs::remove(dir_.path() / "zenity.args");
    fs::remove(dir_.path() / "kdialog.args");
    fs::remove(record());
    if (c.zenity) Script("zenity", c.zenity);
    if (c.kdialog) Script("kdialog", c.kdialog);
    if (c.bus == Bus::kPortal) {
      // A fatal assertion inside a helper returns from the helper alone; this wrapper makes it end
      // the test too.
      ASSERT_NO_FATAL_FAILURE(StartPortal(c.portal));
    }
    FolderPickerSettings settings = Settings();
    if (c.bus == Bus::kNoBus) settings.bus_address = "unix:path=" + (dir_.path() / "no-bus").string();

    const FolderPick pick = PickFolder(
        "选择安装目录", dir_.path(), [] { return false; }, settings);
    if (c.bus == Bus::kPortal) StopPortal();

    EXPECT_EQ(pick.outcome, c.outcome) << OutcomeName(pick.outcome);
    EXPECT_EQ(pick.via, c.via) << PickerName(pick.via);
    if (c.outcome == Outcome::kChosen) {
      EXPECT_EQ(pick.folder, folder_);
    }
    EXPECT_EQ(!Ran("zenity").empty(), c.zenity_runs) << Ran("zenity");
    // kdialog comes last, so it must have run exactly when it is the one that answered.
    EXPECT_EQ(!Ran("kdialog").empty(), c.via == PickerVia::kKdialog) << Ran("kdialog");
    if (c.zenity_runs) {
      EXPECT_NE(Ran("zenity").find("--file-selection --directory --title=选择安装目录"), std::string::npos)
          << Ran("zenity");
    }
    // The trailing space in the searched text marks the end of the folder, so a longer path that
    // merely begins with the same characters does not match.
    if (c.bus == Bus::kPortal) {
      // Asked for a folder, with the title and the folder to start in.
      EXPECT_NE(ReadFile(record()).find(
                    "OpenFile title=选择安装目录 directory=true current_folder=" + dir_.path().string() + " "),
                std::string::npos)
          << ReadFile(record());
    }
  }
}

// A dialog still open when the window goes (or the process ends), or open longer than the limit,
// is closed: the portal's request is closed, the program ended; the pick is cancelled.
TEST_F(FolderPickerTest, OpenDialogsAreClosedOnStopAndAfterTheLimit) {
  struct Case {
    const char* name;
    bool portal;    // else zenity
    bool by_limit;  // else by a stop
  };
  const Case cases[] = {
      {"portal, stopped", true, false},
      {"portal, open too long", true, true},
      {"zenity, stopped", false, false},
      {"zenity, open too long", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zenity script is put in place in the portal rows too. Its exec replaces the shell with
    // sleep, so ending the started process ends the sleeper itself and leaves no child behind.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    fs::remove(record());
    fs::remove(dir_.path() / "zenity.args");
    // Never answers, until it is ended.
    Script("zenity", "exec sleep 600");
    if (c.portal) {
      ASSERT_NO_FATAL_FAILURE(StartPortal({"--silent"}));
    }
    FolderPickerSettings settings = Settings();
    if (!c.portal) settings.bus_address = "unix:path=" + (dir_.path() / "no-bus").string();
    if (c.by_limit) settings.dialog_limit = std::chrono::milliseconds(300);
    // Atomic because this thread sets it while the job thread polls it. The pick needs no lock:
    // the job writes it and this thread reads it after join().
    std::atomic<bool> stop{false};
    FolderPick pick;
    std::thread job([&] {
      pick = PickFolder(
          "", dir_.path(), [&] { return stop.load(); }, settings);
    });
    // A stop raised before the dialog is open would be noticed without anything to close. The wait
    // uses EXPECT and not ASSERT, since leaving the test with the thread still joinable would
    // terminate the process.
    if (!c.by_limit) {
      // Once the dialog is up.
      EXPECT_TRUE(testsupport::WaitUntil([&] {
        return c.portal ? ReadFile(record()).find("OpenFile") != std::string::npos : !Ran("zenity").empty();
      }));
      stop = true;
    }
    job.join();
    EXPECT_EQ(pick.outcome, Outcome::kCancelled) << OutcomeName(pick.outcome);
    EXPECT_EQ(pick.via, c.portal ? PickerVia::kPortal : PickerVia::kZenity);
    // The portal writes its record in another process, possibly after PickFolder has returned, so
    // the Close entry is waited for. Just the start of the request path is compared, as the rest
    // differs from request to request.
    if (c.portal) {
      EXPECT_TRUE(testsupport::WaitUntil([&] {
        return ReadFile(record()).find("Close /org/freedesktop/portal/desktop/request/") != std::string::npos;
      })) << ReadFile(record());
      StopPortal();
    }
  }
}

TEST(FolderFromUriTest, OnlyLocalFileUrisOfExistingFolders) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "a b";
  fs::create_directories(folder);
  std::ofstream(dir.path() / "f") << "x";
  struct Case {
    const char* name;
    std::string uri;
    bool folder;
  };
  // Each refused row isolates one reason. Cut off at the NUL, the "%00" row would name the real
  // folder; the overlong row is nothing but slashes, which would name the root folder, so its
  // length of 7 bytes over the limit is what refuses it. A raw space is accepted as well as an
  // encoded one.
  const std::vector<Case> cases = {
      {"encoded space", FileUri(folder), true},
      {"raw space", "file://" + folder.string(), true},
      {"empty", "", false},
      {"no scheme", folder.string(), false},
      {"relative", "file:a%20b", false},
      {"a file", FileUri(dir.path() / "f"), false},
      {"escaped NUL", FileUri(folder) + "%00", false},
      {"too long", "file://" + std::string(kMaxPickerAnswerBytes, '/'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FolderFromUri(c.uri).has_value(), c.folder) << c.name;
    if (c.folder) {
      EXPECT_EQ(*FolderFromUri(c.uri), folder) << c.name;
    }
  }
}

}  // namespace
