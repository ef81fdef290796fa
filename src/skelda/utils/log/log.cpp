#include "skelda/utils/log/log.h"

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/text.h"

namespace skelda::log {

namespace {

struct Record {
  Level level;
  std::string file;
  std::string function;
  int line;
  uint64_t tid;
  std::string message;
  timeval when;
};

constexpr std::streamoff kMaxSize = 0x800000;

class Writer {
 public:
  std::atomic<bool> enabled{false};
  std::atomic<bool> shutdown{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Record> queue;
  std::thread thread;
  std::filesystem::path dir;
  std::filesystem::path path;
  std::ofstream out;
  bool started = false;
  bool flush_requested = false;
  std::condition_variable flushed_cv;
  uint64_t written = 0, queued = 0;

  void StartLocked() {
    if (started) return;
    started = true;
    if (dir.empty()) dir = platform::CurrentModulePath().parent_path();
    path = dir / "skelda_report.log";
    timeval now{};
    gettimeofday(&now, nullptr);
    queue.push_front({kInfo, "log.cpp", "Skelda::Logger::Start", __LINE__, platform::CurrentThreadId(),
                      "Start...", now});
    ++queued;
    thread = std::thread([this] { Loop(); });
    std::atexit([] { Shutdown(); });
  }

  void WriteRecord(const Record& r) {
    tm lt{};
    time_t secs = r.when.tv_sec;
    localtime_r(&secs, &lt);
    static const char* names[] = {"Info", "Info", "Warn", "Error"};
    std::string file = std::filesystem::path(r.file).filename().string();
    std::string msg = platform::Utf8ToAnsi(r.message).value_or(r.message);
    out << fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}:{:03d}", lt.tm_year + 1900, lt.tm_mon + 1,
                       lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(r.when.tv_usec / 1000))
        << fmt::format(" [tid={}][{}][{}:{}@:{}] ", r.tid, names[r.level & 3], file, r.function, r.line) << msg
        << "\n";
  }

  void Loop() {
    out.open(path, std::ios::app | std::ios::binary);
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait_for(lock, std::chrono::seconds(1));
      std::deque<Record> batch;
      batch.swap(queue);
      bool stop = shutdown.load();
      lock.unlock();
      for (const auto& r : batch) WriteRecord(r);
      out.flush();
      if (out.tellp() > kMaxSize) {
        out.close();
        out.open(path, std::ios::trunc | std::ios::binary);
      }
      lock.lock();
      written += batch.size();
      flushed_cv.notify_all();
      if (stop && queue.empty()) break;
    }
  }
};

Writer& W() {
  static auto* w = new Writer();  // outlives every static object that may still log
  return *w;
}

}  // namespace

void SetEnabled(bool on) { W().enabled = on && !W().shutdown; }
bool Enabled() { return W().enabled.load(std::memory_order_relaxed); }

void SetDirectory(const std::filesystem::path& dir) {
  std::lock_guard lock(W().mutex);
  if (!W().started) W().dir = dir;
}

std::filesystem::path LogFilePath() {
  auto& w = W();
  std::lock_guard lock(w.mutex);
  if (w.started) return w.path;
  auto dir = w.dir.empty() ? platform::CurrentModulePath().parent_path() : w.dir;
  return dir / "skelda_report.log";
}

void Write(Level level, const char* file, const char* function, int line, std::string message) {
  auto& w = W();
  if (!w.enabled || w.shutdown) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  std::lock_guard lock(w.mutex);
  if (w.shutdown) return;
  w.StartLocked();
  w.queue.push_back({level, file, function, line, platform::CurrentThreadId(), std::move(message), now});
  ++w.queued;
  w.cv.notify_one();
}

void FlushForTest() {
  auto& w = W();
  std::unique_lock lock(w.mutex);
  if (!w.started) return;
  uint64_t target = w.queued;
  w.cv.notify_one();
  w.flushed_cv.wait_for(lock, std::chrono::seconds(10), [&] { return w.written >= target || !w.thread.joinable(); });
}

void Shutdown() {
  auto& w = W();
  {
    std::lock_guard lock(w.mutex);
    if (w.shutdown) return;
    if (w.started) {
      timeval now{};
      gettimeofday(&now, nullptr);
      w.queue.push_back({kInfo, "log.cpp", "Skelda::Logger::Stop", __LINE__, platform::CurrentThreadId(),
                         " End...", now});
      ++w.queued;
    }
    w.shutdown = true;
    w.enabled = false;
    w.cv.notify_one();
  }
  if (w.thread.joinable()) w.thread.join();
}

}  // namespace skelda::log
