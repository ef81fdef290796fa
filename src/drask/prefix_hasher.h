// Hashing the temporary file while it is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "drask/drask.h"

namespace drask::detail {

class StopEvent;

// Hashes the temporary file's gap-free prefix on a thread of its own while the slices
// fill it, so the check at the end has only the last bytes left to read. Its methods may be
// called from any thread; `prefix` is called on the hash thread under the hasher's lock.
class PrefixHasher {
 public:
  // `prefix` tells how many bytes from the file's start are on disk without a gap.
  PrefixHasher(const std::string& path, HashType type, std::function<int64_t()> prefix);
  ~PrefixHasher();
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;
  // More bytes may be on disk.
  void Wake();
  // Bytes from `from` on were dropped and will be written again: anything hashed past
  // that point no longer counts, and the hash starts over.
  void Restart(int64_t from);
  // Hashes the rest of the file (nothing is written any more) and returns the digest as
  // HashFile does; absent on a read failure or a stop.
  std::optional<std::string> Finish(StopEvent* stop);
  // Bytes hashed so far.
  int64_t Hashed();
  // The file could not be read: nothing more will be hashed (Finish fails).
  bool Failed();
  // Microseconds the hash thread has spent waiting for bytes to be written.
  int64_t WaitedUs();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace drask::detail
