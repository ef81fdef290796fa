/*
 * Runs an installation with no window: Exec starts the task and blocks until HandleInstallStatus
 * signals a final status, while an existing installation goes straight to that handler as
 * finished.
 */
#include "installer/frontend/install_silent.h"

#include "installer/config/global_config.h"
#include "installer/config/registration.h"
#include "installer/config/run_outcome.h"
#include "installer/report/report.h"
#include "installer/tool/launch_market.h"

namespace installer {

InstallSilent::~InstallSilent() { DetachIpc(); }

void InstallSilent::Exec() {
  ReportCommonAction("start");
  if (IsAlreadyInstalled()) {
    // Feeds a finished status to the normal handler, so completion is still reported and the
    // configured launch still happens, without a task or a wait.
    OnInstallStatus({StatusCode::kFinished, std::nullopt, std::nullopt, std::nullopt});
    return;
  }
  StartInstallThread();
  WaitDone();
  // A stop from elsewhere (IPC, a signal) already ran Exit and waited for the task.
  if (!exit_requested()) Exit();
  if (GlobalConfig::Instance().install_action != InstallAction::kDownloadOnly) CreateShortcuts(choices_);
}

void InstallSilent::HandleInstallStatus(const InstallStatus& status) {
  switch (status.status_code) {
    case StatusCode::kFinished:
      ReportCommonAction("complete");
      if (GlobalConfig::Instance().pullup_type != PullupType::kNone) LaunchMarketAfterInstall();
      // Comes last, because Exec resumes from WaitDone once this is signalled.
      SignalDone();
      break;
    case StatusCode::kFailed:
    case StatusCode::kStopped:
      ReportInstallError(RunOutcome::Instance().error(), install()->current_component(),
                         RunOutcome::Instance().elapsed_ticks());
      SignalDone();
      break;
    default: break;
  }
}

}  // namespace installer
