#include "logger/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include "base/log_writer.h"
#include "platform/errors.h"
#include "platform/prefix.h"

namespace logger {

namespace {

const std::string kRule(65, '=');

int ProcessId() {
  static const int pid = static_cast<int>(getpid());
  return pid;
}

// Removes a file standing where the log directory belongs, retrying while the
// removal reports a busy or non-empty tree.
void RemoveBlocker(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec) return;
    const uint32_t code = platform::WinErrorFromErrno(ec.value());
    if (code != platform::kErrorDirNotEmpty && code != platform::kErrorAccessDenied) return;
  }
}

std::string FormatLine(const CallSite& site, uint64_t thread_id, const std::string& message) {
  std::string_view function = site.function ? site.function : "";
  // __func__ inside a lambda is "operator()"; readers of the log know it as "operator ()".
  if (function == "operator()") function = "operator ()";
  return fmt::format("{}[{}.{}][{}]: {}", Logger::TimePrefix(), thread_id, ProcessId(), function, message);
}

}  // namespace

struct Logger::State {
  // Held while a line is stamped and queued, so the file's times never go backwards.
  mutable std::mutex mutex;
  std::filesystem::path path;
  base::QueuedLogWriter writer;
};

Logger::Logger() : state_(std::make_unique<State>()) {}

Logger& Logger::Instance() {
  // Never destroyed: code running during exit may still log (and is then dropped).
  static Logger* instance = [] {
    auto* l = new Logger();
    std::atexit([] { Logger::Instance().Stop(); });
    return l;
  }();
  return *instance;
}

Logger::~Logger() { Stop(); }

void Logger::Start(std::string_view log_name) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (enabled_.load() || s.writer.running()) return;
  const std::filesystem::path dir = platform::TempPath() / "Orvenic" / "Tavrins";
  std::error_code ec;
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec)) RemoveBlocker(dir);
  if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
  s.path = dir / (std::string(log_name) + ".log");
  if (!s.writer.Start(s.path)) return;  // the previous run's writer is still finishing
  enabled_.store(true);
  // The prefix ends in a blank and the banner adds its own: "[...]  log start".
  s.writer.Write(fmt::format("\n\n{}\n{} log start", kRule, TimePrefix()));
}

void Logger::Stop() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!enabled_.load() && !s.writer.running()) return;
    s.writer.Write(fmt::format("{} log end\n{}", TimePrefix(), kRule));
    enabled_.store(false);
  }
  s.writer.Stop();
}

void Logger::Write(const std::string& text) {
  if (!enabled_.load()) return;
  std::lock_guard lock(state_->mutex);
  if (enabled_.load()) state_->writer.Write(text);
}

void Logger::Append(const CallSite& site, uint64_t thread_id, const std::string& message) {
  std::lock_guard lock(state_->mutex);
  if (enabled_.load()) state_->writer.Write(FormatLine(site, thread_id, message));
}

std::filesystem::path Logger::path() const {
  std::lock_guard lock(state_->mutex);
  return state_->path;
}

std::string Logger::TimePrefix() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%m-%d %H:%M:%S", &tm);
  return fmt::format("[{}.{:03}] ", buf, ms);
}

}  // namespace logger
