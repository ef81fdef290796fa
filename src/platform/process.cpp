#include "platform/process.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/errors.h"
#include "platform/text.h"

extern char** environ;

namespace platform {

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
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  while (true) {
    const int r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode(status);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reaps a child nobody waits for, so it does not linger as a zombie.
void ReapLater(int pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

LaunchResult Run(const std::vector<std::string>& argv, const LaunchOptions& options, bool search_path) {
  LaunchResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = kErrorFileNotFound;
    SetLastError(result.error);
    return result;
  }
  if (!options.working_dir.empty()) {
    std::error_code ec;
    if (!fs::is_directory(options.working_dir, ec)) {
      result.error = kErrorDirectory;
      SetLastError(result.error);
      return result;
    }
  }
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask, as a new process would.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = search_path ? posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ)
                             : posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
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

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

LaunchResult ShellOpen(const std::string& target, const LaunchOptions& options) {
  if (StartsWithIgnoreCase(target, "http://") || StartsWithIgnoreCase(target, "https://")) {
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

LaunchResult Spawn(const std::vector<std::string>& argv, const LaunchOptions& options) {
  const bool search = !argv.empty() && argv[0].find('/') == std::string::npos;
  return Run(argv, options, search);
}

namespace {

std::string StripDeleted(std::string s) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() > kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    s.resize(s.size() - kDeleted.size());
  }
  return s;
}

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
  std::vector<ProcessEntry> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    char buf[4096];
    const std::string link = "/proc/" + std::string(e->d_name) + "/exe";
    const ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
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
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended; only its exit status is left.
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return true;
  char line[512] = {};
  const size_t n = std::fread(line, 1, sizeof(line) - 1, f);
  std::fclose(f);
  std::string_view s(line, n);
  const size_t close = s.rfind(')');
  if (close != std::string_view::npos && close + 2 < s.size()) return s[close + 2] != 'Z' && s[close + 2] != 'X';
  return true;
}

fs::path CurrentModulePath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return fs::path(StripDeleted(std::string(buf, static_cast<size_t>(n))));
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

bool IsProcessElevated() { return geteuid() == 0; }

}  // namespace platform
