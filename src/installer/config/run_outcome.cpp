/*
 * Holds the process's single record of how the run ended and hands out copies of it. Every getter
 * and setter locks the same mutex for its whole body, so a caller never keeps a reference into the
 * shared fields.
 */
#include "installer/config/run_outcome.h"

namespace installer {

RunOutcome& RunOutcome::Instance() {
  static RunOutcome* instance = new RunOutcome();
  return *instance;
}

TaskError RunOutcome::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

int32_t RunOutcome::error_code() const {
  std::lock_guard lock(mutex_);
  return ToInt(error_.code);
}

int64_t RunOutcome::elapsed_ticks() const {
  std::lock_guard lock(mutex_);
  return elapsed_ticks_;
}

std::string RunOutcome::exp_id() const {
  std::lock_guard lock(mutex_);
  return exp_id_;
}

void RunOutcome::SetError(const TaskError& error) {
  std::lock_guard lock(mutex_);
  error_ = error;
}

void RunOutcome::SetElapsedTicks(int64_t elapsed_ticks) {
  std::lock_guard lock(mutex_);
  elapsed_ticks_ = elapsed_ticks;
}

// One lock covers both writes, so no reader sees the new error while the old duration is still
// being replaced.
void RunOutcome::SetTaskEnd(const TaskError& error, int64_t elapsed_ticks) {
  std::lock_guard lock(mutex_);
  error_ = error;
  elapsed_ticks_ = elapsed_ticks;
}

void RunOutcome::SetExpId(const std::string& exp_id) {
  std::lock_guard lock(mutex_);
  exp_id_ = exp_id;
}

// Test and change share one lock: an error stored by SetTaskEnd beforehand is kept, while a later
// SetTaskEnd overwrites the timeout.
std::optional<TaskError> RunOutcome::MarkExitTimeout() {
  std::lock_guard lock(mutex_);
  if (error_.code != InstallError::kNone && error_.code != InstallError::kStopped) return std::nullopt;
  error_.code = InstallError::kExitTimeout;
  return error_;
}

void RunOutcome::Reset() {
  std::lock_guard lock(mutex_);
  error_ = TaskError();
  elapsed_ticks_ = 0;
  exp_id_.clear();
}

}  // namespace installer
