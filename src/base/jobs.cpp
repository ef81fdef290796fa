/*
 * Runs named jobs on threads of their own and tells them to stop through one shared token. Start
 * adds an entry to a list, the thread marks it done under the runner's mutex when the job returns,
 * and a later Start, Wait or the destructor takes it out and joins it. Joins happen with that
 * mutex released, because a job needs it to finish. Where both locks are held, the runner's mutex
 * is taken before the token's.
 */
#include "base/jobs.h"

#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

namespace base {

struct StopToken::State {
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::list<const std::function<void()>*> callbacks;  // run under `mutex` by RequestStop
};

StopToken::StopToken() : state_(std::make_shared<State>()) {}

bool StopToken::stop_requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->stop;
}

bool StopToken::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [this] { return state_->stop; });
}

void StopToken::RequestStop() const {
  std::lock_guard lock(state_->mutex);
  if (state_->stop) return;
  state_->stop = true;
  state_->cv.notify_all();
  // Runs once per token, since later requests return above. The mutex is held and not recursive,
  // so a callback that used the token would deadlock.
  for (const auto* wake : state_->callbacks) (*wake)();
}

StopCallback::StopCallback(const StopToken& token, std::function<void()> wake)
    : state_(token.state_), wake_(std::move(wake)) {
  std::lock_guard lock(state_->mutex);
  if (state_->stop) {
    // Not registered in this case, so the destructor's remove finds nothing to take out.
    wake_();
    return;
  }
  state_->callbacks.push_back(&wake_);
}

StopCallback::~StopCallback() {
  std::lock_guard lock(state_->mutex);
  state_->callbacks.remove(&wake_);
}

struct JobRunner::State {
  struct Entry {
    std::string name;
    std::thread thread;
    bool done = false;
  };

  std::mutex mutex;
  std::condition_variable cv;  // an entry is done
  // A list, because each thread keeps a reference to its entry; splice and swap move nodes without
  // changing their addresses.
  std::list<Entry> entries;    // guarded by mutex
  StopToken stop;

  // Takes the finished entries out, to be joined without the lock.
  std::list<Entry> TakeDone() {
    std::list<Entry> done;
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (it->done) done.splice(done.end(), entries, it);
      it = next;
    }
    return done;
  }

  static void Join(std::list<Entry>& done) {
    for (auto& e : done)
      if (e.thread.joinable()) e.thread.join();
  }

  bool AnyRunning(std::string_view name) const {
    for (const auto& e : entries)
      if (!e.done && (name.empty() || e.name == name)) return true;
    return false;
  }
};

JobRunner& JobRunner::Process() {
  static auto* runner = [] {
    auto* r = new JobRunner();  // never destroyed: see the header
    // Jobs that ended since the last Start or Wait are joined at exit; a program that never
    // stopped its jobs (a test) would otherwise leave their threads unjoined.
    std::atexit([] { Process().Wait({}, std::chrono::steady_clock::now()); });
    return r;
  }();
  return *runner;
}

JobRunner::JobRunner() : state_(std::make_shared<State>()) {}

JobRunner::~JobRunner() {
  RequestStop();
  std::list<State::Entry> all;
  {
    std::lock_guard lock(state_->mutex);
    // Unfinished jobs still write `done` into these nodes, so `all` must live until the join below
    // ends.
    all.swap(state_->entries);
  }
  State::Join(all);
}

bool JobRunner::Start(std::string name, Job job) {
  std::list<State::Entry> done;
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the mutex RequestStop also takes, so no job can be added once a stop has gone
    // through.
    if (state_->stop.stop_requested()) return false;
    done = state_->TakeDone();
    auto& entry = state_->entries.emplace_back();
    entry.name = std::move(name);
    // The entry's thread is assigned under the lock, so the job's end cannot find it unset.
    entry.thread = std::thread([state = state_, &entry, job = std::move(job)] {
      job(state->stop);
      std::lock_guard lock(state->mutex);
      entry.done = true;
      state->cv.notify_all();
    });
  }
  State::Join(done);
  return true;
}

void JobRunner::RequestStop() {
  std::lock_guard lock(state_->mutex);
  state_->stop.RequestStop();
}

bool JobRunner::stop_requested() const { return state_->stop.stop_requested(); }

bool JobRunner::Wait(std::string_view name, Deadline deadline) {
  std::list<State::Entry> done;
  bool idle;
  {
    std::unique_lock lock(state_->mutex);
    idle = state_->cv.wait_until(lock, deadline, [&] { return !state_->AnyRunning(name); });
    // Takes finished jobs of every name: Wait("a") also joins a finished "b", yet returns true
    // while "c" still runs. With a deadline already past it only collects what has ended.
    done = state_->TakeDone();
  }
  State::Join(done);
  return idle;
}

std::vector<std::string> JobRunner::StopAll(Deadline deadline) {
  RequestStop();
  Wait({}, deadline);
  return Running();
}

std::vector<std::string> JobRunner::Running() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const auto& e : state_->entries)
    if (!e.done) names.push_back(e.name);
  return names;
}

}  // namespace base
