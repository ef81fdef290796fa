// The diagnosis package against the real local services: what is collected (a fixture machine
// as a table), the summary's lines, the archive opened with 7zz, the upload, and the failure
// paths that must leave no local file behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "api_server.h"
#include "env_detect/system_probe.h"
#include "installer/diagnosis/diagnosis_package.h"
#include "installer/diagnosis/feedback.h"
#include "logger/logger.h"
#include "platform/prefix.h"
#include "settings/settings_store.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/services_env.h"
#include "support/temp_prefix.h"

using namespace installer;
namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& p) { return testsupport::ReadFile(p); }
// ASSERT_TRUE returns from this helper only; after a failed write the calling test is marked
// failed but goes on. Callers pass paths whose folders may not exist yet.
void Write(const fs::path& p, const std::string& text) { ASSERT_TRUE(testsupport::WriteFile(p, text)) << p; }

// Lists one level, without descending. The error code keeps a missing folder from throwing, so it
// gives an empty set, just like an empty folder; a test that must tell them apart has to check
// existence itself.
std::set<std::string> NamesIn(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// The result is the raw wait status of std::system, not an exit code, so callers compare it with 0
// only.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// Looks the program up through the PATH of the moment, so the answer changes while a test has PATH
// replaced. The name goes into the command unquoted and must be a plain word.
bool OnPath(const std::string& program) { return Shell("command -v " + program + " >/dev/null 2>&1") == 0; }

using testsupport::ClosedPort;

// Where each fixture file is put, and the name it must have in the package ("" = left out).
struct FixtureFile {
  // One of the names Root() knows; a new name needs a branch there as well.
  std::string root;  // a directory getter, below
  std::string path;
  std::string stored;
};

// The rows pair what is taken with near misses. The tag names the folder that holds logs, so
// Foo/Bar/logs gives [setup-Bar]; subfolders are flattened, so the second dup.log becomes
// dup-2.log. notes.txt fails by name, Bar/trace.log lies outside a logs folder, and 1.2.3, beta
// and 1.2.3.4.5 are not four-part versions. In the temporary folder only known names count, so
// someone_else.log stays out.
const std::vector<FixtureFile> kFixture = {
    {"data", "Component/Foo/logs/a.log", "[setup-Foo]a.log"},
    {"data", "Component/Foo/Bar/logs/install.log", "[setup-Bar]install.log"},
    {"data", "Component/Foo/Bar/logs/notes.txt", ""},
    {"data", "Component/Foo/Bar/logs/deep/tombstone_01", "[setup-Bar]tombstone_01"},
    {"data", "Component/Foo/logs/x/dup.log", "[setup-Foo]dup.log"},
    {"data", "Component/Foo/logs/y/dup.log", "[setup-Foo]dup-2.log"},
    {"data", "Component/Foo/Bar/trace.log", ""},
    {"app", "1.2.3.4/logs/app.xlog", "[tavrins-1.2.3.4]app.xlog"},
    {"app", "1.2.3/logs/three.log", ""},
    {"app", "beta/logs/beta.log", ""},
    {"app", "1.2.3.4.5/logs/five.log", ""},
    {"tbox", "logs/box.log", "[tbox]box.log"},
    {"image", "logs/logcatd.1", "[image]logcatd.1"},
    {"aow", "logs/aow.log", "[aow]aow.log"},
    {"temp", "uninstall.log", "[temp-uninstall]uninstall.log"},
    {"temp", "launcher.log", "[temp-launcher]launcher.log"},
    {"temp", "TavrinsStore_dxdiag.log", "[temp-dxdiag]TavrinsStore_dxdiag.log"},
    {"temp", "PC_KWZ_SDK.log", "[temp-PC_KWZ_SDK]PC_KWZ_SDK.log"},
    {"temp", "TavrinsVfs.exe.log", "[temp-vfs]TavrinsVfs.exe.log"},
    {"temp", "context_menu_ext.dll.log", "[temp-win10menu]context_menu_ext.dll.log"},
    {"temp", "PCkwzContextMenu.dll.log", "[temp-win11menu]PCkwzContextMenu.dll.log"},
    {"temp", "someone_else.log", ""},
    {"usertemp", "AndroidEmulator/sub/render.log", "[render]render.log"},
    {"data", "lumo_data/log/lumo.log", "[lumo]lumo.log"},
    {"usertemp", "gbus_cgsdk/cg.xlog", "[cloud_sdk]cg.xlog"},
    {"appdata9", "context_menu_state.json", "[context_menu]context_menu_state.json"},
    {"appdata9", "readme.txt", ""},
};

class DiagnosisTest : public testsupport::PrefixTest {
 protected:
  // Proxy variables inherited from the caller are dropped, as they could send requests meant for
  // the loopback server elsewhere. The settings store must be initialised before a test asks
  // Root() or the helpers below for a directory.
  void SetUp() override {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(n);
    settings::SettingsStore::Instance().Init("Tavrins");
    // The installer's own log is one of the collected files.
    logger::Logger::Instance().Start("tavrins_install");
  }
  void TearDown() override {
    // The next test starts the log again in its own prefix.
    logger::Logger::Instance().Stop();
    // Null in the tests that never call Serve().
    if (server_) server_->Stop();
    // Takes back the packager that the feedback test installs; it is not held by the fixture and
    // would outlast it.
    SetDiagnosisPackager(nullptr);
  }

  // Turns a root name of kFixture into the directory the settings store gives for it. An unknown
  // name marks the test failed and returns an empty path, so the caller would go on with a path
  // relative to the current folder.
  fs::path Root(const std::string& name) const {
    auto& s = settings::SettingsStore::Instance();
    if (name == "data") return s.DataDir();
    if (name == "app") return s.ProgramDir(1);
    if (name == "tbox") return s.InstalledDir(2);
    if (name == "image") return s.InstalledDir(3);
    if (name == "aow") return s.AppDir();
    if (name == "temp") return s.TempDir(0);
    if (name == "usertemp") return platform::TempPath();
    if (name == "appdata9") return s.AppDataDir(9);
    ADD_FAILURE() << name;
    return {};
  }

  // The fixture files (each holds its own path), a component folder and a log that are
  // symbolic links to files outside, and the expected stored names with their contents.
  std::map<std::string, std::string> MakeFixture() {
    std::map<std::string, std::string> expected;
    for (const auto& f : kFixture) {
      // Distinct contents let a test tell the two dup.log files apart and see which of them became
      // dup-2.log.
      const std::string content = "line of " + f.path + "\n";
      Write(Root(f.root) / f.path, content);
      if (!f.stored.empty()) expected[f.stored] = content;
    }
    Write(outside_.path() / "linked/logs/secret.log", "secret\n");
    // Neither link is added to the expected names, so following one shows up as an extra file.
    // Both links need the folders that the loop above created under Component.
    fs::create_directory_symlink(outside_.path() / "linked", Root("data") / "Component/Link");
    Write(outside_.path() / "key", "secret key\n");
    fs::create_symlink(outside_.path() / "key", Root("data") / "Component/Foo/logs/key.log");
    return expected;
  }

  // Starts a server on state_ with a limit on the request body, 64 MiB unless a test passes a
  // small one to have uploads refused. A failed start returns from here only, so the test itself
  // continues.
  void Serve(size_t max_body = 64u << 20) {
    services::ApiServerOptions options;
    options.state_dir = state_.path();
    options.log_requests = false;
    options.max_body_bytes = max_body;
    std::string error;
    server_ = services::StartApiServer(options, &error);
    ASSERT_TRUE(server_) << error;
    // A test that wants another address must set it after this call, as the unreachable case does
    // with TAVRINS_API_URL.
    testsupport::ExportServicesEnv(*server_);
  }

  // The archive plugin where the install stage releases it.
  void ReleaseLibrary() {
    // Beside and renamed: a library loaded earlier must keep its mapping.
    const fs::path target = settings::SettingsStore::Instance().TempDir(2) / "7za.dll";
    // The temporary name lies in the same folder, so the rename stays within one file system and
    // replaces the target in a single step.
    fs::copy_file(ARCHIVE7Z_PATH, target.string() + ".part", fs::copy_options::overwrite_existing);
    fs::rename(target.string() + ".part", target);
  }

  fs::path Uploads() const { return state_.path() / "uploads"; }

  // Stops the log before reading it, so that the file is complete. Nothing is logged after this
  // call, which therefore belongs at the end of a test.
  std::string InstallerLog() {
    logger::Logger::Instance().Stop();
    return Read(settings::SettingsStore::Instance().TempDir(0) / "tavrins_install.log");
  }

  // Package leftovers in the temporary folder (archives and work folders).
  std::set<std::string> Leftovers() const {
    // The prefix matches both kinds of leftover, since the work folder is named after the archive
    // without its extension: TavrinsDiagnosis-1.7z and TavrinsDiagnosis-1.
    std::set<std::string> left;
    for (const auto& n : NamesIn(settings::SettingsStore::Instance().TempDir(0)))
      if (n.rfind("TavrinsDiagnosis", 0) == 0) left.insert(n);
    return left;
  }

  // Members are destroyed in reverse order, so the server goes before the state folder it works
  // in. outside_ is scratch space apart from the collected directories: link targets and work
  // folders placed there are not picked up as logs.
  testsupport::TempDir state_;
  testsupport::TempDir outside_;
  std::unique_ptr<services::ApiServer> server_;
};

// Names pass by their ending (.log, .xlog) or by their beginning (logcatd, tombstone_,
// context_menu). The rejected rows show that the match is anchored and case sensitive:
// install.log.1, my_tombstone and install.LOG all fail.
TEST(DiagnosisRules, LogNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"install.log", true}, {"a.xlog", true},         {"logcatd", true},
      {"logcatd.3", true},   {"tombstone_00", true},   {"context_menu.ini", true},
      {"notes.txt", false},  {"install.log.1", false}, {"install.LOG", false},
      {"log", false},        {".logx", false},         {"my_tombstone", false},
  };
  for (const auto& [name, collected] : cases) EXPECT_EQ(IsCollectedLogName(name), collected) << name;
}

// A version folder has exactly four parts, each made of one or more digits. An empty part fails
// wherever it stands: in front, in the middle or at the end.
TEST(DiagnosisRules, VersionFolderNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.2.3.4", true}, {"10.0.22621.1", true}, {"1.2.3", false},  {"1.2.3.4.5", false}, {"1.2.3.a", false},
      {"1..3.4", false}, {".1.2.3", false},      {"1.2.3.", false}, {"", false},          {"v1.2.3.4", false},
  };
  for (const auto& [name, version] : cases) EXPECT_EQ(IsVersionFolderName(name), version) << name;
}

TEST(DiagnosisRules, CpuUsageFromTheCounters) {
  struct Case {
    CpuTimes before, after;
    uint32_t usage;
  };
  // Each pair is idle time, then total time, and usage is the share of the new total that was not
  // idle. In the second row idle grows by 50 and total by 200, so 25 percent was idle and usage is
  // 75. A total that did not move gives 100, which also avoids a division by zero.
  const std::vector<Case> cases = {
      {{0, 0}, {750, 1000}, 25},      // since boot
      {{100, 200}, {150, 400}, 75},   // a quarter of the new time idle
      {{100, 200}, {100, 200}, 100},  // no time passed
      {{100, 200}, {300, 400}, 0},    // all idle
      {{500, 200}, {100, 400}, 100},  // idle went back (counter reset): none idle
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(CpuUsageBetween(cases[i].before, cases[i].after), cases[i].usage) << i;

  CpuTimes t;
  ASSERT_TRUE(ParseCpuTimes("cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1\n", t));
  EXPECT_EQ(t.idle, 9u);    // idle + iowait
  // 1 to 8 add up to 36; adding the guest counters 9 and 10 would give 55 and count that time
  // twice.
  EXPECT_EQ(t.total, 36u);  // the first eight counters; guest time is inside user
  EXPECT_FALSE(ParseCpuTimes("intr 1 2 3", t));
  EXPECT_FALSE(ParseCpuTimes("cpu 1 2", t));
}

// SystemCpuUsage keeps its last reading between calls, so the steps below depend on their order.
TEST(DiagnosisRules, SystemCpuUsageAgainstThePreviousCall) {
  testsupport::TempDir root;
  env_detect::ProbeRoots roots;
  roots.proc = root.path();
  env_detect::SetProbeRoots(roots);
  // The largest uint32_t value stands for "no reading", well outside the range 0 to 100.
  EXPECT_EQ(SystemCpuUsage(), 4294967295u) << "no counters";
  // Idle plus iowait is 800 of 1000, which leaves 20 percent in use.
  Write(root.path() / "stat", "cpu 100 0 100 600 200 0 0 0 0 0\n");
  EXPECT_EQ(SystemCpuUsage(), 20u) << "first call: since boot";
  // Idle rises from 800 to 900 and the total from 1000 to 1200: 100 of 200 new ticks were idle, so
  // 50.
  Write(root.path() / "stat", "cpu 150 0 150 650 250 0 0 0 0 0\n");
  EXPECT_EQ(SystemCpuUsage(), 50u) << "against the previous call";
  EXPECT_EQ(SystemCpuUsage(), 100u) << "nothing moved";
  // Puts the default roots back, since the temporary folder is removed at the end of this test.
  env_detect::SetProbeRoots(env_detect::ProbeRoots{});
}

TEST_F(DiagnosisTest, CollectsTheSourcesByTheirRules) {
  const auto expected = MakeFixture();
  const fs::path work = outside_.path() / "work";
  fs::create_directories(work);
  // One budget is shared by all sources, as each call receives the same object.
  CollectBudget budget;
  for (const auto& [tag, source] : DiagnosisLogSources()) CollectLogs(tag, source, work, budget);
  // erase returns the number removed, so these steps check that the log is there and also take it
  // out of the set before the exact comparison.
  std::set<std::string> names = NamesIn(work);
  // The running installer's log is collected too.
  EXPECT_EQ(names.erase("[temp-install]tavrins_install.log"), 1u);
  std::set<std::string> want;
  for (const auto& [name, content] : expected) want.insert(name);
  EXPECT_EQ(names, want);
  for (const auto& [name, content] : expected) EXPECT_EQ(Read(work / name), content) << name;
}

TEST_F(DiagnosisTest, LargeLogsGiveTheirLastLinesWithinTheBudget) {
  const fs::path src = outside_.path() / "src";
  std::string big;
  // Line lengths grow with the number, so a cut at a fixed byte offset would seldom fall on a line
  // start by chance.
  for (int i = 0; big.size() < 300000; ++i) big += "entry " + std::to_string(i) + "\n";
  Write(src / "big.log", big);
  // Lines longer than the big log's, so that what the big log leaves holds none of them.
  Write(src / "next.log", "the next log, its only line\n");
  Write(src / "small.log", "the small log, its only line\n");
  struct Case {
    CollectBudget budget;
    std::set<std::string> stored;
  };
  // The budget fields are bytes per file, bytes in total and number of files. In the second row
  // the big log's tail stops less than one of its short lines below 100000, too little for the 28
  // bytes of next.log. In the third row every file would fit, but the count of 2 leaves out
  // small.log.
  const std::vector<Case> cases = {
      {{100000, 1u << 20, 10}, {"[t]big.log", "[t]next.log", "[t]small.log"}},
      {{100000, 100000, 10}, {"[t]big.log"}},                    // the big log's tail takes it all
      {{1u << 20, 1u << 20, 2}, {"[t]big.log", "[t]next.log"}},  // two files only
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path work = outside_.path() / ("work" + std::to_string(i));
    fs::create_directories(work);
    // Works on a copy, because collecting uses the budget up and the limit below needs the
    // starting values.
    CollectBudget budget = cases[i].budget;
    CollectLogs("[t]", src, work, budget);
    EXPECT_EQ(NamesIn(work), cases[i].stored) << i;
    const std::string got = Read(work / "[t]big.log");
    const uint64_t limit = std::min(cases[i].budget.file_bytes, cases[i].budget.total_bytes);
    EXPECT_LE(got.size(), limit) << i;
    ASSERT_FALSE(got.empty()) << i;
    EXPECT_EQ(big.compare(big.size() - got.size(), got.size(), got), 0) << i << ": not the file's end";
    if (got.size() < big.size()) {
      // The byte just before the stored tail must end a line. The check applies only to a cut
      // file; a whole one has no byte before its start.
      EXPECT_EQ(big[big.size() - got.size() - 1], '\n') << i << ": starts inside a line";
      // Lines here are about 12 bytes, so less than 100 bytes may go unused; a tail much shorter
      // than the limit would fail.
      EXPECT_GT(got.size(), limit - 100) << i;
    }
  }
}

TEST_F(DiagnosisTest, JournalOrTheFailureLine) {
  const fs::path work = outside_.path() / "work";
  fs::create_directories(work);
  if (OnPath("journalctl")) {
    testing::internal::CaptureStdout();
    ExportEventLogs(work);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(NamesIn(work), (std::set<std::string>{"Application.evtx", "System.evtx"}));
    // Files of the first export must go, or the empty-folder check at the end would see them.
    fs::remove_all(work);
    fs::create_directories(work);
  }
  // Copied into a string, since the pointer from getenv need not stay valid once setenv changes
  // the variable.
  const std::string path = getenv("PATH");
  // This folder is never created, so no journalctl can be found through PATH.
  setenv("PATH", (outside_.path() / "empty").c_str(), 1);
  testing::internal::CaptureStdout();
  ExportEventLogs(work);
  const std::string out = testing::internal::GetCapturedStdout();
  setenv("PATH", path.c_str(), 1);
  // The line comes twice, once for each of the two exports, and neither leaves a file behind.
  EXPECT_EQ(out, "EvtExportLog failed for initial export with 2.\nEvtExportLog failed for initial export with 2.\n");
  EXPECT_TRUE(NamesIn(work).empty());
}

// A journalctl stand-in first on PATH: it records its arguments (and, when DIAG_WORK is set,
// the mode of that folder) and prints JOURNAL_LINES numbered lines padded with JOURNAL_PAD.
class FakeJournal {
 public:
  explicit FakeJournal(const fs::path& dir) : dir_(dir), path_(getenv("PATH")) {
    // Both records are appended to, so two runs give two entries. JOURNAL_LINES defaults to 0 in
    // the script, which then prints nothing.
    Write(
        dir_ / "bin/journalctl",
        "#!/bin/sh\n"
        "echo \"$*\" >> \"" +
            Args().string() +
            "\"\n"
            "[ -z \"$DIAG_WORK\" ] || stat -c %a \"$DIAG_WORK\" >> \"" +
            Modes().string() +
            "\"\n"
            "i=0\n"
            "while [ $i -lt \"${JOURNAL_LINES:-0}\" ]; do printf '%05d %s\\n' $i \"$JOURNAL_PAD\"; i=$((i+1)); done\n");
    // The search through PATH needs the execute permission, which a freshly written file lacks.
    fs::permissions(dir_ / "bin/journalctl", fs::perms::owner_all);
    // The old PATH stays behind the new folder, because the script itself needs programs such as
    // stat.
    setenv("PATH", ((dir_ / "bin").string() + ":" + path_).c_str(), 1);
  }
  // Restoring in the destructor also covers a test that leaves early through an ASSERT.
  ~FakeJournal() {
    setenv("PATH", path_.c_str(), 1);
    for (const char* n : {"JOURNAL_LINES", "JOURNAL_PAD", "DIAG_WORK"}) unsetenv(n);
  }
  // What the stand-in prints.
  static std::string Output(int lines, const std::string& pad) {
    std::string out;
    // Must match the printf format in the script. Each line takes the padding plus 7 bytes: five
    // digits, a space and the line feed.
    for (int i = 0; i < lines; ++i) out += fmt::format("{:05d} {}\n", i, pad);
    return out;
  }
  fs::path Args() const { return dir_ / "journal-args"; }
  fs::path Modes() const { return dir_ / "journal-modes"; }

 private:
  fs::path dir_;
  std::string path_;
};

// The journal's lines are of any length (other local users can fill them): both exports take
// their last whole lines within the budget, and what they take is taken from it.
TEST_F(DiagnosisTest, JournalExportsStayWithinTheBudget) {
  struct Case {
    const char* name;
    int lines;
    size_t pad;
    CollectBudget budget;
    bool run;  // journalctl started at all
  };
  // With padding of 1000 a line is 1007 bytes. A bound of 100000 holds 99 of them, 99693 bytes.
  // With 150000 in total, 50307 remain for the second export, which takes 49 lines, 49343 bytes. A
  // single line of 120007 bytes does not fit at all, so both files are created empty.
  const std::vector<Case> cases = {
      {"small_output_whole", 3, 10, {}, true},
      {"long_lines_cut_to_the_file_bound", 2000, 1000, {100000, 1u << 20, 10}, true},
      {"total_bound_shared_by_both", 2000, 1000, {100000, 150000, 10}, true},
      // (An environment string holds at most 128 KiB.)
      {"one_line_longer_than_the_bound", 1, 120000, {100000, 1u << 20, 10}, true},
      {"no_bytes_left", 3, 10, {100000, 0, 10}, false},
      {"no_files_left", 3, 10, {100000, 1u << 20, 0}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A folder for each case keeps the recorded arguments apart; otherwise a case that must not
    // start journalctl would find the record of an earlier one.
    FakeJournal journal(outside_.path() / ("journal" + std::to_string(i)));
    const std::string pad(c.pad, 'x');
    setenv("JOURNAL_LINES", std::to_string(c.lines).c_str(), 1);
    setenv("JOURNAL_PAD", pad.c_str(), 1);
    const std::string full = FakeJournal::Output(c.lines, pad);
    const fs::path work = outside_.path() / ("work" + std::to_string(i));
    fs::create_directories(work);
    CollectBudget budget = c.budget;
    testing::internal::CaptureStdout();
    ExportEventLogs(work, budget);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    if (!c.run) {
      EXPECT_TRUE(NamesIn(work).empty());
      EXPECT_FALSE(fs::exists(journal.Args()));
      EXPECT_EQ(budget.total_bytes, c.budget.total_bytes);
      EXPECT_EQ(budget.files, c.budget.files);
      continue;
    }
    // The line bound stays.
    const std::string args = Read(journal.Args());
    EXPECT_NE(args.find("--user "), std::string::npos) << args;
    EXPECT_NE(args.find("--system "), std::string::npos) << args;
    EXPECT_EQ(args.find("--lines=20000 "), args.rfind("--lines=20000 ")) << args;
    // Follows the budget by hand in the order of the exports: what Application.evtx takes lowers
    // the limit for System.evtx.
    uint64_t left = c.budget.total_bytes;
    uint64_t taken = 0;
    for (const char* file : {"Application.evtx", "System.evtx"}) {
      SCOPED_TRACE(file);
      ASSERT_TRUE(fs::is_regular_file(work / file));
      const std::string got = Read(work / file);
      const uint64_t limit = std::min(c.budget.file_bytes, left);
      EXPECT_LE(got.size(), limit);
      // The inner min keeps the offset from wrapping below zero if more was stored than printed;
      // the comparison then fails as it should.
      EXPECT_TRUE(full.compare(full.size() - std::min(got.size(), full.size()), got.size(), got) == 0)
          << "not the output's end";
      if (got.size() < full.size()) {
        // For an empty result this looks at the output's final line feed, so storing nothing of an
        // overlong line passes.
        EXPECT_EQ(full[full.size() - got.size() - 1], '\n') << "starts inside a line";
        if (c.pad + 7 < limit) {
          // One more line would have gone over the limit: 99693 + 1007 is 100700, above 100000.
          // The condition above skips this where a single line already exceeds the limit.
          EXPECT_GT(got.size() + c.pad + 7, limit) << "more left out than a line";
        }
      } else {
        EXPECT_TRUE(got == full);
      }
      left -= got.size();
      taken += got.size();
    }
    EXPECT_EQ(budget.total_bytes, c.budget.total_bytes - taken);
    // Both files count against the number of files, even when they are empty.
    EXPECT_EQ(budget.files, c.budget.files - 2);
  }
}

// File names that are not UTF-8 (from the file or from its folder's tag) are stored under a
// readable name: each stray byte becomes U+FFFD, and a name met twice is numbered.
TEST_F(DiagnosisTest, NamesThatAreNotUtf8GetReadableSubstitutes) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string tag;
    std::vector<std::string> files;
    std::set<std::string> stored;
  };
  // Substitution goes byte by byte, not once per bad sequence. C0 AF is a two-byte spelling of
  // "/", ED A0 80 encodes the surrogate U+D800, E6 97 lacks its third byte and F4 90 80 80 lies
  // above U+10FFFF; they give 2, 3, 2 and 4 substitutes. a\xFE and a\xFF end up with the same
  // name, so one of them gets -2.
  const std::vector<Case> cases = {
      {"valid_kept",
       "[t]",
       {"\xC3\xA9t\xC3\xA9.log", "\xE6\x97\xA5\xE5\xBF\x97.log"},
       {"[t]\xC3\xA9t\xC3\xA9.log", "[t]\xE6\x97\xA5\xE5\xBF\x97.log"}},
      {"stray_bytes_numbered", "[t]", {"a\xFE.log", "a\xFF.log"}, {"[t]a" + r + ".log", "[t]a" + r + "-2.log"}},
      {"overlong_form", "[t]", {"\xC0\xAF.log"}, {"[t]" + r + r + ".log"}},
      {"surrogate", "[t]", {"\xED\xA0\x80.log"}, {"[t]" + r + r + r + ".log"}},
      {"cut_sequence", "[t]", {"x\xE6\x97.log"}, {"[t]x" + r + r + ".log"}},
      {"above_unicode", "[t]", {"\xF4\x90\x80\x80.log"}, {"[t]" + r + r + r + r + ".log"}},
      {"latin1_tag", "[setup-caf\xE9]", {"a.log"}, {"[setup-caf" + r + "]a.log"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path src = outside_.path() / ("src" + std::to_string(i));
    for (const auto& f : c.files) Write(src / f, "content of a log\n");
    const fs::path work = outside_.path() / ("work" + std::to_string(i));
    fs::create_directories(work);
    CollectBudget budget;
    CollectLogs(c.tag, src, work, budget);
    EXPECT_EQ(NamesIn(work), c.stored);
  }
}

// The work folder and the archive are the owner's only whatever the umask; the archive holds
// a log whose name is not UTF-8 under its substitute.
TEST_F(DiagnosisTest, PackageAndItsWorkFolderAreTheOwnersOnly) {
  ASSERT_TRUE(OnPath("7zz"));
  ReleaseLibrary();
  Write(settings::SettingsStore::Instance().DataDir() / "Component/Foo/logs/bad\xFF.log", "bad name\n");
  // With mask 0000 the umask removes no permission, so the modes must come from the code itself;
  // 0022 would still leave group and others able to read.
  for (const mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    const fs::path dir = outside_.path() / fmt::format("umask{:o}", mask);
    FakeJournal journal(dir);
    setenv("JOURNAL_LINES", "2", 1);
    setenv("JOURNAL_PAD", "journal line", 1);
    const fs::path archive = settings::SettingsStore::Instance().TempDir(0) / "TavrinsDiagnosis-private.7z";
    setenv("DIAG_WORK", (archive.parent_path() / archive.stem()).c_str(), 1);
    const mode_t old = umask(mask);
    const bool made = CreateDiagnosisPackage(archive);
    // The umask belongs to the whole process, so it is put back before the ASSERT, which could
    // leave the test.
    umask(old);
    ASSERT_TRUE(made);
    // One entry for each of the two journal exports.
    EXPECT_EQ(Read(journal.Modes()), "700\n700\n") << "the work folder while the journal is exported";
    struct stat st {};
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const fs::path out = dir / "out";
    // The UTF-8 locale lets 7zz write the substitute character as the bytes that are looked up
    // below.
    ASSERT_EQ(Shell("LC_ALL=C.UTF-8 7zz x -y -o'" + out.string() + "' '" + archive.string() + "' >/dev/null"), 0);
    const std::set<std::string> names = NamesIn(out);
    EXPECT_EQ(names.count("[setup-Foo]bad\xEF\xBF\xBD.log"), 1u);
    EXPECT_EQ(names.count("Application.evtx"), 1u);
    EXPECT_EQ(Read(out / "[setup-Foo]bad\xEF\xBF\xBD.log"), "bad name\n");
    // Every round uses the same archive path, so the next one has to start without it.
    fs::remove(archive);
  }
}

// The whole flow as a feedback link runs it: a package per minute on its own worker, stored
// by the log service, opened again with 7zz.
TEST_F(DiagnosisTest, FeedbackLinkPackageReachesTheServiceAsThePackageItShouldBe) {
  ASSERT_TRUE(OnPath("7zz"));
  const auto expected = MakeFixture();
  Serve();
  ReleaseLibrary();
  InstallDiagnosisPackager();
  // Returns the remote path while the worker may still be packing, so the result has to be waited
  // for below.
  const std::string remote = UploadDiagnosisOnce();
  ASSERT_EQ(remote.rfind("tavrins/diagnosis/", 0), 0u) << remote;
  EXPECT_EQ(UploadDiagnosisOnce(), remote) << "one package per minute";
  // The service keeps uploads in one flat folder, under a file name made from the whole remote
  // path.
  const fs::path stored = Uploads() / services::SafeFileName(remote);
  // The worker is done when the stored file is there and the local one gone; the bound only
  // stops a hung run.
  for (int i = 0; i < 3000 && !(fs::exists(stored) && Leftovers().empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The wait ends after at most 3000 steps of 100 ms, 5 minutes; these checks then tell which
  // condition was not met.
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(NamesIn(Uploads()).size(), 1u);
  EXPECT_TRUE(Leftovers().empty()) << "local archive or work folder left";

  const fs::path out = outside_.path() / "out";
  ASSERT_EQ(Shell("7zz x -y -o'" + out.string() + "' '" + stored.string() + "' >/dev/null"), 0);
  // Every name that is accounted for is erased, so whatever remains at the end is a file that
  // should not be in the package.
  std::set<std::string> names = NamesIn(out);
  for (const auto& [name, content] : expected) {
    EXPECT_EQ(names.erase(name), 1u) << name;
    EXPECT_EQ(Read(out / name), content) << name;
  }
  EXPECT_EQ(names.erase("diagnosis.log"), 1u);
  EXPECT_EQ(names.erase("[temp-install]tavrins_install.log"), 1u);
  if (OnPath("journalctl")) {
    EXPECT_EQ(names.erase("Application.evtx"), 1u);
    EXPECT_EQ(names.erase("System.evtx"), 1u);
  }
  // The message is evaluated only on failure, so begin() is not dereferenced on an empty set.
  EXPECT_TRUE(names.empty()) << "unexpected: " << *names.begin();

  // diagnosis.log: CR LF lines, its items in order.
  const std::string log = Read(out / "diagnosis.log");
  // Without two bytes the subtraction below would wrap and substr would throw.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < log.size();) {
    const size_t end = log.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = log.substr(pos, end - pos);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "bare line feed in " << line;
    lines.push_back(line);
    pos = end + 2;
  }
  const std::vector<std::string> order = {"CPU: ",
                                          "windows version: ",
                                          "GPU: ",
                                          "MainVersion: 1.0.0.0",
                                          "TavrinsVersion: 1.0.0.0",
                                          "ImageVersion: 1.0.0.0",
                                          "TboxVersion: 1.0.0.0",
                                          "GUID: ",
                                          "ChannelId: ",
                                          "env detect desc: ",
                                          "操作系统: ",
                                          "TBoxHeadless.exe cpu:-1 private memory:0",
                                          "Tavrins.exe cpu:-1 private memory:0",
                                          "TavrinsStore.exe cpu:-1 private memory:0",
                                          "system cpu usage:"};
  // The position stays on the matched line and moves only forward, so the prefixes must appear in
  // this order, while other lines may stand between them. After the loop it points at the CPU
  // usage line.
  size_t at = 0;
  for (const auto& prefix : order) {
    while (at < lines.size() && lines[at].rfind(prefix, 0) != 0) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << prefix << "\n" << log;
  }
  EXPECT_EQ(at, lines.size() - 1) << "the CPU usage is the last line";
  const std::string usage = lines.back().substr(std::string("system cpu usage:").size());
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage.find_first_not_of("0123456789"), std::string::npos) << usage;
  // The value 4294967295 that SystemCpuUsage gives without counters would pass the digit check but
  // not this one.
  EXPECT_LE(std::stoul(usage), 100u);
  // The GUID is the remote path's device folder.
  const auto guid =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("GUID: ", 0) == 0; });
  // "GUID: " has 6 characters. The iterator is valid here, because the order check above has
  // already found such a line.
  const std::string device = guid->substr(6);
  // An empty device would reduce the search below to "//".
  EXPECT_FALSE(device.empty());
  EXPECT_NE(remote.find("/" + device + "/"), std::string::npos) << remote;
}

// Each failure leaves neither an archive nor a work folder behind and says why in the log.
TEST_F(DiagnosisTest, FailuresLeaveNoLocalFile) {
  struct Case {
    std::string name;
    bool library;
    size_t max_body;   // 0: nobody listens
    std::string line;  // expected in the installer log
  };
  // A refusal by the server has transport code 0 and HTTP status 413, as the package exceeds the
  // 64-byte limit. With no listener it is the other way round: a transport code and HTTP status 0.
  // Without the library no archive is made, so the reason is logged by the packing step.
  const std::vector<Case> cases = {
      {"refused", true, 64, "upload diagnosis fail, error code [0], http code [413]"},
      {"unreachable", true, 0, "upload diagnosis fail, error code [7], http code [0]"},
      {"no archive library", false, 64u << 20, "diagnosis pack fail, no archive library"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (server_) server_->Stop();
    server_.reset();
    // The server is started for the unreachable case too; its address is then replaced by one with
    // a closed port.
    Serve(c.max_body ? c.max_body : 64);
    if (c.max_body == 0) setenv("TAVRINS_API_URL", fmt::format("https://127.0.0.1:{}", ClosedPort()).c_str(), 1);
    const fs::path library = settings::SettingsStore::Instance().TempDir(2) / "7za.dll";
    // Earlier rows released the library, so the last one must remove it; remove does not throw if
    // the file is already missing.
    if (c.library)
      ReleaseLibrary();
    else
      fs::remove(library);
    const fs::path archive = settings::SettingsStore::Instance().TempDir(0) / fmt::format("TavrinsDiagnosis-{}.7z", i);
    EXPECT_EQ(CreateDiagnosisPackage(archive), c.library);
    // The archive is there before the upload when packing worked, so the empty leftovers below
    // show that a failed upload removes it.
    EXPECT_EQ(fs::exists(archive), c.library);
    EXPECT_FALSE(Upload("tavrins/diagnosis/2024/01/02/dev/" + std::to_string(i) + ".7z", archive));
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_TRUE(NamesIn(Uploads()).empty());
  }
  // Read once after all cases, since reading stops the log.
  const std::string log = InstallerLog();
  for (const auto& c : cases) EXPECT_NE(log.find(c.line), std::string::npos) << c.line << "\n" << log;
}

}  // namespace
