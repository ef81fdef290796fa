// A child process of a test with its standard output on a pipe, read line by line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program path; the child inherits the environment.
  bool Start(const std::vector<std::string>& argv);
  // The next line of output (without the newline), or nothing at end of file or time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads lines until one equals `line`.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Exit code, or -1 when killed by a signal or not started; bounded by `timeout`, after
  // which the child is killed.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Kill();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

// Runs a program to its end and gives its exit code and output.
struct RunResult {
  int exit_code = -1;
  std::string output;
};
RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testsupport
