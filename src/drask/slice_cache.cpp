// A slice's cache: two buffers, one filling while the disk writer writes the other.
#include <cstring>

#include "drask/print.h"
#include "drask/slice.h"
#include "drask/slice_manager.h"

namespace drask::detail {

void Slice::WaitIdleLocked(std::unique_lock<std::mutex>& g) {
  idle_cv_.wait(g, [this] { return !pending_busy_; });
}

// Only while no background write runs: whatever was cached is dropped.
void Slice::FreeCache() {
  if (buffer_) manager_->GiveBuffer(std::move(buffer_), buffer_size_);
  if (pending_) manager_->GiveBuffer(std::move(pending_), buffer_size_);
  release_after_write_ = false;
  buffer_size_ = 0;
  buffer_used_ = 0;
  pending_used_ = 0;
  write_failed_ = false;
  received_ = capacity_.load();
}

bool Slice::Write(const char* data, int64_t length) {
  std::unique_lock<std::mutex> g(mu_);
  auto file = manager_->target_file();
  if (!file) return false;
  if (write_failed_) {
    write_failed_ = false;
    return false;
  }
  if (buffer_size_ > 0 && buffer_) {
    if (buffer_size_ - buffer_used_ >= length) {
      memcpy(buffer_.get() + buffer_used_, data, static_cast<size_t>(length));
      buffer_used_ += length;
      received_ += length;
      return true;
    }
    if (buffer_used_ > 0 && !HandOffLocked(g, *file)) return false;
    if (buffer_size_ >= length) {
      memcpy(buffer_.get(), data, static_cast<size_t>(length));
      buffer_used_ = length;
      received_ += length;
      return true;
    }
  }
  // Too large for the cache: straight to the file, after everything received before it.
  WaitIdleLocked(g);
  if (write_failed_) {
    write_failed_ = false;
    return false;
  }
  if (pending_used_ > 0 && !WriteBufferLocked(*file, pending_.get(), pending_used_)) return false;
  if (buffer_used_ > 0 && !WriteBufferLocked(*file, buffer_.get(), buffer_used_)) return false;
  int64_t written = file->WriteAt(begin_ + capacity_.load(), data, length);
  capacity_ += written;
  received_ += written;
  if (written > 0) manager_->NoteWritten();
  if (written < length) {
    Print(*manager_->options(), "Warning: only write a part of buffer to file: %lld/%lld.\n",
          static_cast<long long>(written), static_cast<long long>(length));
    return false;
  }
  return true;
}

// Swaps the full buffer for the empty one and queues it for the disk writer. Waits only
// while the previous buffer is still being written. The last hand-off of a transfer
// (`last`) needs no empty buffer back.
bool Slice::HandOffLocked(std::unique_lock<std::mutex>& g, TargetFile& file, bool last) {
  WaitIdleLocked(g);
  if (write_failed_) {
    write_failed_ = false;
    return false;
  }
  // The tail of a failed write goes first, so the bytes land in order.
  if (pending_used_ > 0 && !WriteBufferLocked(file, pending_.get(), pending_used_)) return false;
  if (last) {
    if (pending_) manager_->GiveBuffer(std::move(pending_), buffer_size_);
    pending_ = std::move(buffer_);
  } else {
    if (!pending_) pending_ = manager_->TakeBuffer(buffer_size_);
    // No memory for a second buffer: this one is written here and filled again.
    if (!pending_) return WriteBufferLocked(file, buffer_.get(), buffer_used_);
    std::swap(buffer_, pending_);
  }
  pending_used_ = buffer_used_;
  buffer_used_ = 0;
  pending_busy_ = true;
  manager_->PostWrite(this);
  return true;
}

void Slice::WritePending() {
  auto file = manager_->target_file();
  int64_t offset = 0;
  int64_t length = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    offset = begin_ + capacity_.load();
    length = pending_used_;
  }
  // The buffer is this thread's while pending_busy_ is set; nobody else moves capacity_.
  int64_t written = file && length > 0 ? file->WriteAt(offset, pending_.get(), length) : 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (written > 0 && written < length) {
      memmove(pending_.get(), pending_.get() + written, static_cast<size_t>(length - written));
    }
    capacity_ += written;
    pending_used_ = length - written;
    if (written < length) {
      Print(*manager_->options(), "Slice[%d] flush to disk failed: %lld/%lld.\n", index_,
            static_cast<long long>(written), static_cast<long long>(length));
      if (release_after_write_) {
        // The transfer is over: the bytes are lost, as after any failed final flush.
        pending_used_ = 0;
        received_ = capacity_.load();
      } else {
        write_failed_ = true;
      }
    }
    if (written > 0) manager_->NoteWritten();
    if (release_after_write_ && pending_used_ == 0) FreeCache();
    pending_busy_ = false;
    // Under the lock: once it is released a waiting ~Slice may free the slice, and with it
    // the condition variable.
    idle_cv_.notify_all();
  }
}

// Writes `buffer` at the slice's offset. On a short write the unwritten tail stays in
// the buffer: capacity counts only bytes on disk, and the next bytes of the range are never
// written where the lost ones belonged.
bool Slice::WriteBufferLocked(TargetFile& file, char* buffer, int64_t& length) {
  if (length < 1) return true;
  int64_t written = buffer ? file.WriteAt(begin_ + capacity_.load(), buffer, length) : 0;
  if (written > 0 && written < length) {
    memmove(buffer, buffer + written, static_cast<size_t>(length - written));
  }
  capacity_ += written;
  if (written > 0) manager_->NoteWritten();
  int64_t cached = length;
  length -= written;
  if (written < cached) {
    Print(*manager_->options(), "Slice[%d] flush to disk failed: %lld/%lld.\n", index_, static_cast<long long>(written),
          static_cast<long long>(cached));
    return false;
  }
  return true;
}

bool Slice::FlushCache() {
  std::unique_lock<std::mutex> g(mu_);
  WaitIdleLocked(g);
  if (write_failed_) {
    write_failed_ = false;
    return false;
  }
  if (pending_used_ + buffer_used_ < 1) return true;
  auto file = manager_->target_file();
  if (!file) {
    Print(*manager_->options(), "Slice[%d] flush to disk failed: 0/%lld.\n", index_,
          static_cast<long long>(pending_used_ + buffer_used_));
    return false;
  }
  if (!WriteBufferLocked(*file, pending_.get(), pending_used_)) return false;
  return WriteBufferLocked(*file, buffer_.get(), buffer_used_);
}

}  // namespace drask::detail
