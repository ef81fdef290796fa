// Runs a program with changes to the environment and collects its exit status, standard
// output and standard error separately.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace toolstest {

struct ToolRun {
  // Stays apart from real exit codes, which are 0 to 255; also reported when a signal ended the
  // program.
  int status = -1;
  std::string out;
  std::string err;
};

// `env`: a value sets the variable, nullopt removes it.
inline ToolRun RunTool(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env = {},
                       const std::filesystem::path& cwd = {}) {
  // Files take the output instead of pipes, so a program that writes much to both streams cannot
  // block on a full pipe while the parent waits.
  char out_name[] = "/tmp/tavrins-tool-out-XXXXXX";
  char err_name[] = "/tmp/tavrins-tool-err-XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  ToolRun r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // A program that reads its input gets end of file at once instead of waiting for a terminal.
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    for (const auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    // _exit leaves without running the test process's exit handlers or flushing its copied stdio
    // buffers a second time. 126 means the folder could not be entered, 127 that the program could
    // not be started.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  r.status = pid > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  auto slurp = [](const char* name) {
    // Opened anew by name, so reading starts at the first byte.
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  r.out = slurp(out_name);
  r.err = slurp(err_name);
  close(out_fd);
  close(err_fd);
  unlink(out_name);
  unlink(err_name);
  return r;
}

inline size_t LineCount(const std::string& s) {
  // Counts an unfinished last line too: "a\nb" gives 2, "a\n" gives 1 and an empty string 0.
  size_t n = 0;
  for (char c : s) n += c == '\n';
  if (!s.empty() && s.back() != '\n') ++n;
  return n;
}

}  // namespace toolstest
