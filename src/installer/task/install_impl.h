// State shared by the install task's stages, and the install stage's component steps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "installer/config/install_choices.h"
#include "installer/config/install_error.h"
#include "installer/task/install_interface.h"
#include "installer/tool/client_update_fetcher.h"
#include "platform/registry.h"

class OemTable;

namespace installer {

// The store client's key files, relative to its component directory.
inline const std::vector<std::string> kStoreClientKeyFiles = {"TavrinsLauncher.exe", "Uninstall.exe",
                                                              "resources/icon/apk.ico"};

// The waits the task sits through and the stall watch's limits; tests shorten them.
struct TaskTuning {
  // After a failed engine attempt (a stop request cuts it short).
  std::chrono::milliseconds retry_pause{2000};
  // A stalled transfer is paused this long, then resumed (a stop request cuts it short).
  std::chrono::milliseconds stall_resume_pause{1000};
  // One round of WaitForFileLanded; empty: one second.
  std::function<void()> landed_round;
  // Each speed report of the engine passes through this before the stall watch; empty: as
  // reported.
  std::function<int64_t(int64_t)> observed_speed;
  // Counted zero-speed reports before a stalled transfer is paused and resumed, and how
  // often that is done before it is restarted.
  int stall_reports = 30;
  int stall_resumes = 3;
  // How often the engine writes the resume index of a running download.
  std::chrono::milliseconds engine_index_interval{10000};
};

// The environment variable that shortens the task's waits in a run of the real program
// (the end-to-end tests): a factor from 0 to 1 for retry_pause, stall_resume_pause, the
// rounds of WaitForFileLanded and the engine's index interval (at least 100 ms). Read once, when the task is made; any
// other value is ignored. It changes no step, count, log line or result, only how long the pauses last.
inline constexpr const char* kWaitScaleVariable = "TAVRINS_WAIT_SCALE";
// The default tuning with its waits multiplied by `scale` (clamped to 0..1).
TaskTuning ScaledTaskTuning(double scale);
// ScaledTaskTuning of kWaitScaleVariable when it holds a number from 0 to 1, else the default.
TaskTuning TaskTuningFromEnvironment();

// The task's shared state and steps; Install (install.h) is the task.
class InstallImpl {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify, TaskTuning tuning = {});
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // What the user chose; called before Run's thread starts (else the configuration's).
  void SetChoices(InstallChoices choices) { choices_ = std::move(choices); }
  const InstallChoices& choices() const { return choices_; }

  // The error code (0 = success).
  virtual int32_t Run() = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  StatusCode status() const { return status_.load(); }
  // What the run produced so far, readable from any thread: the error it failed with (none
  // while it runs or after a success), the component being fetched or installed (emptied
  // when a stage ends; kept after a failure), the platform version and the experiment the
  // component list named (the configured version and none before).
  TaskError error() const;
  std::string current_component() const;
  std::string main_version() const;
  std::string exp_id() const;
  // Components of the list once it is known (0 before), readable from any thread.
  size_t component_count() const { return component_count_.load(); }
  // Waits until the status is final (8, 100, 101); false when `timeout` passed first.
  bool WaitFinal(std::chrono::milliseconds timeout);

  // The install stage's component steps: nothing, or the error the step failed with.
  std::optional<TaskError> ReleaseUnzipTool();
  std::optional<TaskError> InstallComps();
  std::optional<TaskError> UnzipComponent(const Component& component, const std::filesystem::path& directory);
  std::optional<TaskError> ExecuteSetup(const std::filesystem::path& directory);
  // Up to five rounds (`round`, empty: one second each); then error 9 with the first
  // missing file's name.
  static std::optional<TaskError> WaitForFileLanded(const std::vector<std::filesystem::path>& paths,
                                                    const std::function<void()>& round = {});

  // download_directory/<name>.7z
  static std::filesystem::path ArchivePathOf(const Component& component);
  // <data folder>/Component/<name>
  std::filesystem::path ComponentDirectory(const Component& component) const;
  // The setup options, as the child command line gives them.
  static std::string SetupCommandLine(int32_t create_service);

 protected:
  void SetStatus(StatusCode status) { status_.store(status); }
  // Whether Stop was called.
  bool StopRequested();
  // 8, 100 and 101 are set under the status mutex and announced to waiters.
  void SetFinalStatus(StatusCode status);
  void Deliver(const InstallStatus& status);
  void SendState(const std::string& state, float progress = 0, const std::string& completed = {},
                 const std::string& total = {});
  // Logs `message`, records `error` (here and in RunOutcome), cleans the registry and
  // announces the end (stopped for error 102, else failed). Returns the error code.
  int32_t BadExit(const std::string& message, const TaskError& error);
  std::optional<TaskError> RequestComponentInfo();
  // Takes, once per task, the values the install stage writes, when a platform was
  // installed before this run (none on a first install): a failed run puts them back
  // instead of deleting the product key.
  void RememberEarlierInstall();
  void ReportInstallProgress(ComponentType type, size_t index, size_t count);
  void SetCurrentComponent(const std::string& name);
  // The task thread's clock: started in Run, read where the task ends.
  void StartClock();
  int64_t ElapsedTicks() const;

  // Lock order: control_mutex_, then status_mutex_, then run_mutex_; RunOutcome's lock is
  // taken with none of these held. Install's engine_mutex_ and digest_mutex_ come after
  // control_mutex_ and are never held together.
  std::atomic<StatusCode> status_{StatusCode::kCreated};  // any thread
  // Written by the front-end's threads (Pause, Resume, Stop), read by the task thread.
  InstallControl control_ = InstallControl::kRun;
  std::mutex control_mutex_;
  std::condition_variable control_cv_;
  std::mutex status_mutex_;
  std::condition_variable status_cv_;

  // The task thread's only, unless atomic.
  std::vector<Component> components_;
  std::atomic<size_t> component_count_{0};
  uint64_t total_bytes_ = 0;
  std::atomic<uint64_t> finished_bytes_{0};
  bool cached_list_ = false;
  std::atomic<bool> pause_announced_{false};  // set by Pause, taken by the task thread
  std::unique_ptr<OemTable> oem_table_;
  std::weak_ptr<IInstallNotify> notify_;
  const TaskTuning tuning_;
  InstallChoices choices_;  // set before the task thread starts, then only read
  std::filesystem::path unzip_library_path_;
  std::optional<std::map<std::string, std::optional<platform::reg::Value>>> earlier_install_;

  // Written by the task thread, read by any thread.
  mutable std::mutex run_mutex_;
  TaskError error_;
  std::string current_component_;
  std::string main_version_;
  std::string exp_id_;
  // The task thread's only.
  int64_t start_ticks_ = 0;
};

// Digit groups joined by single dots ("5.1.0.7"); anything else is refused as a version.
bool IsPlainVersion(const std::string& version);

// Removes a directory tree, retrying while the system reports it busy or not empty.
void RemoveDirectoryTree(const std::filesystem::path& directory);
// The temporary install-resources directory (created when missing).
std::filesystem::path InstallResourcesDir();

}  // namespace installer
