// The install task's notification interface, and the install-state messages exchanged
// with the store and the partner SDK over IPC.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "installer/config/global_config.h"
#include "installer/tool/client_update_fetcher.h"

namespace installer {

// The install task's status, in the order the task passes through them.
enum class StatusCode : int32_t {
  kCreated = 0,
  kBegun = 1,
  kRequesting = 2,   // asking for the component list
  kDownloading = 3,  // with component type and percent
  kDownloaded = 4,
  kInstallBegun = 5,
  kInstalling = 6,  // with component type, percent and component count
  kInstalled = 7,
  kFinished = 8,
  kFailed = 100,
  kStopped = 101,
};

// 8, 100 and 101: the task has ended.
constexpr bool IsFinal(StatusCode status) {
  return status == StatusCode::kFinished || status == StatusCode::kFailed || status == StatusCode::kStopped;
}

// The control value the front-end sets and the worker reads; also the code of InstallCtrl.
enum class InstallControl : int32_t { kRun = 0, kPause = 1, kStop = 2 };

// Progress record handed to the front-end.
struct InstallStatus {
  StatusCode status_code = StatusCode::kCreated;
  std::optional<ComponentType> component_type;
  std::optional<double> percent;
  std::optional<uint64_t> component_count;  // only with code 6
};

// msg 50001, store -> installer.
struct InstallerAppInstallState {
  std::string app_id;
  std::string state;
  std::string progress;  // decimal fraction 0-1 as text
  std::optional<int32_t> app_type;
  std::optional<std::string> engine_name;
  bool is_installing_engine = false;
};

// msg 50002, any client -> installer. code: InstallControl (0 resume, 1 pause, 2 stop).
struct InstallCtrl {
  int32_t code = 0;
  std::string app_id;  // empty when absent
  std::string source;  // empty when absent
};

// Query 50001: asks an installer started as downloader to stop.
struct QueryStopDownload {
  std::optional<int64_t> channel_id;
};

// msg 80001, installer -> "PckwzSdk"; also the row of install_states.db.
struct InstallStateNotice {
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;
  std::string status;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<std::string> engine_name;  // never sent by the installer
  int32_t gameType = 0;
  bool installing_market = true;
  std::string source;
  std::optional<int32_t> code;  // never sent by the installer
  int32_t notify_source = 2;
};

// Required members missing or of the wrong JSON type throw nlohmann::json exceptions.
void to_json(nlohmann::json& j, const InstallerAppInstallState& s);
void from_json(const nlohmann::json& j, InstallerAppInstallState& s);
void to_json(nlohmann::json& j, const InstallCtrl& c);
void from_json(const nlohmann::json& j, InstallCtrl& c);
void to_json(nlohmann::json& j, const QueryStopDownload& q);
void from_json(const nlohmann::json& j, QueryStopDownload& q);
void to_json(nlohmann::json& j, const InstallStateNotice& n);
void from_json(const nlohmann::json& j, InstallStateNotice& n);

// The notice as the installer fills it. `percent` 0 gives an empty text.
InstallStateNotice MakeInstallStateNotice(const std::string& status, bool sdk_mode, const std::string& sdk_product,
                                          const std::string& app_id, float percent, const std::string& completed_length,
                                          const std::string& total_length);

// Records the notice in install_states.db, then sends it to "PckwzSdk" on both the
// elevated and the non-elevated channel. Failures are ignored.
void SendInstallState(const std::string& status, bool sdk_mode, const std::string& sdk_product,
                      const std::string& app_id, float percent = 0, const std::string& completed_length = {},
                      const std::string& total_length = {});

// The acceptance rule of a pause/resume/stop request (besides an existing task).
bool IsInstallCtrlAccepted(const InstallCtrl& ctrl, const std::string& app_id, const std::string& sdk_product);

// Whether a stop-download query with `asked` stops an installer whose channel is `own`.
bool StopDownloadQueryMatches(const std::optional<int64_t>& asked, const std::optional<uint64_t>& own);

// Who this installer is, for the IPC handlers.
struct NotifyIdentity {
  InstallAction install_action = InstallAction::kDownloadAndInstall;
  std::string app_id;
  std::string sdk_product;
  std::optional<uint64_t> channel_id;

  static NotifyIdentity FromGlobalConfig();
};

class IInstallNotify {
 public:
  // Both run InitIpc: the identity of the process's GlobalConfig, or the one given.
  IInstallNotify();
  explicit IInstallNotify(NotifyIdentity identity);
  virtual ~IInstallNotify();
  IInstallNotify(const IInstallNotify&) = delete;
  IInstallNotify& operator=(const IInstallNotify&) = delete;

  virtual void OnInstallStatus(const InstallStatus& status) = 0;
  virtual void OnAppInstallState(const InstallerAppInstallState& state) = 0;
  virtual void HandleInstallStatus(const InstallStatus& status) = 0;
  virtual void HandleAppInstallState(const InstallerAppInstallState& state) = 0;
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;

  const NotifyIdentity& identity() const { return identity_; }

 protected:
  // Registers the handlers of msg 50001 and 50002 (and, for a downloader run, query
  // 50001) with the process's IPC context; this object receives them until DetachIpc.
  void InitIpc();
  // Stops delivery to this object and waits for a delivery in progress. Derived classes
  // call it first in their destructor, before their members go.
  void DetachIpc();

 private:
  NotifyIdentity identity_;
};

}  // namespace installer
