/*
 * Formats log lines and hands them to a queued writer that starts with the first line. Write
 * formats outside the mutex, then takes it to start the writer if needed and queue the line.
 * Shutdown queues a closing line, sets a flag that keeps logging off for good, and then stops the
 * writer; StartLocked also registers it to run at process exit.
 */
#include "skelda/utils/log/log.h"

#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/log_writer.h"
#include "base/thread_id.h"
#include "platform/process.h"
#include "platform/text.h"

namespace skelda::log {

namespace {

constexpr uint64_t kMaxSize = 0x800000;

// "2026-01-02 03:04:05:678 [tid=12][Info][file.cpp:Function@:42] message"
std::string FormatLine(Level level, const char* file, const char* function, int line, const std::string& message) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm lt{};
  time_t secs = now.tv_sec;
  localtime_r(&secs, &lt);
  // Indexed by level, so kDebug prints as Info too; the mask applied below keeps the index within
  // the four names.
  static const char* names[] = {"Info", "Info", "Warn", "Error"};
  const std::string base_name = std::filesystem::path(file).filename().string();
  // Text that cannot be converted is logged as it came.
  const std::string text = platform::Utf8ToAnsi(message).value_or(message);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}:{:03d} [tid={}][{}][{}:{}@:{}] {}", lt.tm_year + 1900,
                     lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                     static_cast<int>(now.tv_usec / 1000), base::CurrentThreadId(), names[level & 3], base_name,
                     function, line, text);
}

struct State {
  std::atomic<bool> enabled{false};
  std::atomic<bool> shutdown{false};
  std::mutex mutex;  // orders lines as they are queued, and guards dir/path/started
  std::filesystem::path dir;
  std::filesystem::path path;
  bool started = false;
  base::QueuedLogWriter writer;

  std::filesystem::path DirLocked() const {
    return dir.empty() ? platform::CurrentModulePath().parent_path() : dir;
  }

  // Call with the mutex held. From here on the path is fixed and SetDirectory has no effect.
  void StartLocked() {
    if (started) return;
    started = true;
    path = DirLocked() / "skelda_report.log";
    writer.Start(path, {.truncate_above = kMaxSize});
    writer.Write(FormatLine(kInfo, "log.cpp", "Skelda::Logger::Start", __LINE__, "Start..."));
    std::atexit([] { Shutdown(); });
  }
};

State& S() {
  static auto* s = new State();  // outlives every static object that may still log
  return *s;
}

}  // namespace

void SetEnabled(bool on) { S().enabled = on && !S().shutdown; }
// Relaxed order is enough for this quick test, since Write checks the flags again.
bool Enabled() { return S().enabled.load(std::memory_order_relaxed); }

void SetDirectory(const std::filesystem::path& dir) {
  std::lock_guard lock(S().mutex);
  if (!S().started) S().dir = dir;
}

std::filesystem::path LogFilePath() {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  return s.started ? s.path : s.DirLocked() / "skelda_report.log";
}

void Write(Level level, const char* file, const char* function, int line, std::string message) {
  auto& s = S();
  if (!s.enabled || s.shutdown) return;
  std::string text = FormatLine(level, file, function, line, message);
  std::lock_guard lock(s.mutex);
  // Shutdown may have run while the line was being formatted; a line queued now would come after "
  // End...".
  if (s.shutdown) return;
  s.StartLocked();
  s.writer.Write(std::move(text));
}

void FlushForTest() { S().writer.Flush(); }

void Shutdown() {
  auto& s = S();
  {
    std::lock_guard lock(s.mutex);
    if (s.shutdown) return;
    if (s.started) s.writer.Write(FormatLine(kInfo, "log.cpp", "Skelda::Logger::Stop", __LINE__, " End..."));
    s.shutdown = true;
    s.enabled = false;
  }
  // Done outside the mutex, so a thread waiting in Write can go on, see the flag and return
  // instead of waiting for the writer to finish.
  s.writer.Stop();
}

}  // namespace skelda::log
