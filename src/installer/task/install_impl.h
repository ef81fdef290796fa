// State shared by the install task's stages, and the install stage's component steps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "installer/config/install_error.h"
#include "platform/registry.h"
#include "installer/task/install_interface.h"
#include "installer/tool/client_update_fetcher.h"

class OemTable;

namespace installer {

// The store client's key files, relative to its component directory.
inline const std::vector<std::string> kStoreClientKeyFiles = {"TavrinsLauncher.exe", "Uninstall.exe",
                                                              "resources/icon/apk.ico"};

class InstallImpl {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // The error code (0 = success).
  virtual int32_t Run() = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  StatusCode status() const { return status_.load(); }
  // Components of the list once it is known (0 before), readable from any thread.
  size_t component_count() const { return component_count_.load(); }
  // Waits until the status is final (8, 100, 101); false when `timeout` passed first.
  bool WaitFinal(std::chrono::milliseconds timeout);

  // The install stage's component steps: nothing, or the error the step failed with.
  std::optional<TaskError> ReleaseUnzipTool();
  std::optional<TaskError> InstallComps();
  std::optional<TaskError> UnzipComponent(const Component& component, const std::filesystem::path& directory);
  std::optional<TaskError> ExecuteSetup(const std::filesystem::path& directory);
  // Up to five one-second rounds; then error 9 with the first missing file's name.
  static std::optional<TaskError> WaitForFileLanded(const std::vector<std::filesystem::path>& paths);

  // download_directory/<name>.7z
  static std::filesystem::path ArchivePathOf(const Component& component);
  // data_dir/Component/<name>
  static std::filesystem::path ComponentDirectory(const Component& component);
  // The setup options, as the child command line gives them.
  static std::string SetupCommandLine(int32_t create_service);

 protected:
  void SetStatus(StatusCode status) { status_.store(status); }
  // 8, 100 and 101 are set under the status mutex and announced to waiters.
  void SetFinalStatus(StatusCode status);
  void Deliver(const InstallStatus& status);
  void SendState(const std::string& state, float progress = 0, const std::string& completed = {},
                 const std::string& total = {});
  // Logs `message`, records `error` in GlobalConfig, cleans the registry and announces the
  // end (stopped for error 102, else failed). Returns the error code.
  int32_t BadExit(const std::string& message, const TaskError& error);
  std::optional<TaskError> RequestComponentInfo();
  // Takes, once per task, the values the install stage writes, when a platform was
  // installed before this run (none on a first install): a failed run puts them back
  // instead of deleting the product key.
  void RememberEarlierInstall();
  void ReportInstallProgress(ComponentType type, size_t index, size_t count);

  std::atomic<StatusCode> status_{StatusCode::kCreated};
  InstallControl control_ = InstallControl::kRun;
  std::mutex control_mutex_;
  std::condition_variable control_cv_;
  std::mutex status_mutex_;
  std::condition_variable status_cv_;

  std::vector<Component> components_;
  std::atomic<size_t> component_count_{0};
  uint64_t total_bytes_ = 0;
  std::atomic<uint64_t> finished_bytes_{0};
  bool cached_list_ = false;
  std::atomic<bool> pause_announced_{false};
  std::unique_ptr<OemTable> oem_table_;
  std::weak_ptr<IInstallNotify> notify_;
  std::filesystem::path unzip_library_path_;
  std::optional<std::map<std::string, std::optional<platform::reg::Value>>> earlier_install_;
};

// Digit groups joined by single dots ("5.1.0.7"); anything else is refused as a version.
bool IsPlainVersion(const std::string& version);

// Removes a directory tree, retrying while the system reports it busy or not empty.
void RemoveDirectoryTree(const std::filesystem::path& directory);
// The temporary install-resources directory (created when missing).
std::filesystem::path InstallResourcesDir();

}  // namespace installer
