// Processes: the shell's "open" of a file with a Windows command-line text, run as the
// file itself with argv parsed by the Windows rules (never through a shell).
// Every child gets /dev/null (or the pipes asked for) on its standard descriptors and no other
// descriptor of ours: a program that outlives us (a browser, a clipboard owner) must not hold
// our output open. Children nobody waits for are reaped by later calls here, without a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

// CommandLineToArgvW's rules for the parameter text (2n back-slashes + quote, etc.).
std::vector<std::string> CommandLineToArgv(std::string_view command_line);

struct LaunchResult {
  bool ok = false;
  uint32_t error = 0;  // Windows code when !ok
  int pid = -1;
  std::optional<int> exit_code;  // set when waited and the child ended
};

struct LaunchOptions {
  std::string parameters;                                 // Windows command-line text, parsed into argv[1..]
  fs::path working_dir;                                   // empty = inherit
  bool wait = false;                                      // wait for the exit code
  std::optional<std::chrono::milliseconds> wait_timeout;  // none = wait forever
};

// ShellExecuteEx with "open": an http(s):// target goes to xdg-open; a file is executed.
LaunchResult ShellOpen(const std::string& target, const LaunchOptions& options = {});

// Runs argv directly (argv[0] is the program path), optionally waiting.
LaunchResult Spawn(const std::vector<std::string>& argv, const LaunchOptions& options = {});

// Runs argv (a bare name looked up on PATH) and waits for it. `input` is written to its standard
// input and its standard output is collected into `output`, each when given. The output is read
// until every writer closed it (the child and anything it left behind), or until the deadline.
struct PipedRun {
  const std::string* input = nullptr;
  std::string* output = nullptr;
  // Learns the child's pid, and -1 once it has ended (it is reaped only then, so the pid cannot
  // be reused while the owner of the callback may still signal it).
  std::function<void(int pid)> started = {};
  // Asked while the output is read; true sends the child SIGTERM.
  std::function<bool()> stop = {};
  // Standard error goes into `output` as well (else to /dev/null).
  bool errors_too = false;
  // Only the last `output_tail` bytes are kept (0: all); `output_cut` learns whether earlier
  // ones were dropped.
  size_t output_tail = 0;
  bool* output_cut = nullptr;
  // Past it the child is killed (SIGKILL) and the output no longer read; `timed_out` learns it.
  std::optional<std::chrono::steady_clock::time_point> deadline = {};
  bool* timed_out = nullptr;
  // The errno value when the child could not be started, else 0.
  int* start_error = nullptr;
};
// The exit status, or -1 when it could not run, did not exit normally or was killed at the
// deadline.
int RunWithPipes(const std::vector<std::string>& argv, const PipedRun& run);

struct ProcessEntry {
  int pid = -1;
  fs::path exe;            // /proc/<pid>/exe target
  std::string image_name;  // its base name
};

// Processes whose executable base name equals `image_name`, case ignored.
std::vector<ProcessEntry> FindProcessesByImageName(std::string_view image_name);
bool IsProcessAlive(int pid);

// Path of the running executable (GetModuleFileName(nullptr)).
fs::path CurrentModulePath();
int CurrentProcessId();

// TokenElevation: effective user id 0.
bool IsProcessElevated();

}  // namespace platform
