// Runs a program without a shell and collects its output, for tests that need a real peer.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testchild {

struct Output {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

Output Run(const std::vector<std::string>& argv, const std::string& input = {});

// Starts a program with stdout on a pipe; waits until it printed one line.
struct Running {
  int pid = -1;
  int out_fd = -1;
  std::string first_line;
};
std::optional<Running> Start(const std::vector<std::string>& argv);
// Kills with the given signal and reaps.
void Kill(Running& r, int sig);

}  // namespace testchild
