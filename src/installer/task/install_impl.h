// State shared by the install task's stages, and the install stage's component steps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "installer/tool/client_update_fetcher.h"
#include "installer/task/install_interface.h"

class OemTable;

namespace fs = std::filesystem;

enum ComponentType : int32_t {
  kComponentOther = 0,
  kComponentStoreClient = 1,
  kComponentVirtualization = 2,
  kComponentAndroid = 3,
  kComponentMoravy = 4,
  kComponentCloudGaming = 5,
  kComponentKcApplet = 6,
};

enum StatusCode : int32_t {
  kStatusCreated = 0,
  kStatusBegun = 1,
  kStatusRequesting = 2,
  kStatusDownloading = 3,
  kStatusDownloaded = 4,
  kStatusInstallBegun = 5,
  kStatusInstalling = 6,
  kStatusInstalled = 7,
  kStatusFinished = 8,
  kStatusFailed = 100,
  kStatusStopped = 101,
};

enum InstallControl : int32_t { kControlRun = 0, kControlPause = 1, kControlStop = 2 };

enum InstallError : int32_t {
  kErrorNone = 0,
  kErrorCompInfoRequest = 1,
  kErrorDownload = 2,
  kErrorSetup = 3,
  kErrorRegistry = 4,
  kErrorExtract = 5,
  kErrorCompInfoInvalid = 6,
  kErrorMd5 = 7,
  kErrorReleaseUnzip = 8,
  kErrorFileMissing = 9,
  kErrorAnotherInstance = 101,
  kErrorStopped = 102,
  kErrorExitTimeout = 103,
  kErrorRequestBody = 104,
};

// The store client's key files, relative to its component directory.
inline const std::vector<std::string> kStoreClientKeyFiles = {"TavrinsLauncher.exe", "Uninstall.exe",
                                                              "resources/icon/apk.ico"};

class InstallImpl {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  virtual int32_t Run() = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  int32_t status() const { return status_.load(); }
  // Waits until the status is final (8, 100, 101); false when `timeout` passed first.
  bool WaitFinal(std::chrono::milliseconds timeout);

  const std::vector<Component>& components() const { return components_; }
  const fs::path& unzip_library_path() const { return unzip_library_path_; }

  // The install stage's component steps.
  bool ReleaseUnzipTool();
  bool InstallComps();
  bool UnzipComponent(const Component& component, const fs::path& directory);
  bool ExecuteSetup(const fs::path& directory);
  // Up to five one-second rounds; records error 9 with the first missing file's name.
  static bool WaitForFileLanded(const std::vector<fs::path>& paths);

  // download_directory/<name>.7z
  static fs::path ArchivePathOf(const Component& component);
  // data_dir/Component/<name>
  static fs::path ComponentDirectory(const Component& component);
  // The setup options, as the child command line gives them.
  static std::string SetupCommandLine(int32_t create_service);

 protected:
  void SetStatus(int32_t status) { status_.store(status); }
  // 8, 100 and 101 are set under the status mutex and announced to waiters.
  void SetFinalStatus(int32_t status);
  void Deliver(const InstallStatus& status);
  void SendState(const std::string& state, float progress = 0, const std::string& completed = {},
                 const std::string& total = {});
  int32_t BadExit(const std::string& message);
  bool RequestComponentInfo();
  void ReportInstallProgress(int32_t type, size_t index, size_t count);

  std::atomic<int32_t> status_{kStatusCreated};
  int32_t control_ = kControlRun;
  std::mutex control_mutex_;
  std::condition_variable control_cv_;
  std::mutex status_mutex_;
  std::condition_variable status_cv_;

  std::vector<Component> components_;
  uint64_t total_bytes_ = 0;
  std::atomic<uint64_t> finished_bytes_{0};
  bool cached_list_ = false;
  std::atomic<bool> pause_announced_{false};
  std::unique_ptr<OemTable> oem_table_;
  std::weak_ptr<IInstallNotify> notify_;
  fs::path unzip_library_path_;
};

// Removes a directory tree, retrying while the system reports it busy or not empty.
void RemoveDirectoryTree(const fs::path& directory);
// The temporary install-resources directory (created when missing).
fs::path InstallResourcesDir();
