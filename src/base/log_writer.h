// A log file appended by one background thread from a queue, so callers never wait for
// the disk. Lines are written in the order they were queued, each followed by '\n'.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace base {

class QueuedLogWriter {
 public:
  struct Options {
    // When the file grows past this many bytes it is emptied and written anew (0: never).
    uint64_t truncate_above = 0;
  };

  QueuedLogWriter();
  ~QueuedLogWriter();  // Stop()
  QueuedLogWriter(const QueuedLogWriter&) = delete;
  QueuedLogWriter& operator=(const QueuedLogWriter&) = delete;

  // Opens `file` for appending and starts the writer thread; false when already running.
  // A file that cannot be opened still runs the writer: its lines are dropped.
  bool Start(const std::filesystem::path& file, Options options);
  bool Start(const std::filesystem::path& file) { return Start(file, Options{}); }
  // Queues one line (without its '\n'); dropped while not running.
  void Write(std::string line);
  // Returns once every line queued before the call is in the file (or the writer stopped).
  void Flush();
  // Writes what is queued, ends the thread and closes the file. Start may follow again.
  void Stop();

  bool running() const;
  std::filesystem::path path() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base
