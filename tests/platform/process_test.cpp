/*
 * Exercises process launching and inspection against real children: splitting Windows command
 * lines, starting programs with and without waiting, finding them by name, and running them
 * through pipes. Most children are small shell scripts, written into the fixture's temporary
 * folder, or the helper program, and they report through files or exit codes. A test that reads
 * such a file has to wait for the child first, or the text may be incomplete. Children meant to
 * sleep for long are ended by a kill, a stop request or a deadline, so that they do not outlast
 * their test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/files.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

// The path comes from a macro that the build must define. The first argument selects what the
// helper does: "argv", "exit" or "outlive" here.
const std::string kHelper = PLATFORM_TEST_HELPER;

using Args = std::vector<std::string>;

TEST(CommandLineToArgv, WindowsRules) {
  // Backslashes are special only before a quote: 2n of them give n and the quote opens or closes,
  // 2n+1 give n and a literal quote. So a\\"b c" becomes a\b c, while a\\b keeps both backslashes.
  // That is why --install-path="C:\My Apps\" swallows the next argument: its last backslash
  // escapes the closing quote. A doubled quote inside quotes gives one quote.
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
  // Counts backslashes seen but not yet written, since how many must be written depends on the
  // character that follows them.
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The run is doubled and one more backslash escapes the quote: a single backslash before a
      // quote becomes three, then the quote.
      out.append(slashes * 2 + 1, '\\');
      out.push_back('"');
      slashes = 0;
      continue;
    } else {
      // Before any other character backslashes stand for themselves and are written unchanged.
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
  const std::string s = testsupport::ReadFile(out_file);
  Args args;
  size_t pos = 0;
  // For "3:a b\n" the colon is at 1, the text takes 2 to 4 and the next entry starts at 1+1+3+1 =
  // 6, past the line end. Going by length lets an argument hold colons, newlines or nothing at
  // all.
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
    // "$@" passes each argument on as one word, blanks and empty ones included. exec puts the
    // helper in the shell's place, so its exit code is what the launcher sees.
    f << "#!/bin/sh\nexec '" << kHelper << "' argv \"$@\" > '" << out.string() << "'\n";
    // Closed before the script is run: the text must be on disk, and Linux refuses to execute a
    // file that is open for writing.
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
  // Every argument is quoted, even the empty one, which would otherwise vanish between two blanks.
  // The shell characters must come through as plain text.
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
  // No Windows quoting here: Spawn takes a finished argv, so quotes and a trailing backslash must
  // arrive untouched.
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
  // One text that has to be split into two arguments, "exit" and "42".
  o.parameters = "exit 42";
  LaunchResult r = ShellOpen(kHelper, o);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exit_code, 42);
  EXPECT_GT(r.pid, 0);

  const fs::path out = dir_.path() / "pwd.txt";
  const fs::path script = dir_.path() / "pwd.sh";
  {
    std::ofstream f(script);
    // -P prints the physical directory, which matches the canonical path below even if the
    // temporary folder is reached through a symlink.
    f << "#!/bin/sh\npwd -P > '" << out.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(dir_.path() / "work dir");
  // The options are reused, so the old parameters are cleared. `wait` stays on, which makes the
  // output complete before it is read.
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
  // Execute permission leaves the content as the only reason for this file to fail. data.txt stays
  // without it, so the two get different codes.
  fs::permissions(bad_format, fs::perms::owner_all);
  // A missing or empty target gives 2, something that exists but cannot be executed gives 5,
  // directories included, and an executable file with an unusable format gives 193. A missing
  // working directory has its own code, 267, although the target itself is fine.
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
  // Running out of time is not a failed launch: `ok` stays true, the exit code stays empty and the
  // child keeps running, so the test has to kill it.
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
  // The folder goes first in PATH so that the script above is found before any real xdg-open.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  LaunchOptions o;
  o.wait = true;
  o.parameters = "ignored";
  // The quotes and the blank must reach xdg-open as part of one argument, and `parameters` must
  // not be added to it.
  const std::string url = "https://example.invalid/a?b=c&d=\"e f\"";
  const LaunchResult r = ShellOpen(url, o);
  // Put back before the ASSERT, which would leave the test early and let later tests see the
  // changed PATH.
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
  // Case and a trailing .EXE do not count when matching, but the name reported is the one on disk.
  for (const char* name : {"TavrinsProbeSleeper", "tavrinsprobesleeper", "TAVRINSPROBESLEEPER.EXE"}) {
    const auto found = FindProcessesByImageName(name);
    ASSERT_EQ(found.size(), 1u) << name;
    EXPECT_EQ(found[0].pid, r.pid);
    EXPECT_EQ(found[0].exe, exe);
    EXPECT_EQ(found[0].image_name, "TavrinsProbeSleeper");
  }
  // A name that is only the beginning of the real one must not match.
  EXPECT_TRUE(FindProcessesByImageName("TavrinsProbeSleep").empty());
  kill(r.pid, SIGKILL);
  bool gone = false;
  // A kill takes effect a little later, so the test polls for up to 500 × 10 ms, about five
  // seconds. It never calls waitpid itself, and IsProcessAlive must turn false all the same.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !IsProcessAlive(r.pid);
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

// Reads `fd` to its end; false when it did not end within `bound` (a holder of the write end
// is still alive).
bool ReadToEnd(int fd, std::string* text, std::chrono::milliseconds bound) {
  // Fixed once, so that many small reads share one bound instead of each starting a new one.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buf[512];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    // A pipe reports its end only when every copy of the write end is closed, which is what the
    // caller of this function wants to learn.
    if (n == 0) return true;
    if (n > 0) text->append(buf, static_cast<size_t>(n));
  }
}

// A program we start may outlive us (xdg-open's browser, the clipboard's owner). It must hold
// none of our descriptors: whoever reads our output through a pipe would wait for it.
TEST_F(Processes, ProgramsOutlivingTheCallerHoldNoneOfItsDescriptors) {
  for (const std::string how : {"spawn", "pipes"}) {
    SCOPED_TRACE(how);
    int err[2];
    // With O_CLOEXEC the original descriptors close in the started program. Only the copies that
    // dup2 makes as 1 and 2 remain open there.
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    struct stat pipe_stat {};
    ASSERT_EQ(fstat(err[0], &pipe_stat), 0);
    // This is how Linux names a pipe in /proc/<pid>/fd, so the inode number recognises this very
    // pipe among the sleeper's descriptors.
    const std::string caller_pipe = "pipe:[" + std::to_string(pipe_stat.st_ino) + "]";
    const fs::path pid_file = dir_.path() / (how + ".pid");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> args = {kHelper, "outlive", how, pid_file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // posix_spawn needs a null at the end. The pointers lead into `args`, which must stay
    // unchanged until the call returns.
    argv.push_back(nullptr);
    pid_t caller = -1;
    ASSERT_EQ(posix_spawn(&caller, kHelper.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Our own write end has to go, or the read below could never reach the end.
    close(err[1]);

    std::string said;
    // Kept for a check further down, so that the caller is reaped first even when its output stays
    // open.
    const bool ended = ReadToEnd(err[0], &said, std::chrono::seconds(30));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, "started\n");

    int sleeper = -1;
    std::ifstream(pid_file) >> sleeper;
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(IsProcessAlive(sleeper));
    EXPECT_TRUE(ended) << "the caller's output stayed open after it exited";
    // The shell writes the pid as it forks; the child sets its descriptors up (stdin from
    // /dev/null for a background job) and `sleep` opens files of its own as it starts, so they
    // are read once it is blocked in its sleep.
    const auto asleep = [sleeper] {
      // The first field is the number of the call the process is blocked in. A process that is
      // running shows a word there, so the read fails and `number` matches neither sleep.
      std::ifstream in("/proc/" + std::to_string(sleeper) + "/syscall");
      long number = -1;
      in >> number;
      return number == SYS_clock_nanosleep || number == SYS_nanosleep;
    };
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!asleep() && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(asleep()) << "the sleeper never reached its sleep";
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(sleeper) + "/fd")) {
      const std::string target = fs::read_symlink(e.path()).string();
      fds.push_back(e.path().filename().string());
      EXPECT_NE(target, caller_pipe) << "fd " << fds.back();
      EXPECT_TRUE(target == "/dev/null" || target.starts_with("pipe:[")) << "fd " << fds.back() << ": " << target;
    }
    // A directory listing has no fixed order. As text, exactly 0, 1 and 2 must remain: one more
    // entry would be a descriptor that leaked in.
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (Args{"0", "1", "2"}));
    kill(sleeper, SIGKILL);
  }
}

TEST_F(Processes, RunWithPipesFeedsCollectsAndStops) {
  const std::string text = "line one\nline two \xE5\xAE\x89\n";
  std::string out;
  EXPECT_EQ(RunWithPipes({"cat"}, {.input = &text, .output = &out}), 0);
  EXPECT_EQ(out, text);
  EXPECT_EQ(RunWithPipes({"/bin/sh", "-c", "exit 7"}, {}), 7);
  EXPECT_EQ(RunWithPipes({(dir_.path() / "missing").string()}, {}), -1);

  // A stop ends a child that would never answer; the owner learns its pid, then its end.
  std::vector<int> seen;
  out.clear();
  // Set by `started` once there is a pid, so the stop always meets a child that is already
  // running.
  bool stop = false;
  const int rc = RunWithPipes({"/bin/sleep", "120"}, {.output = &out,
                                                      .started =
                                                          [&](int pid) {
                                                            seen.push_back(pid);
                                                            if (pid > 0) stop = true;
                                                          },
                                                      .stop = [&] { return stop; }});
  // A stopped run returns -1, as a failed start does. `started` tells them apart: it got a pid
  // first and -1 at the end.
  EXPECT_EQ(rc, -1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GT(seen[0], 0);
  EXPECT_EQ(seen[1], -1);
  EXPECT_FALSE(IsProcessAlive(seen[0]));
}

// The tail, the error stream and the deadline, each against a real child.
TEST_F(Processes, RunWithPipesKeepsATailAndKillsAtTheDeadline) {
  using std::chrono::milliseconds;
  const milliseconds past{-1000}, soon{300}, far{300000};
  // A tail of 0 keeps everything. With "abcdef", a tail of 6 loses nothing and `cut` is false,
  // while 4 keeps "cdef" and sets it. The 13 bytes kept from seq are "99999\n" (6) and "100000\n"
  // (7).
  struct Case {
    const char* name;
    Args argv;
    bool errors_too;
    size_t tail;
    // Relative, because the table is built before the first row runs; the loop turns it into a
    // point in time just before each call.
    std::optional<milliseconds> deadline;  // from the start of the run
    int rc;
    std::string output;
    bool cut;
    bool timed_out;
  } cases[] = {
      {"all of a short output", {"/bin/sh", "-c", "printf abcdef"}, false, 0, far, 0, "abcdef", false, false},
      {"output that fits the tail", {"/bin/sh", "-c", "printf abcdef"}, false, 6, {}, 0, "abcdef", false, false},
      {"only the tail of a longer one", {"/bin/sh", "-c", "printf abcdef"}, false, 4, {}, 0, "cdef", true, false},
      // Many blocks, so the trimming while reading is passed as well as the final one.
      {"the tail of many blocks", {"/bin/sh", "-c", "seq 1 100000"}, false, 13, {}, 0, "99999\n100000\n", true, false},
      {"the error stream left out",
       {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
       false,
       0,
       {},
       3,
       "out\n",
       false,
       false},
      {"the error stream collected",
       {"/bin/sh", "-c", "echo out; echo err >&2"},
       true,
       0,
       {},
       0,
       "out\nerr\n",
       false,
       false},
      {"a silent child killed at the deadline", {"/bin/sleep", "120"}, false, 0, soon, -1, "", false, true},
      // The child ended, but what it left behind holds the output open. The deadline leaves
      // the shell time to write; only the deadline ends the read.
      {"a left-behind writer does not hold the reader",
       {"/bin/sh", "-c", "echo started; sleep 30 & exit 0"},
       false,
       0,
       milliseconds(1000),
       -1,
       "started\n",
       false,
       true},
      {"a deadline already past", {"/bin/sleep", "120"}, false, 0, past, -1, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // Both flags start as the opposite of what is expected, so a call that never writes them
    // fails.
    bool cut = !c.cut;
    bool timed_out = !c.timed_out;
    int started = -1;
    EXPECT_EQ(
        RunWithPipes(c.argv, {.output = &out,
                              .started = [&](int pid) { started = pid > 0 ? pid : started; },
                              .errors_too = c.errors_too,
                              .output_tail = c.tail,
                              .output_cut = &cut,
                              .deadline = c.deadline ? std::optional(std::chrono::steady_clock::now() + *c.deadline)
                                                     : std::nullopt,
                              .timed_out = &timed_out}),
        c.rc);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(cut, c.cut);
    EXPECT_EQ(timed_out, c.timed_out);
    // Holds for the past deadline too: the child is still started, then ended.
    EXPECT_GT(started, 0);
    EXPECT_FALSE(IsProcessAlive(started)) << "the child is reaped";
  }
}

TEST_F(Processes, RunWithPipesTellsWhyAChildDidNotStart) {
  int error = -1;
  EXPECT_EQ(RunWithPipes({(dir_.path() / "missing").string()}, {.start_error = &error}), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(RunWithPipes({"/bin/sh", "-c", "exit 4"}, {.start_error = &error}), 4);
  // `error` still held ENOENT from the call before, so a successful start has to write 0 over it.
  EXPECT_EQ(error, 0);
  // Without output to read, the deadline still ends a child that does not.
  bool timed_out = false;
  EXPECT_EQ(RunWithPipes({"/bin/sleep", "120"},
                         {.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200),
                          .timed_out = &timed_out}),
            -1);
  EXPECT_TRUE(timed_out);
}

TEST(ProcessFacts, CurrentProcess) {
  EXPECT_EQ(CurrentModulePath().filename(), "platform_tests");
  EXPECT_EQ(CurrentProcessId(), getpid());
  EXPECT_TRUE(IsProcessAlive(getpid()));
  // kill() reads -1 as every process it may signal, so the number must not be taken for an
  // ordinary pid.
  EXPECT_FALSE(IsProcessAlive(-1));
  EXPECT_EQ(IsProcessElevated(), geteuid() == 0);
}

}  // namespace
