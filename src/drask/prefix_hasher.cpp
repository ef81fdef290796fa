/*
 * Runs a thread that follows a growing file: it asks `prefix` how far the file is gap-free, reads
 * up to there in chunks and feeds them to a running hash. The thread and the public methods share
 * State under `mu`, which is released only for the read itself and while waiting. Restart throws
 * the hash away when bytes already covered are dropped. Finish swaps the prefix for the file's
 * real size, waits for the thread to get there and takes the digest.
 */
#include "drask/prefix_hasher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "drask/hasher.h"
#include "drask/stop_event.h"

namespace drask::detail {

struct PrefixHasher::State {
  State(HashType t, std::function<int64_t()> p) : type(t), prefix(std::move(p)), hasher(std::make_unique<Hasher>(t)) {}
  HashType type;
  std::function<int64_t()> prefix;
  int fd = -1;
  std::mutex mu;                    // taken inside a slice's lock (Restart); calls `prefix`, which only reads atomics
  std::condition_variable cv;       // more bytes, a restart, a finish or the end
  std::condition_variable done_cv;  // the finish is reached or the reading failed
  std::unique_ptr<Hasher> hasher;
  int64_t hashed = 0;
  int64_t reading_end = 0;  // end of the read in flight (or `hashed`)
  bool restart = false;
  bool failed = false;
  int64_t waited_us = 0;     // waiting for the prefix to grow
  int64_t finish_size = -1;  // set by Finish: hash through this many bytes, then stop
  bool finished = false;
  bool done = false;
  std::thread thread;

  void Run() {
    constexpr int64_t kChunk = 256 * 1024;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
      if (done) return;
      if (restart) {
        hasher = std::make_unique<Hasher>(type);
        hashed = reading_end = 0;
        restart = failed = false;
      }
      // Parked until Restart clears the flags or the destructor sets `done`.
      if (failed || finished) {
        cv.wait(g);
        continue;
      }
      int64_t target = finish_size >= 0 ? finish_size : prefix();
      if (target <= hashed) {
        if (finish_size >= 0) {
          finished = true;
          done_cv.notify_all();
          continue;
        }
        // Woken by writes; the time-out only bounds a missed wake-up.
        const auto since = std::chrono::steady_clock::now();
        cv.wait_for(g, std::chrono::milliseconds(50));
        waited_us +=
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count();
        continue;
      }
      int64_t offset = hashed;
      // With 524288 bytes hashed and a target of 600000, this reads the remaining 75712; a full
      // chunk is 262144.
      int64_t n = std::min(kChunk, target - hashed);
      reading_end = offset + n;
      g.unlock();
      ssize_t r = ::pread(fd, buf.get(), static_cast<size_t>(n), static_cast<off_t>(offset));
      // Saved before locking, which may change errno.
      int err = errno;
      g.lock();
      reading_end = hashed;
      if (restart) continue;  // what was read may be bytes of a discarded range
      if (r < 0 && err == EINTR) continue;
      // Zero bytes means the file ends before the target, so it counts as a failure; a short read
      // just continues from the new `hashed`.
      if (r <= 0 || !hasher->ok()) {
        failed = true;
        done_cv.notify_all();
        continue;
      }
      hasher->Update(buf.get(), static_cast<size_t>(r));
      hashed += r;
    }
  }
};

PrefixHasher::PrefixHasher(const std::string& path, HashType type, std::function<int64_t()> prefix)
    : state_(std::make_unique<State>(type, std::move(prefix))) {
  state_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (state_->fd < 0) state_->failed = true;
  // Started last, because Run reads `fd` without the lock.
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
}

PrefixHasher::~PrefixHasher() {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->done = true;
  }
  state_->cv.notify_all();
  // Joined before the close, since the thread may still be reading from `fd`.
  state_->thread.join();
  if (state_->fd >= 0) ::close(state_->fd);
}

int64_t PrefixHasher::Hashed() {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->hashed;
}

bool PrefixHasher::Failed() {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->failed;
}

int64_t PrefixHasher::WaitedUs() {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->waited_us;
}

// Takes no lock, so the caller does not wait behind a hash update.
void PrefixHasher::Wake() { state_->cv.notify_one(); }

void PrefixHasher::Restart(int64_t from) {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    // The read in flight counts too: with 262144 hashed and a read running to 524288, a drop from
    // 300000 restarts the hash, one from 524288 does not.
    if (from >= std::max(state_->hashed, state_->reading_end)) return;
    state_->restart = true;
    state_->finished = false;
  }
  state_->cv.notify_one();
}

std::optional<std::string> PrefixHasher::Finish(StopEvent* stop) {
  State& s = *state_;
  struct stat st;
  if (s.fd < 0 || ::fstat(s.fd, &st) != 0) return std::nullopt;
  std::unique_lock<std::mutex> g(s.mu);
  s.finish_size = static_cast<int64_t>(st.st_size);
  s.cv.notify_one();
  while (!s.finished && !s.failed) {
    if (stop != nullptr && stop->IsSet()) return std::nullopt;
    // The time-out lets a stop be noticed without a notification.
    s.done_cv.wait_for(g, std::chrono::milliseconds(100));
  }
  if (s.failed || s.hashed != s.finish_size) return std::nullopt;
  return s.hasher->Final();
}

}  // namespace drask::detail
