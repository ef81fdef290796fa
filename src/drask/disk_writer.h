// The thread that writes filled slice caches to the temporary file.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace drask::detail {

class Slice;

// Writes filled slice caches to the temporary file on a thread of its own, so receiving
// goes on while the disk works. Jobs run in the order they are posted. Post from the
// download's worker; the destructor writes what is still queued, then joins the thread.
// A posted slice must outlive the writer's job for it.
class DiskWriter {
 public:
  DiskWriter();
  ~DiskWriter();
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;
  void Post(Slice* slice);

 private:
  void Run();

  std::mutex mu_;  // a leaf: released before a job runs
  std::condition_variable cv_;
  std::deque<Slice*> jobs_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace drask::detail
