// drask: the download engine as a command. Exit status = the engine's result value.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "drask/drask.h"

namespace {

// Lies outside the engine's result codes, so a script can tell a wrong command line from a failed
// download.
constexpr int kUsageError = 64;
// This type is one that a signal handler may write while the main code reads it.
volatile sig_atomic_t g_interrupted = 0;

// Only sets the flag. The wait loop in main sees it and calls engine.stop() in normal context,
// because very few functions may be called inside a handler.
void OnSignal(int) { g_interrupted = 1; }

// Goes to stdout when help was asked for and to stderr after a mistake.
void Usage(FILE* out) {
  fprintf(out,
          "usage: drask URL -o FILE [-n THREADS] [--hash md5|crc32|sha1|sha256:HEX]\n"
          "             [--max-speed BYTES] [--header 'Name: value']... [--proxy URL]\n"
          "             [--cacert FILE] [--no-sync] [--index-interval MS] [-q] [--progress] [-v]\n"
          "  -o, --output FILE    target file (a FILE.drask and FILE.efdindex sit beside it meanwhile)\n"
          "  -n, --threads N      parallel connections, 1 to 100 (default 1)\n"
          "  --hash KIND:HEX      check the finished file\n"
          "  --max-speed BYTES    total receive limit in bytes per second\n"
          "  --header 'K: V'      extra request header (repeatable)\n"
          "  --proxy URL          proxy for every request\n"
          "  --cacert FILE        also trust this CA certificate (PEM)\n"
          "  --no-sync            leave the data to the kernel's write-back instead of syncing it\n"
          "                       before the file is moved into place (faster; after a power loss\n"
          "                       the file may be torn: check it with --hash)\n"
          "  --index-interval MS  write the resume index this often (default 10000)\n"
          "  -q, --quiet          no progress line\n"
          "  --progress           progress line even when stderr is not a terminal\n"
          "  -v, --verbose        print the engine's messages on stderr\n"
          "Exit status: 0 success; 1 to 33 the engine's result code, its name on stderr (for example\n"
          "  12 cancelled, also by Ctrl-C; 28 a slice failed; 29 hash mismatch; 31 no file information);\n"
          "  64 usage error.\n"
          "Interrupting keeps the partial download; the same command resumes it.\n");
}

// Accepts a decimal number only if the text ends right after it and it lies within min and max. On
// failure *out keeps its value.
bool ParseInt(const char* text, long long min, long long max, long long* out) {
  char* end = nullptr;
  // strtoll reports overflow through errno but does not clear it, so an old error would look like
  // a new one.
  errno = 0;
  long long v = strtoll(text, &end, 10);
  // end == text catches "" and "abc"; the check of *end catches "12x".
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

std::string Human(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Stops at the last unit, so the index stays within the array and larger sizes are shown as many
  // TiB. 1536 becomes 1.5 KiB, while 1023 stays 1023 B without a decimal.
  while (bytes >= 1024.0 && u < 4) {
    bytes /= 1024.0;
    ++u;
  }
  char buf[32];
  snprintf(buf, sizeof(buf), u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return buf;
}

std::string Clock(long long seconds) {
  char buf[32];
  // A negative value stands for an unknown time.
  if (seconds < 0) return "--:--";
  if (seconds >= 3600) {
    // 3725 seconds give 1:02:05; below an hour, 125 give 02:05.
    snprintf(buf, sizeof(buf), "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    snprintf(buf, sizeof(buf), "%02lld:%02lld", seconds / 60, seconds % 60);
  }
  return buf;
}

// Shared by the engine's callbacks and the main thread. The mutex keeps drawing and ending the
// line apart; speed is atomic because its callback sets it without the lock.
struct ProgressLine {
  std::mutex mu;
  std::atomic<int64_t> speed{0};
  bool drawn = false;

  void Draw(int64_t total, int64_t done) {
    std::lock_guard<std::mutex> g(mu);
    int64_t s = speed.load();
    std::string line;
    if (total > 0) {
      // With 600 bytes left at 100 bytes per second this is 6, shown as 00:06. A speed of 0 gives
      // -1 instead of a division by zero.
      long long left = s > 0 ? (total - done) / s : -1;
      char pct[16];
      snprintf(pct, sizeof(pct), "%6.2f%%", 100.0 * static_cast<double>(done) / static_cast<double>(total));
      line = std::string(pct) + "  " + Human(static_cast<double>(done)) + " / " + Human(static_cast<double>(total)) +
             "  " + Human(static_cast<double>(s)) + "/s  ETA " + Clock(left);
    } else {
      // Without a known total there is neither a percentage nor a remaining time.
      line = "   ?.??%  " + Human(static_cast<double>(done)) + "  " + Human(static_cast<double>(s)) + "/s";
    }
    // The carriage return redraws the same line, and padding to 70 columns wipes what a longer
    // text left behind.
    fprintf(stderr, "\r%-70s", line.c_str());
    fflush(stderr);
    drawn = true;
  }

  void End() {
    std::lock_guard<std::mutex> g(mu);
    // Moves off the progress line so that later output starts on a fresh one; prints nothing if no
    // line was drawn.
    if (drawn) fputc('\n', stderr);
    drawn = false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string url, output, hash, proxy, cacert;
  std::map<std::string, std::string> headers;
  // The defaults hold when an option is absent; -1 means that no speed limit is passed to the
  // engine.
  long long threads = 1, max_speed = -1, index_interval = 10000;
  bool quiet = false, force_progress = false, verbose = false, sync = true;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option. Whatever follows is taken, even if it starts with a dash.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "drask: %s needs a value\n", name);
        exit(kUsageError);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else if (a == "-o" || a == "--output") {
      output = value("-o");
    } else if (a == "-n" || a == "--threads") {
      if (!ParseInt(value("-n"), 1, 100, &threads)) {
        fprintf(stderr, "drask: -n takes a number from 1 to 100\n");
        return kUsageError;
      }
    } else if (a == "--hash") {
      hash = value("--hash");
    } else if (a == "--max-speed") {
      // The upper bound is the largest int32_t, the type the value is cast to for setMaxSpeed.
      if (!ParseInt(value("--max-speed"), 1, 2147483647LL, &max_speed)) {
        fprintf(stderr, "drask: --max-speed takes a positive number of bytes per second\n");
        return kUsageError;
      }
    } else if (a == "--header") {
      std::string h = value("--header");
      size_t colon = h.find(':');
      // An empty name is refused, and so is a line break, which would let one option add further
      // header lines.
      if (colon == std::string::npos || colon == 0 || h.find_first_of("\r\n") != std::string::npos) {
        fprintf(stderr, "drask: --header takes 'Name: value'\n");
        return kUsageError;
      }
      std::string v = h.substr(colon + 1);
      size_t b = v.find_first_not_of(" \t");
      // "X:  a" is stored as "a" and "X:" as an empty value. The map holds one value per name, so
      // a repeated name keeps the last.
      headers[h.substr(0, colon)] = b == std::string::npos ? "" : v.substr(b);
    } else if (a == "--cacert") {
      cacert = value("--cacert");
    } else if (a == "--proxy") {
      proxy = value("--proxy");
    } else if (a == "--index-interval") {
      if (!ParseInt(value("--index-interval"), 1, 3600000, &index_interval)) {
        fprintf(stderr, "drask: --index-interval takes milliseconds, 1 to 3600000\n");
        return kUsageError;
      }
    } else if (a == "--no-sync") {
      sync = false;
    } else if (a == "-q" || a == "--quiet") {
      quiet = true;
    } else if (a == "--progress") {
      force_progress = true;
    } else if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      fprintf(stderr, "drask: unknown option %s\n", a.c_str());
      Usage(stderr);
      return kUsageError;
    } else if (url.empty()) {
      url = a;
    } else {
      fprintf(stderr, "drask: more than one URL\n");
      return kUsageError;
    }
  }
  if (url.empty() || output.empty()) {
    Usage(stderr);
    return kUsageError;
  }

  drask::Drask engine;
  // The casts here and below lose nothing, because ParseInt has already held the numbers within
  // int32_t.
  engine.setThreadNum(static_cast<int32_t>(threads));
  if (max_speed > 0) engine.setMaxSpeed(static_cast<int32_t>(max_speed));
  if (!headers.empty()) engine.setHttpHeaders(headers);
  if (!proxy.empty()) engine.setProxy(proxy);
  if (!cacert.empty()) engine.setCaFile(cacert);
  engine.setSyncToDisk(sync);
  engine.setIndexInterval(static_cast<int32_t>(index_interval));
  // An interrupted transfer keeps what it received, so a rerun only fetches the rest.
  engine.setSliceCachePolicy(drask::SliceCachePolicy::kDiscardFailed);
  if (!hash.empty()) {
    static const std::map<std::string, drask::HashType> kKinds = {{"md5", drask::HashType::kMd5},
                                                                  {"crc32", drask::HashType::kCrc32},
                                                                  {"sha1", drask::HashType::kSha1},
                                                                  {"sha256", drask::HashType::kSha256}};
    size_t colon = hash.find(':');
    auto kind = colon == std::string::npos ? kKinds.end() : kKinds.find(hash.substr(0, colon));
    // "md5:" has its colon at 3 and a size of 4, so 4 >= 4 refuses the empty digest. Without a
    // colon kind is already end(), and the second test is not reached.
    if (kind == kKinds.end() || colon + 1 >= hash.size()) {
      fprintf(stderr, "drask: --hash takes md5|crc32|sha1|sha256:HEX\n");
      return kUsageError;
    }
    engine.setHash(kind->second, hash.substr(colon + 1));
  }
  if (verbose) {
    engine.setVerboseFunctor([](const std::string& text) { fputs(text.c_str(), stderr); });
  }

  // By default the line is drawn only on a terminal, so logs stay free of it; --quiet wins over
  // --progress.
  bool show = !quiet && (force_progress || isatty(STDERR_FILENO));
  ProgressLine progress;
  drask::ProgressFunctor on_progress;
  drask::SpeedFunctor on_speed;
  if (show) {
    // The callbacks hold a reference to progress, so it must live until the transfer ends; main
    // waits for the future before leaving.
    on_progress = [&progress](int64_t total, int64_t done) { progress.Draw(total, done); };
    on_speed = [&progress](int64_t bytes) { progress.speed = bytes; };
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Installed before the engine starts, so that an early Ctrl-C also ends in an orderly stop.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a connection the server has closed then returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  auto future = engine.start(url, output, nullptr, on_progress, on_speed);
  bool stopping = false;
  // Looks at the flag about ten times a second. After stop(), which is called once, the loop goes
  // on until the engine has finished and delivered its result.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (g_interrupted && !stopping) {
      engine.stop();
      stopping = true;
    }
  }
  drask::Result result = future.get();
  if (show && result == drask::SUCCESSED) {
    // The last report may predate the end; close the line at 100%.
    std::error_code ec;
    // If the size can't be read, the final redraw is left out. An empty file gives a total of 0
    // and so the form without a percentage.
    auto size = static_cast<int64_t>(std::filesystem::file_size(engine.options().target_file_path, ec));
    if (!ec) progress.Draw(size, size);
  }
  // Must come before the error message, which would otherwise be appended to the progress line.
  progress.End();
  if (result != drask::SUCCESSED) fprintf(stderr, "drask: %s\n", drask::GetResultString(result));
  return static_cast<int>(result);
}
