// What the programs of this machine have read from their TCP connections to one port, as
// the kernel counts it: a paused transfer reads nothing, whatever the download engine keeps
// in its write cache before anything reaches the disk.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

// Per established connection to `port` (by local address): bytes received less those still
// waiting in the receive queue, i.e. what the program has read. Empty when `ss` is missing.
inline std::map<std::string, uint64_t> BytesReadFromPort(uint16_t port) {
  std::map<std::string, uint64_t> read;
  const std::string command = fmt::format("ss -tinH state established '( dport = :{} )' 2>/dev/null", port);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return read;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  // Each connection: "<recv-q> <send-q> <local> <peer>", then an indented line of facts.
  std::istringstream lines(text);
  std::string line;
  std::string local;
  uint64_t queued = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ' && line[0] != '\t') {
      std::istringstream fields(line);
      std::string send_q;
      fields >> queued >> send_q >> local;
      continue;
    }
    const auto at = line.find("bytes_received:");
    const uint64_t received = at == std::string::npos ? 0 : std::stoull(line.substr(at + 15));
    if (!local.empty()) read[local] = received >= queued ? received - queued : 0;
    local.clear();
  }
  return read;
}

// Whether any connection in `now` read more than it had in `before` (a new one counts when
// it read anything).
inline bool ReadMoreThan(const std::map<std::string, uint64_t>& now, const std::map<std::string, uint64_t>& before) {
  for (const auto& [local, bytes] : now) {
    auto it = before.find(local);
    if (bytes > (it == before.end() ? 0 : it->second)) return true;
  }
  return false;
}

// Waits for a paused transfer to stop reading from `port`: bytes already on their way may
// still be read, after that nothing more is (eight polls in a row unchanged, within 30 s).
// The drills' servers send a piece every tenth of a second, so a transfer that still runs
// changes between two polls 100 ms apart. `held` receives the counts it settled at.
inline bool ReadsSettle(uint16_t port, std::map<std::string, uint64_t>& held) {
  held = BytesReadFromPort(port);
  int settled = 0;
  for (int i = 0; i < 300 && settled < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = BytesReadFromPort(port);
    settled = now == held ? settled + 1 : 0;
    held = now;
  }
  return settled == 8;
}

}  // namespace testsupport
