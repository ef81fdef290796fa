#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace skeldatest {

// Output of a shell command run through popen (the sqlite3 tool and friends).
std::string Run(const std::string& cmd);
std::string Sqlite(const std::filesystem::path& db, const std::string& sql);
// The helper program beside the test binary.
std::filesystem::path HelperPath();
// fork/exec of argv with extra environment entries; returns the pid.
int StartProcess(const std::vector<std::string>& argv);
// Exit status of a started process.
int WaitProcess(int pid);
// Polls `pred` every 50 ms for at most `seconds`.
template <typename F>
bool WaitFor(F pred, int seconds = 30);

}  // namespace skeldatest

#include <chrono>
#include <thread>
template <typename F>
bool skeldatest::WaitFor(F pred, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}
