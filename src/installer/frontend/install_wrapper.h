// Base of every front-end: owns the install task, runs it as the job kTaskJob of the process's
// runner, forwards pause, resume and stop to it, and waits for it at exit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/jobs.h"
#include "installer/config/install_choices.h"
#include "installer/task/install_impl.h"
#include "installer/task/install_interface.h"

namespace installer {

// The job the install task runs as.
inline constexpr const char* kTaskJob = "install task";

// Asked once the run is to end on a stop signal, also before any front-end runs: what a
// front-end waits for while it is built gives up then. Any thread.
const base::StopToken& RunStop();

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  explicit InstallWrapper(NotifyIdentity identity) : IInstallNotify(std::move(identity)) {}
  // Waits for a task still running: the shutdown never destroys a front-end whose task
  // outlived its deadline (it ends the process without destructors instead).
  ~InstallWrapper() override;

  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;
  // Runs the front-end until it is finished.
  virtual void Exec() = 0;
  // Ends the task: stop it and give it 3 seconds to reach a final status, then set the done
  // flag. Any thread (the main one, the IPC one on a stop from another process, the signal
  // watcher).
  virtual void Exit();

  void SetInstall(std::unique_ptr<InstallImpl> install);
  InstallImpl* install() const { return install_.get(); }
  const InstallChoices& choices() const { return choices_; }
  bool exit_requested() const { return exit_requested_.load(); }
  // Whether the task was started and its job has not ended yet.
  bool task_running() const;

 protected:
  // Starts the task's Run as the job kTaskJob.
  void StartInstallThread();
  // Sets the done flag: the task reached its final status, or Exit was called.
  void SignalDone();
  // Waits until the done flag is set.
  void WaitDone();

  std::atomic<bool> exit_requested_{false};
  // The window thread's until the task starts; the task gets a copy then.
  InstallChoices choices_ = InstallChoices::FromConfig(GlobalConfig::Instance());
  std::unique_ptr<InstallImpl> install_;

 private:
  // What the task's job and the wrapper share; the job keeps it.
  struct TaskState {
    std::mutex mutex;
    bool started = false;    // guarded by mutex
    bool ended = false;      // guarded by mutex
    std::thread::id thread;  // the job's thread, guarded by mutex
  };

  std::mutex exit_mutex_;  // Exit may come from the main thread and an IPC thread at once
  std::mutex done_mutex_;  // a leaf
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by done_mutex_
  std::shared_ptr<TaskState> task_ = std::make_shared<TaskState>();
};

}  // namespace installer
