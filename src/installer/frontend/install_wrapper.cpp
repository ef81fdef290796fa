#include "installer/frontend/install_wrapper.h"

#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/report/report.h"
#include "logger/logger.h"

namespace installer {

InstallWrapper::~InstallWrapper() {
  DetachIpc();
  // A worker still running past Exit was detached there; one never waited for is joined.
  if (worker_.joinable()) worker_.join();
}

void InstallWrapper::SetInstall(std::unique_ptr<InstallImpl> install) { install_ = std::move(install); }

void InstallWrapper::StartInstallThread() {
  if (!install_ || worker_.joinable()) return;
  install_->SetChoices(choices_);
  worker_ = std::thread([task = install_.get()] { task->Run(); });
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  const auto& config = GlobalConfig::Instance();
  if (!install_ || !IsInstallCtrlAccepted(ctrl, config.app_id, config.sdk_product)) return;
  switch (static_cast<InstallControl>(ctrl.code)) {
    case InstallControl::kRun:
      install_->Resume();
      TLOG("[user-ctrl] resume");
      break;
    case InstallControl::kPause:
      install_->Pause();
      TLOG("[user-ctrl] pause");
      break;
    case InstallControl::kStop:
      Exit();
      TLOG("[user-ctrl] stop");
      break;
    default: break;
  }
}

void InstallWrapper::Exit() {
  exit_requested_.exchange(true);
  std::lock_guard exit_lock(exit_mutex_);
  if (install_) install_->Stop();
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) return;  // called from the task's own thread
  RunOutcome& outcome = RunOutcome::Instance();
  if (install_->WaitFinal(std::chrono::seconds(3))) {
    TLOG("install_task exit, success");
    worker_.join();
  } else {
    TLOG("install_task exit, error_code: {}", outcome.error_code());
    if (auto error = outcome.MarkExitTimeout()) {
      ReportInstallError(*error, install_->current_component(), outcome.elapsed_ticks());
    }
    worker_.detach();
  }
}

}  // namespace installer
