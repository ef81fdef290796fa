// tavrins-path -u WINPATH... | -w HOSTPATH...
// Windows paths of the prefix ($TAVRINS_PREFIX) to host paths and back, one per line, for
// component setup programs, which read Windows paths from the registry.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/prefix.h"

namespace {

// Exit status once at least one path could not be mapped; the loop in main still goes on to the
// paths after it.
constexpr int kNoDrive = 1;
constexpr int kUsageError = 2;

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: tavrins-path -u WINPATH...   Windows path -> host path in the prefix\n"
               "       tavrins-path -w HOSTPATH...  host path -> Windows path\n"
               "  The prefix is $TAVRINS_PREFIX (default $XDG_DATA_HOME/tavrins/prefix); drive C: is\n"
               "  <prefix>/drive_c, Z: is the host's root / (every host path has a Windows path),\n"
               "  further drives are the links <prefix>/dosdevices/x:.\n"
               "  -u, --unix      print the host path of each Windows path (\"C:\\Program Files\\X\")\n"
               "  -w, --windows   print the Windows path of each host path (relative: from here)\n"
               "  -h, --help      this text\n"
               "Exit status: 0 every path mapped; 1 a path lies on no drive (a host path only when\n"
               "z: links elsewhere; one line on stderr names it, the others are still printed);\n"
               "2 usage error.\n");
}

}  // namespace

int main(int argc, char** argv) {
  enum class Direction { kNone, kToHost, kToWindows } direction = Direction::kNone;
  std::vector<std::string> paths;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!options_done && (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0)) {
      Usage(stdout);
      return 0;
    }
    if (!options_done && (std::strcmp(a, "-u") == 0 || std::strcmp(a, "--unix") == 0)) {
      // A later -u or -w replaces an earlier one, and either may stand between paths, since the
      // direction is applied after the whole command line has been read.
      direction = Direction::kToHost;
    } else if (!options_done && (std::strcmp(a, "-w") == 0 || std::strcmp(a, "--windows") == 0)) {
      direction = Direction::kToWindows;
    } else if (!options_done && std::strcmp(a, "--") == 0) {
      // Arguments after this one are taken as paths even when they begin with a dash.
      options_done = true;
    } else if (!options_done && a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "tavrins-path: unknown option %s\n", a);
      Usage(stderr);
      return kUsageError;
    } else {
      // A lone "-" also ends up here, because an option needs a second character.
      paths.emplace_back(a);
    }
  }
  // Checked before any path is mapped, so a usage error leaves stdout empty and a calling script
  // reads no partial list.
  if (direction == Direction::kNone || paths.empty()) {
    Usage(stderr);
    return kUsageError;
  }

  int status = 0;
  for (const std::string& path : paths) {
    if (direction == Direction::kToHost) {
      if (auto host = platform::HostPathOnDrive(path)) {
        std::printf("%s\n", host->c_str());
        continue;
      }
    } else if (auto windows = platform::WindowsPathOnDrive(path)) {
      std::printf("%s\n", windows->c_str());
      continue;
    }
    // stdout is buffered when it goes to a file or pipe. Flushing it first keeps the error line
    // after the paths already printed when both streams share a target.
    std::fflush(stdout);
    std::fprintf(stderr, "tavrins-path: %s is on no drive of the prefix %s\n", path.c_str(),
                 platform::Prefix().c_str());
    status = kNoDrive;
  }
  return status;
}
