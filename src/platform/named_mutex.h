// Named mutex ("Global\...", "TSkeldaClient_..."): flock on <prefix>/locks/<name>.
// Held until released or the process ends; the kernel releases it on exit or crash.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class NamedMutex {
 public:
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the mutex without waiting; nullptr when another holder has it
  // (GetLastError() == kErrorAlreadyExists) or it cannot be created.
  static std::unique_ptr<NamedMutex> TryAcquire(std::string_view name);
  // Waits for the mutex.
  static std::unique_ptr<NamedMutex> Acquire(std::string_view name);
  // True when some process holds the mutex right now.
  static bool IsHeld(std::string_view name);

  const std::string& name() const { return name_; }

 private:
  NamedMutex(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  int fd_ = -1;
};

}  // namespace platform
