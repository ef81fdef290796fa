/*
 * Starts, waits for and looks up Linux processes while reporting errors and names in Windows
 * terms. ShellOpen and Spawn both end in Run, which starts the child through ChildSetup and then
 * either waits with WaitChild or leaves the pid on the shared g_unreaped list. RunWithPipes uses
 * ChildSetup too but waits by itself, because it feeds and drains pipes and must keep the pid
 * unreaped until its callback has been told. ReapEnded walks the shared list before a start or a
 * process lookup, so ended children do not pile up as zombies.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/text.h"

extern char** environ;

namespace platform {

// Walks the text once; in_arg tells an empty argument from none, so `a "" b` gives three
// arguments. Between passes quotes is 0 or 1, and blanks split only at 0. A quote left open runs
// to the end of the text, and what was gathered still becomes the last argument.
std::vector<std::string> CommandLineToArgv(std::string_view cmd) {
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false;
  int quotes = 0;  // 1 while inside a quoted run
  size_t i = 0;
  while (i < cmd.size()) {
    const char c = cmd[i];
    if ((c == ' ' || c == '\t') && quotes == 0) {
      if (in_arg) {
        args.push_back(std::move(cur));
        cur.clear();
        in_arg = false;
      }
      ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      size_t n = 0;
      while (i < cmd.size() && cmd[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < cmd.size() && cmd[i] == '"') {
        // Back-slashes are special only before a quote: three and a quote give one back-slash and
        // a literal quote, two and a quote give one back-slash and a quote that opens or closes a
        // run. Elsewhere they are kept, so `C:\dir` needs no doubling.
        cur.append(n / 2, '\\');
        if (n % 2 == 1) {
          cur.push_back('"');  // escaped quote
          ++i;
        }
        // An even count leaves the quote for the next pass.
      } else {
        cur.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      // In `"a"` the count goes to 1, then to 2, which is reset to 0 below. In `"a""b"` the pair
      // in the middle counts 2 and 3, which adds a literal quote and leaves the run closed.
      ++quotes;
      ++i;
      // Runs of quotes: every third one is a literal quote.
      while (i < cmd.size() && cmd[i] == '"') {
        if (++quotes == 3) {
          cur.push_back('"');
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
      continue;
    }
    cur.push_back(c);
    ++i;
  }
  if (in_arg) args.push_back(std::move(cur));
  return args;
}

namespace {

// Waits for `pid`; with a time-out, polls. Absent on time-out.
std::optional<int> WaitChild(int pid, std::optional<std::chrono::milliseconds> timeout) {
  auto decode = [](int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // This follows the shell's convention, so a child ended by SIGKILL (9) reads as 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  };
  int status = 0;
  if (!timeout) {
    while (true) {
      const int r = waitpid(pid, &status, 0);
      if (r == pid) return decode(status);
      if (r < 0 && errno != EINTR) return std::nullopt;
    }
  }
  // The child is checked before the clock, so even a zero time-out picks up one that has already
  // ended. An absent result can also mean that waitpid failed.
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  while (true) {
    const int r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode(status);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Children started without waiting. Each call that starts or looks for a process reaps the
// ones that have ended: no thread to stop at exit, and until then the zombie keeps its pid from
// being reused while the caller may still signal it.
std::mutex g_unreaped_mu;
std::vector<pid_t> g_unreaped;  // guarded by g_unreaped_mu

void ReapEnded() {
  std::lock_guard lock(g_unreaped_mu);
  // Each listed pid is asked for by itself; waitpid(-1) would also take the status of children
  // that WaitChild or RunWithPipes is still waiting for in another thread.
  std::erase_if(g_unreaped, [](pid_t pid) {
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // waitpid gives 0 while the child runs, and only then does the pid stay listed. An error such
    // as ECHILD drops it, or it would be asked about for ever.
    return r != 0;  // reaped, or already reaped by someone else
  });
}

void ReapLater(pid_t pid) {
  std::lock_guard lock(g_unreaped_mu);
  g_unreaped.push_back(pid);
}

// What a child starts with: `in` and `out` (or /dev/null) on 0 and 1, /dev/null (or `out`) on 2, nothing
// else of ours, whatever flags our descriptors carry (libraries open some without O_CLOEXEC);
// default signal handling and an empty mask, as a new process would.
class ChildSetup {
 public:
  // The actions run in the child in the order they are added. The pipe ends must be copied to 0, 1
  // and 2 before the closefrom, which closes the originals; the copies do not carry O_CLOEXEC and
  // so survive the exec.
  ChildSetup(const fs::path& working_dir, int in, int out, bool errors_too = false) {
    posix_spawn_file_actions_init(&actions_);
    if (in >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, in, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, out, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    if (errors_too && out >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, out, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // The directory changes before the exec, so a relative program path with a slash is resolved
    // against working_dir and not against our own directory.
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, working_dir.c_str());
    posix_spawnattr_init(&attr_);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    // Ignored signals and the calling thread's mask survive an exec, so a child could otherwise
    // start with SIGTERM blocked. Without these flags the two sets above would have no effect.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~ChildSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  ChildSetup(const ChildSetup&) = delete;
  ChildSetup& operator=(const ChildSetup&) = delete;

  // posix_spawn's result (an errno value).
  int Spawn(pid_t* pid, const std::vector<std::string>& argv, bool search_path) {
    // The pointers lead into argv's strings, which must outlive the call. argv must not be empty,
    // as cargv[0] would be null; both callers check that first.
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    ReapEnded();
    return search_path ? posix_spawnp(pid, cargv[0], &actions_, &attr_, cargv.data(), environ)
                       : posix_spawn(pid, cargv[0], &actions_, &attr_, cargv.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The ok flag says only that the child was started. With wait set, an empty exit_code means that
// the time-out passed or the wait failed; the child is not killed, and its pid goes to ReapLater.
LaunchResult Run(const std::vector<std::string>& argv, const LaunchOptions& options, bool search_path) {
  LaunchResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = kErrorFileNotFound;
    SetLastError(result.error);
    return result;
  }
  // Checked up front to report kErrorDirectory; from the spawn, a missing directory would give the
  // same ENOENT as a missing program.
  if (!options.working_dir.empty()) {
    std::error_code ec;
    if (!fs::is_directory(options.working_dir, ec)) {
      result.error = kErrorDirectory;
      SetLastError(result.error);
      return result;
    }
  }
  pid_t pid = -1;
  const int rc = ChildSetup(options.working_dir, -1, -1).Spawn(&pid, argv, search_path);
  if (rc != 0) {
    result.error = WinErrorFromErrno(rc);
    SetLastError(result.error);
    return result;
  }
  result.ok = true;
  result.pid = pid;
  if (options.wait) {
    result.exit_code = WaitChild(pid, options.wait_timeout);
    if (!result.exit_code) ReapLater(pid);
  } else {
    ReapLater(pid);
  }
  return result;
}

// Writes all of `data` to `fd`; a reader that has gone ends it early. SIGPIPE is held back in
// this thread only (another thread may rely on the process's disposition) and then taken.
void WriteAll(int fd, const std::string& data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool broken = false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The failed write left a SIGPIPE pending, which would be delivered once the old mask returns,
  // so it is taken first without waiting. If the caller already had SIGPIPE blocked, a pending one
  // may be its own and is left alone.
  if (broken && !sigismember(&old, SIGPIPE)) {
    const timespec now{};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

LaunchResult ShellOpen(const std::string& target, const LaunchOptions& options) {
  if (StartsWithIgnoreCase(target, "http://") || StartsWithIgnoreCase(target, "https://")) {
    // The URL is xdg-open's only argument; options.parameters is not used for it.
    LaunchOptions o = options;
    o.working_dir.clear();
    return Run({"xdg-open", target}, o, true);
  }
  std::vector<std::string> argv{target};
  for (auto& a : CommandLineToArgv(options.parameters)) argv.push_back(std::move(a));
  // A bare name is looked up on PATH, as the shell would.
  const bool search = target.find('/') == std::string::npos;
  if (!search) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
      LaunchResult r;
      r.error = kErrorAccessDenied;
      SetLastError(r.error);
      return r;
    }
  }
  return Run(argv, options, search);
}

// The arguments come from argv as they are, and options.parameters is not read. An empty argv
// passes on to Run, which turns it into kErrorFileNotFound.
LaunchResult Spawn(const std::vector<std::string>& argv, const LaunchOptions& options) {
  const bool search = !argv.empty() && argv[0].find('/') == std::string::npos;
  return Run(argv, options, search);
}

int RunWithPipes(const std::vector<std::string>& argv, const PipedRun& run) {
  // These results get their defaults before any early return, so they can be read even when no
  // child was started.
  if (run.output_cut) *run.output_cut = false;
  if (run.timed_out) *run.timed_out = false;
  if (run.start_error) *run.start_error = 0;
  auto not_started = [&run](int error) {
    if (run.start_error) *run.start_error = error;
    return -1;
  };
  if (argv.empty() || argv[0].empty()) return not_started(ENOENT);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (run.input && pipe2(in, O_CLOEXEC) != 0) return not_started(errno);
  if (run.output && pipe2(out, O_CLOEXEC) != 0) {
    const int error = errno;
    if (run.input) close(in[0]), close(in[1]);
    return not_started(error);
  }
  pid_t pid = -1;
  const bool search = argv[0].find('/') == std::string::npos;
  const int rc = ChildSetup({}, in[0], out[1], run.errors_too).Spawn(&pid, argv, search);
  // The child's ends must be closed here: while out[1] stayed open in this process, read would
  // never see the end of the output, and while in[0] did, writing to a child that has gone would
  // not fail with EPIPE.
  if (run.input) close(in[0]);
  if (run.output) close(out[1]);
  if (rc != 0) {
    if (run.input) close(in[1]);
    if (run.output) close(out[0]);
    return not_started(rc);
  }
  if (run.started) run.started(pid);
  if (run.input) {
    WriteAll(in[1], *run.input);
    close(in[1]);
  }
  bool killed = false;
  if (run.output) {
    constexpr auto kStopPoll = std::chrono::milliseconds(100);
    bool stopped = false;
    bool cut = false;
    std::string& collected = *run.output;
    char buf[4096];
    while (true) {
      // After the SIGTERM stop is not asked again, but reading goes on, so what the child prints
      // while shutting down is still collected.
      if (run.stop && !stopped && run.stop()) {
        kill(pid, SIGTERM);
        stopped = true;
      }
      int wait_ms = run.stop && !stopped ? static_cast<int>(kStopPoll.count()) : -1;
      if (run.deadline) {
        // Rounded up, because 0.4 ms cut to 0 would make poll return at once and spin. With 250 ms
        // left and stop still being asked the wait is 100 ms; with 30 ms left it is 30.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*run.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          kill(pid, SIGKILL);
          killed = true;
          break;
        }
        wait_ms = wait_ms < 0 ? static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX))
                              : static_cast<int>(std::min<int64_t>(left.count(), wait_ms));
      }
      pollfd p{out[0], POLLIN, 0};
      const int ready = poll(&p, 1, wait_ms);
      if (ready < 0 && errno != EINTR) break;
      // A time-out or an interruption goes back to the top, where stop and the deadline are looked
      // at again. A hang-up counts as ready, and read then returns 0 and ends the loop.
      if (ready <= 0) continue;
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      collected.append(buf, static_cast<size_t>(n));
      // Trimmed only when twice the tail, so a long output is not moved for every block.
      if (run.output_tail > 0 && collected.size() > 2 * run.output_tail) {
        collected.erase(0, collected.size() - run.output_tail);
        cut = true;
      }
    }
    close(out[0]);
    // With a tail of 1000 the loop can end holding up to 2000 bytes, so the final cut is made
    // here.
    if (run.output_tail > 0 && collected.size() > run.output_tail) {
      collected.erase(0, collected.size() - run.output_tail);
      cut = true;
    }
    if (run.output_cut) *run.output_cut = cut;
  } else if (run.deadline) {
    // Nothing to read: wait for the end itself, up to the deadline.
    while (true) {
      siginfo_t info{};
      // WNOWAIT leaves the ended child for the waitpid below. With WNOHANG a child that still runs
      // also gives 0, so info is zeroed and si_pid compared.
      const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
      if (r == 0 && info.si_pid == pid) break;
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= *run.deadline) {
        kill(pid, SIGKILL);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (run.timed_out) *run.timed_out = killed;
  if (run.started) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    run.started(-1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal also gives -1, unlike the 128 plus signal number from WaitChild.
  if (killed) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Linux adds this mark to the exe link once the running file has been unlinked, as when it is
// replaced; left in place, it would spoil the comparison of base names.
std::string StripDeleted(std::string s) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() > kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    s.resize(s.size() - kDeleted.size());
  }
  return s;
}

// The name as given is tried first. `Tool.exe` then also finds `tool`, but the extension is taken
// off the wanted name only, so `tool` does not find `tool.exe`.
bool ImageMatches(std::string_view actual, std::string_view wanted) {
  if (EqualsIgnoreCase(actual, wanted)) return true;
  // Windows image names carry ".exe"; our binaries do not.
  constexpr std::string_view kExe = ".exe";
  if (wanted.size() > kExe.size() && EqualsIgnoreCase(wanted.substr(wanted.size() - kExe.size()), kExe)) {
    return EqualsIgnoreCase(actual, wanted.substr(0, wanted.size() - kExe.size()));
  }
  return false;
}

}  // namespace

std::vector<ProcessEntry> FindProcessesByImageName(std::string_view image_name) {
  ReapEnded();
  std::vector<ProcessEntry> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are a positive number throughout are processes; `self`, for one, is skipped.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    char buf[4096];
    const std::string link = "/proc/" + std::string(e->d_name) + "/exe";
    const ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    // Kernel threads, processes we may not inspect and those that have just ended give no link and
    // are left out.
    if (n <= 0) continue;
    const std::string exe = StripDeleted(std::string(buf, static_cast<size_t>(n)));
    const std::string base = fs::path(exe).filename().string();
    if (!ImageMatches(base, image_name)) continue;
    out.push_back(ProcessEntry{static_cast<int>(pid), fs::path(exe), base});
  }
  closedir(dir);
  return out;
}

bool IsProcessAlive(int pid) {
  if (pid <= 0) return false;
  ReapEnded();
  // Signal 0 only tests for the process. EPERM means that it exists but belongs to someone else,
  // so only ESRCH counts as gone.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended; only its exit status is left.
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return true;
  char line[512] = {};
  const size_t n = std::fread(line, 1, sizeof(line) - 1, f);
  std::fclose(f);
  std::string_view s(line, n);
  // The line reads `pid (name) state ...`, and the name may itself hold blanks and parentheses, so
  // the last one is sought: in `42 (a) b) S 1` the state S stands two characters after it.
  const size_t close = s.rfind(')');
  if (close != std::string_view::npos && close + 2 < s.size()) return s[close + 2] != 'Z' && s[close + 2] != 'X';
  return true;
}

// Gives an empty path when the link cannot be read.
fs::path CurrentModulePath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return fs::path(StripDeleted(std::string(buf, static_cast<size_t>(n))));
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

bool IsProcessElevated() { return geteuid() == 0; }

}  // namespace platform
