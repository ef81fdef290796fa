/*
 * Runs one thread that takes slices off a queue and has each write its pending data. The lock is
 * dropped during the write, so Post does not wait for the disk.
 */
#include "drask/disk_writer.h"

#include "drask/slice.h"

namespace drask::detail {

DiskWriter::DiskWriter() : thread_([this] { Run(); }) {}

DiskWriter::~DiskWriter() {
  {
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void DiskWriter::Post(Slice* slice) {
  {
    std::lock_guard<std::mutex> g(mu_);
    jobs_.push_back(slice);
  }
  cv_.notify_one();
}

void DiskWriter::Run() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    cv_.wait(g, [this] { return done_ || !jobs_.empty(); });
    // Testing the queue and not done_ lets jobs still waiting at destruction be written before the
    // thread ends.
    if (jobs_.empty()) return;
    Slice* slice = jobs_.front();
    jobs_.pop_front();
    g.unlock();
    slice->WritePending();
    g.lock();
  }
}

}  // namespace drask::detail
