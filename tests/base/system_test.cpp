/*
 * Checks the clock, file and thread id helpers against what the system itself reports: the
 * standard clocks, files written beforehand and the /proc tree. The tests share no state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "base/thread_id.h"
#include "support/temp_prefix.h"

namespace {

TEST(ClockTest, ReadingsAgreeWithTheStandardClocks) {
  using namespace std::chrono;
  // Standard readings taken before and after enclose the helpers' readings, so no tolerance is
  // needed. The wall clock bounds hold as long as the clock is not set back in between.
  const auto wall_before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto steady_before = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  const int64_t wall_ms = base::WallMs();
  const uint32_t wall_s = base::WallSeconds();
  const int64_t steady_ms = base::SteadyMs();
  const int64_t ticks = base::SteadyTicks100ns();
  const auto wall_after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto steady_after = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();

  EXPECT_GE(wall_ms, wall_before);
  EXPECT_LE(wall_ms, wall_after);
  // The bounds are cut to whole seconds like the reading itself: 1999 ms gives 1.
  EXPECT_GE(int64_t{wall_s}, wall_before / 1000);
  EXPECT_LE(int64_t{wall_s}, wall_after / 1000);
  EXPECT_GE(steady_ms, steady_before);
  EXPECT_LE(steady_ms, steady_after);
  // 10'000 ticks per millisecond, read after steady_ms.
  EXPECT_GE(ticks / 10'000, steady_ms);
  EXPECT_LE(ticks / 10'000, steady_after);
}

TEST(FileTest, ReadWholeFileCases) {
  testsupport::TempDir dir;
  // The explicit length keeps the NUL and what follows; without it the string would end after "a".
  const std::string binary("a\0b\r\n\xff", 6);
  std::ofstream(dir.path() / "bin", std::ios::binary) << binary;
  // Opening the stream is enough to create an empty file.
  std::ofstream(dir.path() / "empty", std::ios::binary);
  std::string big(200'000, 'x');
  // Scattered bytes that differ from 'x' reveal a buffer that is repeated or put in the wrong
  // place. The cast keeps the low byte, so 997 becomes 0xE5.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i);
  std::ofstream(dir.path() / "big", std::ios::binary) << big;

  struct Case {
    std::filesystem::path file;
    std::optional<std::string> content;
  } cases[] = {
      {dir.path() / "bin", binary},
      {dir.path() / "empty", std::string()},
      {dir.path() / "big", big},  // more than one read buffer
      {dir.path() / "missing", std::nullopt},
      {dir.path(), std::nullopt},  // a directory
  };
  for (const auto& c : cases) EXPECT_EQ(base::ReadWholeFile(c.file), c.content) << c.file;
}

TEST(FileTest, ReadsFilesOfUnknownSize) {
  // Files in /proc report a size of 0, so the reader must go on to the end of the file and not
  // rely on the size.
  auto status = base::ReadWholeFile("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(ThreadIdTest, IsTheKernelThreadId) {
  // On Linux the main thread's id equals the process id.
  EXPECT_EQ(base::CurrentThreadId(), static_cast<uint64_t>(getpid()));  // the main thread
  uint64_t other = 0;
  // join makes the other thread's write to other visible before it is read below.
  std::thread([&] { other = base::CurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, base::CurrentThreadId());
  EXPECT_TRUE(std::filesystem::exists("/proc/self/task/" + std::to_string(base::CurrentThreadId())));
}

}  // namespace
