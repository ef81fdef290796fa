#include "installer/frontend/install_wrapper.h"

#include "base/jobs.h"
#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/report/report.h"
#include "logger/logger.h"

namespace installer {

const base::StopToken& RunStop() {
  static const auto* token = new base::StopToken();  // the signal watcher may use it while `main` returns
  return *token;
}

InstallWrapper::~InstallWrapper() {
  DetachIpc();
  if (task_running()) base::JobRunner::Process().Wait(kTaskJob, base::Deadline::max());
}

void InstallWrapper::SetInstall(std::unique_ptr<InstallImpl> install) { install_ = std::move(install); }

bool InstallWrapper::task_running() const {
  std::lock_guard lock(task_->mutex);
  return task_->started && !task_->ended;
}

void InstallWrapper::StartInstallThread() {
  if (!install_) return;
  {
    std::lock_guard lock(task_->mutex);
    if (task_->started) return;
    task_->started = true;
  }
  install_->SetChoices(choices_);
  // The task is not told of the runner's stop: a stop goes through Exit, which reports it.
  const bool started =
      base::JobRunner::Process().Start(kTaskJob, [state = task_, task = install_.get()](const base::StopToken&) {
        {
          std::lock_guard lock(state->mutex);
          state->thread = std::this_thread::get_id();
        }
        task->Run();
        std::lock_guard lock(state->mutex);
        state->ended = true;
      });
  if (!started) {
    TLOG("install task not started, the process is stopping");
    std::lock_guard lock(task_->mutex);
    task_->ended = true;
  }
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

void InstallWrapper::SignalDone() {
  {
    std::lock_guard lock(done_mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
}

void InstallWrapper::WaitDone() {
  std::unique_lock lock(done_mutex_);
  done_cv_.wait(lock, [this] { return done_; });
}

void InstallWrapper::Exit() {
  exit_requested_.exchange(true);
  std::lock_guard exit_lock(exit_mutex_);
  // Whatever way this returns, a front-end waiting for the end wakes.
  struct DoneAtReturn {
    InstallWrapper* wrapper;
    ~DoneAtReturn() { wrapper->SignalDone(); }
  } done_at_return{this};
  if (install_) install_->Stop();
  {
    std::lock_guard lock(task_->mutex);
    if (!task_->started) return;
    if (task_->thread == std::this_thread::get_id()) return;  // called from the task's own thread
  }
  RunOutcome& outcome = RunOutcome::Instance();
  if (install_->WaitFinal(std::chrono::seconds(3))) {
    TLOG("install_task exit, success");
    // Its Run returns right after the final status.
    base::JobRunner::Process().Wait(kTaskJob, base::DeadlineIn(std::chrono::seconds(3)));
  } else {
    TLOG("install_task exit, error_code: {}", outcome.error_code());
    if (auto error = outcome.MarkExitTimeout()) {
      ReportInstallError(*error, install_->current_component(), outcome.elapsed_ticks());
    }
    // Still running: the shutdown names it and decides how the process ends.
  }
}

}  // namespace installer
