#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <csignal>

#include "platform/process.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

const std::string kHelper = PLATFORM_TEST_HELPER;

using Args = std::vector<std::string>;

TEST(CommandLineToArgv, WindowsRules) {
  struct Case {
    const char* text;
    Args args;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"  lead   trail  ", {"lead", "trail"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"x\"y z\"w", {"xy zw"}},
      {"C:\\Program Files\\x", {"C:\\Program", "Files\\x"}},
      {"\"C:\\Program Files\\\\\"", {"C:\\Program Files\\"}},
      {"a\\\\b", {"a\\\\b"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"\"\"\"", {"\""}},
      {"\"unterminated arg", {"unterminated arg"}},
      {"--install-path=\"C:\\My Apps\\\" --x", {"--install-path=C:\\My Apps\" --x"}},
      {"--install-path=\"C:\\My Apps\\\\\" --x", {"--install-path=C:\\My Apps\\", "--x"}},
      {"\xE5\xAE\x89 \"\xE8\xA3\x85 x\"", {"\xE5\xAE\x89", "\xE8\xA3\x85 x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandLineToArgv(c.text), c.args) << c.text;
}

// Quotes one argument so the Windows rules give it back unchanged.
std::string Quote(const std::string& arg) {
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
      out.push_back('"');
      slashes = 0;
      continue;
    } else {
      out.append(slashes, '\\');
      slashes = 0;
      out.push_back(c);
      continue;
    }
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

// Runs the helper's argv echo with stdout in a file and parses the "len:bytes" lines.
Args EchoedArgs(const fs::path& out_file) {
  std::ifstream in(out_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  Args args;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t colon = s.find(':', pos);
    if (colon == std::string::npos) break;
    const size_t len = std::stoul(s.substr(pos, colon - pos));
    args.push_back(s.substr(colon + 1, len));
    pos = colon + 1 + len + 1;
  }
  return args;
}

class Processes : public testsupport::PrefixTest {
 protected:
  // A shell script that runs the helper with its stdout in `out`.
  fs::path EchoScript(const fs::path& out) {
    const fs::path script = dir_.path() / "echo-args";
    std::ofstream f(script);
    f << "#!/bin/sh\nexec '" << kHelper << "' argv \"$@\" > '" << out.string() << "'\n";
    f.close();
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  testsupport::TempDir dir_;
};

TEST_F(Processes, ChildReceivesHostileArgumentsIntact) {
  const Args hostile = {"plain",
                        "with blank",
                        "",
                        "quote\"inside",
                        "\"fully quoted\"",
                        "trailing back-slash\\",
                        "C:\\Program Files\\Tavrins\\",
                        "\\\\server\\share",
                        "mix \\\" of \\\\\" both",
                        "tab\there",
                        "$(touch /tmp/never) `id` ; | & > <",
                        "\xE5\xAE\x89\xE8\xA3\x85 \xE7\x9B\xAE\xE5\xBD\x95"};
  std::string params;
  for (const auto& a : hostile) {
    if (!params.empty()) params.push_back(' ');
    params.append(Quote(a));
  }
  const fs::path out = dir_.path() / "out.txt";
  LaunchOptions o;
  o.parameters = params;
  o.wait = true;
  const LaunchResult r = ShellOpen(EchoScript(out).string(), o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(EchoedArgs(out), hostile);
}

TEST_F(Processes, SpawnPassesArgvAsIs) {
  const fs::path out = dir_.path() / "out.txt";
  LaunchOptions o;
  o.wait = true;
  const Args args = {"a b", "\"q\"", "back\\"};
  Args argv = {EchoScript(out).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const LaunchResult r = Spawn(argv, o);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(EchoedArgs(out), args);
}

TEST_F(Processes, ExitCodeAndWorkingDirectory) {
  LaunchOptions o;
  o.wait = true;
  o.parameters = "exit 42";
  LaunchResult r = ShellOpen(kHelper, o);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exit_code, 42);
  EXPECT_GT(r.pid, 0);

  const fs::path out = dir_.path() / "pwd.txt";
  const fs::path script = dir_.path() / "pwd.sh";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\npwd -P > '" << out.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(dir_.path() / "work dir");
  o.parameters.clear();
  o.working_dir = dir_.path() / "work dir";
  r = ShellOpen(script.string(), o);
  ASSERT_TRUE(r.ok);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(fs::path(line), fs::canonical(dir_.path() / "work dir"));
}

TEST_F(Processes, LaunchErrorsAreWindowsCodes) {
  const fs::path not_exec = dir_.path() / "data.txt";
  std::ofstream(not_exec) << "text";
  const fs::path bad_format = dir_.path() / "bad.exe";
  std::ofstream(bad_format) << "MZ not really";
  fs::permissions(bad_format, fs::perms::owner_all);
  struct Case {
    std::string target;
    LaunchOptions options;
    uint32_t error;
  } cases[] = {
      {(dir_.path() / "missing").string(), {}, 2},
      {not_exec.string(), {}, 5},
      {dir_.path().string(), {}, 5},
      {bad_format.string(), {}, 193},
      {kHelper, {.parameters = "", .working_dir = dir_.path() / "no such dir", .wait = true, .wait_timeout = {}}, 267},
      {"", {}, 2},
  };
  for (const auto& c : cases) {
    const LaunchResult r = ShellOpen(c.target, c.options);
    EXPECT_FALSE(r.ok) << c.target;
    EXPECT_EQ(r.error, c.error) << c.target;
  }
}

TEST_F(Processes, WaitTimeoutLeavesNoExitCode) {
  LaunchOptions o;
  o.wait = true;
  o.wait_timeout = std::chrono::milliseconds(50);
  const LaunchResult r = Spawn({"/bin/sleep", "30"}, o);
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.exit_code.has_value());
  EXPECT_TRUE(IsProcessAlive(r.pid));
  kill(r.pid, SIGKILL);
}

TEST_F(Processes, UrlsGoToXdgOpen) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path got = dir_.path() / "url.txt";
  {
    std::ofstream f(bin / "xdg-open");
    f << "#!/bin/sh\nprintf '%s' \"$1\" > '" << got.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  LaunchOptions o;
  o.wait = true;
  o.parameters = "ignored";
  const std::string url = "https://example.invalid/a?b=c&d=\"e f\"";
  const LaunchResult r = ShellOpen(url, o);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.ok);
  std::ifstream in(got);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, url);
}

TEST_F(Processes, FindsProcessesByImageNameIgnoringCase) {
  // A copy of sleep under a name of our own, so nothing else on the machine matches.
  const fs::path exe = dir_.path() / "TavrinsProbeSleeper";
  fs::copy_file("/bin/sleep", exe);
  fs::permissions(exe, fs::perms::owner_all);
  const LaunchResult r = Spawn({exe.string(), "30"});
  ASSERT_TRUE(r.ok);
  for (const char* name : {"TavrinsProbeSleeper", "tavrinsprobesleeper", "TAVRINSPROBESLEEPER.EXE"}) {
    const auto found = FindProcessesByImageName(name);
    ASSERT_EQ(found.size(), 1u) << name;
    EXPECT_EQ(found[0].pid, r.pid);
    EXPECT_EQ(found[0].exe, exe);
    EXPECT_EQ(found[0].image_name, "TavrinsProbeSleeper");
  }
  EXPECT_TRUE(FindProcessesByImageName("TavrinsProbeSleep").empty());
  kill(r.pid, SIGKILL);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !IsProcessAlive(r.pid);
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessFacts, CurrentProcess) {
  EXPECT_EQ(CurrentModulePath().filename(), "platform_tests");
  EXPECT_EQ(CurrentProcessId(), getpid());
  EXPECT_TRUE(IsProcessAlive(getpid()));
  EXPECT_FALSE(IsProcessAlive(-1));
  EXPECT_EQ(IsProcessElevated(), geteuid() == 0);
}

}  // namespace
