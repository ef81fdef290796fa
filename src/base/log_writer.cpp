/*
 * Appends log lines to a file from a background thread, so callers of Write do not wait for the
 * disk. Write queues a line and wakes Loop, which takes the whole queue as a batch and writes it
 * without the lock. The queued and written counters let Flush wait for lines already accepted.
 * Start comes first; Stop drains the queue and joins the thread.
 */
#include "base/log_writer.h"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

namespace base {

struct QueuedLogWriter::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable written_cv;
  std::deque<std::string> queue;
  std::thread thread;
  std::filesystem::path path;
  Options options;
  std::ofstream out;
  bool running = false;
  bool stopping = false;
  uint64_t queued = 0;
  uint64_t written = 0;

  void Loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return !queue.empty() || stopping; });
      std::deque<std::string> batch;
      batch.swap(queue);
      lock.unlock();
      // Only this thread touches `out` while running.
      if (out.is_open()) {
        for (const auto& line : batch) out << line << '\n';
        out.flush();
        // The size is checked once per batch, so the file can pass the limit before it is emptied,
        // and that batch goes with it. Zero turns the limit off.
        if (options.truncate_above != 0 && out.tellp() > static_cast<std::streamoff>(options.truncate_above)) {
          out.close();
          out.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
        }
      }
      lock.lock();
      // Counted even when the file is not open, otherwise Flush would wait for lines that never
      // reach it.
      written += batch.size();
      written_cv.notify_all();
      // Lines queued during the unlocked write are picked up by another round before the thread
      // ends.
      if (stopping && queue.empty()) return;
    }
  }
};

QueuedLogWriter::QueuedLogWriter() : state_(std::make_unique<State>()) {}

QueuedLogWriter::~QueuedLogWriter() { Stop(); }

bool QueuedLogWriter::Start(const std::filesystem::path& file, Options options) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.running || s.thread.joinable()) return false;
  s.path = file;
  s.options = options;
  s.out.open(file, std::ios::out | std::ios::app | std::ios::binary);
  s.queue.clear();
  s.stopping = false;
  s.running = true;
  s.thread = std::thread([&s] { s.Loop(); });
  return true;
}

void QueuedLogWriter::Write(std::string line) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.running) return;
  s.queue.push_back(std::move(line));
  ++s.queued;
  s.wake.notify_one();
}

void QueuedLogWriter::Flush() {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.running) return;
  // Lines queued after this point are not waited for: with queued at 5 and written at 3, the wait
  // ends once written reaches 5.
  const uint64_t target = s.queued;
  s.written_cv.wait(lock, [&] { return s.written >= target || !s.running; });
}

void QueuedLogWriter::Stop() {
  auto& s = *state_;
  std::thread thread;
  {
    std::lock_guard lock(s.mutex);
    if (!s.thread.joinable()) return;
    s.stopping = true;
    s.running = false;  // lines written from here on are dropped
    thread = std::move(s.thread);
  }
  s.wake.notify_all();
  // Joined without the lock, because Loop must retake the mutex to count its batch and return.
  thread.join();
  std::lock_guard lock(s.mutex);
  s.queue.clear();
  s.out.close();
  s.written_cv.notify_all();
}

bool QueuedLogWriter::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::filesystem::path QueuedLogWriter::path() const {
  std::lock_guard lock(state_->mutex);
  return state_->path;
}

}  // namespace base
