// Shared helpers of the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "drask/drask.h"

namespace drasktest {

// Four bytes of each draw, copied a word at a time: a draw and an iterator step per byte
// took seconds for the larger files in a sanitizer build.
inline std::string RandomBytes(size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t at = 0; at < n; at += 4) {
    const uint32_t word = static_cast<uint32_t>(gen());
    std::memcpy(s.data() + at, &word, std::min<size_t>(4, n - at));
  }
  return s;
}

// In one read: a byte at a time takes seconds for files of megabytes in a sanitizer build.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string s;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  s.resize(static_cast<size_t>(size));
  in.seekg(0);
  in.read(s.data(), size);
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Collects the engine's messages.
class Messages {
 public:
  drask::VerboseFunctor Functor() {
    return [this](const std::string& s) {
      std::lock_guard<std::mutex> g(mu_);
      text_ += s;
    };
  }
  std::string text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    text_.clear();
  }
  bool Has(const std::string& s) { return text().find(s) != std::string::npos; }

 private:
  std::mutex mu_;
  std::string text_;
};

// Lets a test act once a download has received some bytes, however slow the build runs.
class ProgressSeen {
 public:
  drask::ProgressFunctor Functor() {
    return [this](int64_t, int64_t completed) {
      std::lock_guard<std::mutex> g(mu_);
      completed_ = completed;
      cv_.notify_all();
    };
  }
  // False when no progress came within a minute (the download is stuck).
  bool WaitForBytes(int64_t at_least) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::minutes(1), [&] { return completed_ >= at_least; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t completed_ = 0;
};

}  // namespace drasktest
