#include "logger/logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>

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

}  // namespace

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
  std::lock_guard lock(mutex_);
  if (enabled_.load() || writer_.joinable()) return;
  const std::filesystem::path dir = platform::TempPath() / "Orvenic" / "Tavrins";
  std::error_code ec;
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec)) RemoveBlocker(dir);
  if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
  path_ = dir / (std::string(log_name) + ".log");
  out_.open(path_, std::ios::out | std::ios::app | std::ios::binary);
  queue_.clear();
  enabled_.store(true);
  writer_ = std::thread([this] { WriterLoop(); });
  QueueLocked("\n\n" + kRule + "\n" + TimePrefix() + "log start");
}

void Logger::Stop() {
  std::thread writer;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_.load() && !writer_.joinable()) return;
    if (out_.is_open()) QueueLocked(TimePrefix() + "log end\n" + kRule);
    enabled_.store(false);
    writer = std::move(writer_);
  }
  cv_.notify_all();
  if (writer.joinable()) writer.join();
  std::lock_guard lock(mutex_);
  queue_.clear();
  out_.close();
}

void Logger::Write(const std::string& text) {
  if (!enabled_.load()) return;
  std::lock_guard lock(mutex_);
  QueueLocked(text);
}

std::filesystem::path Logger::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::string Logger::TimePrefix() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%m-%d %H:%M:%S", &tm);
  return fmt::format("[{}.{:03}] ", buf, ms);
}

std::string Logger::FormatLine(const CallSite& site, uint64_t thread_id, const std::string& message) const {
  std::string_view function = site.function ? site.function : "";
  // __func__ inside a lambda is "operator()"; readers of the log know it as "operator ()".
  if (function == "operator()") function = "operator ()";
  return fmt::format("{}[{}.{}][{}]: {}", TimePrefix(), thread_id, ProcessId(), function, message);
}

void Logger::QueueLocked(std::string line) {
  if (!enabled_.load()) return;
  queue_.push_back(std::move(line));
  cv_.notify_one();
}

void Logger::WriterLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [this] { return !queue_.empty() || !enabled_.load(); });
    while (!queue_.empty()) {
      if (out_.is_open()) {
        out_ << queue_.front() << '\n';
        out_.flush();
      }
      queue_.pop_front();
    }
    if (!enabled_.load()) return;
  }
}

uint64_t CurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

}  // namespace logger
