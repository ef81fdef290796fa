// The installer's log: one file under <temp>/Orvenic/Tavrins, appended by every run,
// written by a background thread so callers never wait for the disk.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/thread_id.h"

namespace logger {

struct CallSite {
  int line = 0;
  int column = 0;
  const char* file = "";
  const char* function = "";
};

class Logger {
 public:
  static Logger& Instance();

  void Start(std::string_view log_name);
  void Stop();

  template <typename... Args>
  void Log(const CallSite& site, uint64_t thread_id, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled_.load()) return;
    Append(site, thread_id, fmt::format(format, std::forward<Args>(args)...));
  }

  // Queues an already formatted text as one line (the banners).
  void Write(const std::string& text);

  bool enabled() const { return enabled_.load(); }
  std::filesystem::path path() const;

  // "[07-27 16:03:32.045] " for the current local time.
  static std::string TimePrefix();

 private:
  struct State;

  Logger();
  ~Logger();
  void Append(const CallSite& site, uint64_t thread_id, const std::string& message);

  std::atomic<bool> enabled_{false};
  std::unique_ptr<State> state_;
};

using base::CurrentThreadId;

}  // namespace logger

// Logs one line with the enclosing function's name: TLOG("value {}", x);
#define TLOG(...)                                                                        \
  ::logger::Logger::Instance().Log(::logger::CallSite{__LINE__, 0, __FILE__, __func__}, \
                                   ::logger::CurrentThreadId(), __VA_ARGS__)
