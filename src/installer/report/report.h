// The installer's usage events: what each event carries and the functions that fire them.
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "installer/config/install_choices.h"
#include "installer/config/install_error.h"
#include "skelda/skelda_config.h"

namespace installer {

inline constexpr const char* kInstallerAppKey = "K3RV9TQX2BLD8YHE";

using ReportParams = std::map<std::string, std::string>;

// Starts reporting once (called by Initialize): the device id's uses at once, the client itself
// on the job kClientStartJob, which the reports made meanwhile wait for.
void InitReporting();
// The common parameters, computed now.
ReportParams BuildCommonParams();

namespace param {

// The screen's values as the events carry them.
struct ScreenValues {
  std::string dpi;
  std::string inches;
  std::string resolution;
};

// The screen's values asked of the display (each ask opens a display connection, a time-out
// when it is unreachable) at most once per kScreenRefresh: the getters, on the reporting
// thread, follow a change of the screen within that time. Any thread.
class ScreenCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Query = std::function<ScreenValues()>;
  static constexpr std::chrono::seconds kScreenRefresh{2};

  // By default the steady clock and env_detect's probes.
  explicit ScreenCache(Clock clock = {}, Query query = {});
  // Asks the display again when the refresh time has passed.
  ScreenValues Get();
  // The values of the last ask (asks only when there was none).
  ScreenValues Last();

 private:
  std::mutex mutex_;
  Clock clock_;
  Query query_;
  std::optional<std::chrono::steady_clock::time_point> asked_;
  ScreenValues values_;
};

// Key -> getter of the volatile parameters, run for every event; the screen's values come
// from `screen` (the process's cache when null).
skelda::ParamGetters InitVolatileParams(std::shared_ptr<ScreenCache> screen = nullptr);

}  // namespace param

// The job the first reports are sent by (they may wait for the client to start).
inline constexpr const char* kReportJob = "report send";
// The reporting client's start (InitReporting), whose end every report waits for.
inline constexpr const char* kClientStartJob = "report client start";
// Hands the event to the reporting client; the first reports go through jobs named
// kReportJob, or through the caller once the process is stopping.
void ReportUsageEvent(const std::string& event_code, const ReportParams& params);
// Waits until the reports handed to jobs reached the client.
bool WaitForPendingReports(std::chrono::milliseconds timeout);
void AddCommonEventParams(ReportParams& params);
// "popup_sdk_install" for the SDK window, else "popup_install".
std::string ReportPageId();

void ReportImpression(bool enter, const std::string& card_id, const std::string& element_id, ReportParams params);
void ReportImpression(bool enter, const std::string& card_id, const std::string& element_id, ReportParams params,
                      bool legacy);
void ReportClick(const std::string& card_id, const std::string& element_id, ReportParams params,
                 std::optional<bool> legacy = std::nullopt);
// The card's elements; "setup" tells the user's `choices` of the options shown.
void ReportCardImpressions(bool enter, const std::string& card_id, bool legacy, const InstallChoices& choices);
void ReportCurrentCardEnd(const std::string& card_id, bool legacy, const InstallChoices& choices);
void ReportBoxImpression(bool enter, const std::string& box_card_id, const std::string& source_card_id);
void ReportBoxClick(const std::string& box_card_id, const std::string& element_id, const std::string& source_card_id);
// "dt_error" with the run's error, the component it stopped at and its duration (100-ns ticks).
void ReportInstallError(const TaskError& error, const std::string& current_component, int64_t elapsed_ticks);
void ReportInstallerUpdate(int step, bool result);
// "common_action" with "state" ("start" or "complete").
void ReportCommonAction(const std::string& state);
// "env_status" on the calling thread.
void ReportEnvStatus(const std::string& source);

}  // namespace installer
