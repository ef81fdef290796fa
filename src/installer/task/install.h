// The install task: the download stage and the install stage over the component list.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "drask/drask.h"
#include "installer/task/install_impl.h"

namespace installer {

class Install : public InstallImpl {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> notify);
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
  drask::Result DownloadWithRetry(const std::filesystem::path& archive, const Component& component);
  void ReportProgress(double component_percent, uint64_t component_size, ComponentType component_type);

  // Engine threads: the machine's hardware threads when 1..100, 1 below, else untouched.
  static int32_t EngineThreadNum(int64_t hardware_threads, int32_t current);

  // The stall watch (process-wide), exposed for tests.
  bool SpeedBasedRetryStrategy(int64_t speed, std::atomic<double>& stall_bonus);
  static void ResetStallWatch();

  // Whether a transfer the task started has not ended yet.
  bool TransferRunning();

 private:
  drask::Drask& Engine();
  bool StopRequested();
  // Upper-case MD5 of an archive the engine just moved into place: the digest it took
  // while writing, else the file read again.
  std::string DownloadedMd5(const std::filesystem::path& archive);

  std::mutex engine_mutex_;
  std::unique_ptr<drask::Drask> engine_;
  std::shared_future<drask::Result> transfer_;  // the latest transfer, for Stop to wait on
  std::mutex digest_mutex_;
  std::optional<std::string> engine_md5_;  // the engine's digest of its latest finished file
};

// Upper-case MD5 of a file in 64 KiB blocks, "null" when it cannot be read.
std::string FileMd5(const std::filesystem::path& file);

}  // namespace installer
