// The peak resident memory of this process, measured over one piece of work.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

// Freed blocks wait in the address sanitizer's quarantine (256 MiB by default) and count as
// resident: the tests that measure memory keep it small (the binary's default options).
#if defined(__SANITIZE_ADDRESS__)
#define TESTMEMORY_ASAN_OPTIONS \
  extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }
#else
#define TESTMEMORY_ASAN_OPTIONS
#endif

namespace testmemory {

// The thread sanitizer's shadow memory (several times the program's own) is resident beside it:
// a peak measured in such a build is not the program's.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kPeakIsTheProgramsOwn = false;
#else
inline constexpr bool kPeakIsTheProgramsOwn = true;
#endif

// VmHWM in KiB, from /proc/self/status.
inline int64_t PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Resets the peak to the current resident size (Linux 4.0 and later).
inline bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// How far the peak rose above the resident size at the start, in MiB.
template <typename F>
int64_t PeakRiseMiB(F&& work) {
  if (!ResetPeak()) return -1;
  const int64_t before = PeakKiB();
  work();
  return (PeakKiB() - before) / 1024;
}

}  // namespace testmemory
