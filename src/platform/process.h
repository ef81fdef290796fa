// Processes: the shell's "open" of a file with a Windows command-line text, run as the
// file itself with argv parsed by the Windows rules (never through a shell).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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
  uint32_t error = 0;        // Windows code when !ok
  int pid = -1;
  std::optional<int> exit_code;  // set when waited and the child ended
};

struct LaunchOptions {
  std::string parameters;        // Windows command-line text, parsed into argv[1..]
  fs::path working_dir;          // empty = inherit
  bool wait = false;             // wait for the exit code
  std::optional<std::chrono::milliseconds> wait_timeout;  // none = wait forever
};

// ShellExecuteEx with "open": an http(s):// target goes to xdg-open; a file is executed.
LaunchResult ShellOpen(const std::string& target, const LaunchOptions& options = {});

// Runs argv directly (argv[0] is the program path), optionally waiting.
LaunchResult Spawn(const std::vector<std::string>& argv, const LaunchOptions& options = {});

struct ProcessEntry {
  int pid = -1;
  fs::path exe;             // /proc/<pid>/exe target
  std::string image_name;   // its base name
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
