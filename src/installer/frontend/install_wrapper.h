// Base of every front-end: owns the install task, runs it on a worker thread, forwards
// pause, resume and stop to it, and waits for it at exit.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "installer/config/install_choices.h"
#include "installer/task/install_impl.h"
#include "installer/task/install_interface.h"

namespace installer {

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  explicit InstallWrapper(NotifyIdentity identity) : IInstallNotify(std::move(identity)) {}
  ~InstallWrapper() override;

  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;
  // Runs the front-end until it is finished.
  virtual void Exec() = 0;
  // Ends the task: stop it and give it 3 seconds to reach a final status.
  virtual void Exit();

  void SetInstall(std::unique_ptr<InstallImpl> install);
  InstallImpl* install() const { return install_.get(); }
  const InstallChoices& choices() const { return choices_; }
  bool exit_requested() const { return exit_requested_.load(); }

 protected:
  // Starts the task's Run on the worker thread.
  void StartInstallThread();

  std::atomic<bool> exit_requested_{false};
  std::mutex exit_mutex_;  // Exit may come from the main thread and an IPC thread at once
  // The window thread's until the task starts; the task gets a copy then.
  InstallChoices choices_ = InstallChoices::FromConfig(GlobalConfig::Instance());
  std::unique_ptr<InstallImpl> install_;
  std::thread worker_;
};

}  // namespace installer
