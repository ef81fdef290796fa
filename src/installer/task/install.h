// The install task: the download stage and the install stage over the component list.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "drask/drask.h"
#include "installer/task/install_impl.h"

namespace installer {

// The stall watch of one transfer, fed with the engine's speed reports (one a second) on
// the task's thread. Zeros after a zero count; every fifth adds one to the progress bonus;
// past `stall_reports` (30) the transfer is paused and resumed, and after `stall_resumes`
// (3) such rounds restarted.
class StallWatch {
 public:
  enum class Action { kNone, kPauseResume, kRestart };
  StallWatch(int stall_reports = 30, int stall_resumes = 3)
      : stall_reports_(stall_reports), stall_resumes_(stall_resumes) {}
  Action OnSpeed(int64_t speed);
  // Percent added to the shown progress while the transfer stalls.
  double bonus() const { return bonus_; }
  int resume_count() const { return resume_count_; }

 private:
  const int stall_reports_;
  const int stall_resumes_;
  int stall_count_ = 0;
  int64_t last_speed_ = 0;
  int resume_count_ = 0;
  double bonus_ = 0;
};

// At most one progress report per 500 ms; the first call only starts the clock.
class ProgressThrottle {
 public:
  bool Pass(std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// One component's download through the engine. The engine's threads only hand over what
// they saw (progress, speed, result); the task's thread takes it and decides. Owns that
// component's stall watch and progress throttle, so nothing of it outlives the download.
class Transfer {
 public:
  explicit Transfer(StallWatch stall_watch = {}) : stall_watch_(stall_watch) {}
  struct Facts {
    std::optional<std::pair<int64_t, int64_t>> progress;  // total, received: the latest
    std::vector<int64_t> speeds;                          // in the order reported
    std::optional<drask::Result> result;
  };

  // Engine threads. `attempt` tells a late report of an earlier attempt apart.
  void OnProgress(int attempt, int64_t total, int64_t received);
  void OnSpeed(int attempt, int64_t speed);
  void OnResult(int attempt, drask::Result result);

  // Task thread: starts attempt `attempt` (what earlier attempts left is dropped), then
  // waits for and takes what the engine reported.
  void BeginAttempt(int attempt);
  Facts Take();

  StallWatch& stall_watch() { return stall_watch_; }
  ProgressThrottle& throttle() { return throttle_; }

 private:
  std::mutex mutex_;  // a leaf: guards the handed-over facts only
  std::condition_variable cv_;
  int attempt_ = 0;
  Facts facts_;
  // The task thread's only.
  StallWatch stall_watch_;
  ProgressThrottle throttle_;
};

class Install : public InstallImpl {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> notify, TaskTuning tuning = {});
  ~Install() override;

  int32_t Run() override;
  void Stop() override;
  void Pause() override;
  void Resume() override;

  // Download steps, public for the tests that drive them one by one.
  int32_t DownloadStage();
  int32_t InstallStage();
  bool CheckComponentCache();
  // Nothing, or the error the step failed with.
  std::optional<TaskError> Download();
  std::optional<TaskError> DoDownload(const std::filesystem::path& archive, const Component& component);
  drask::Result DownloadWithRetry(const std::filesystem::path& archive, const Component& component, Transfer& transfer);
  void ReportProgress(ProgressThrottle& throttle, double component_percent, uint64_t component_size,
                      ComponentType component_type);

  // Engine threads: the machine's hardware threads when 1..100, 1 below, else untouched.
  static int32_t EngineThreadNum(int64_t hardware_threads, int32_t current);

  // Whether a transfer the task started has not ended yet.
  bool TransferRunning();

 private:
  drask::Drask& Engine();
  // The task thread's answer to what the engine reported during one attempt.
  void HandleFacts(drask::Drask& engine, Transfer& transfer, const Transfer::Facts& facts, const Component& component);
  // Feeds one speed report to the transfer's stall watch and carries out its answer; true
  // when the transfer was restarted.
  bool SpeedBasedRetryStrategy(drask::Drask& engine, Transfer& transfer, int64_t speed);
  // Upper-case MD5 of an archive the engine just moved into place: the digest it took
  // while writing, else the file read again.
  std::string DownloadedMd5(const std::filesystem::path& archive);

  // After control_mutex_ (InstallImpl); never held together with digest_mutex_.
  std::mutex engine_mutex_;
  std::unique_ptr<drask::Drask> engine_;
  std::shared_future<drask::Result> transfer_;  // the latest transfer, for Stop to wait on
  std::mutex digest_mutex_;                     // a leaf
  std::optional<std::string> engine_md5_;       // the engine's digest of its latest finished file
};

// Upper-case MD5 of a file in 64 KiB blocks, "null" when it cannot be read.
std::string FileMd5(const std::filesystem::path& file);

}  // namespace installer
