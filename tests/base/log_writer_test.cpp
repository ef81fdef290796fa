/*
 * Checks the log writer by reading back the file it leaves. Lines are accepted only between Start
 * and Stop, and Flush or Stop must come before a read, because writes are queued. The tests cover
 * restarts, several writing threads, the size limit and a file that cannot be opened.
 */
#include "base/log_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file.h"
#include "support/temp_prefix.h"

namespace {

// The marker tells an unreadable file from an empty one.
std::string Content(const std::filesystem::path& p) { return base::ReadWholeFile(p).value_or("<missing>"); }

TEST(QueuedLogWriterTest, AppendsLinesInOrderAcrossRuns) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "a.log";
  std::ofstream(file, std::ios::binary) << "old\n";
  base::QueuedLogWriter w;
  w.Write("before start");  // dropped
  ASSERT_TRUE(w.Start(file));
  EXPECT_FALSE(w.Start(file));
  EXPECT_TRUE(w.running());
  EXPECT_EQ(w.path(), file);
  w.Write("one");
  w.Write("two\nlines");
  w.Flush();
  EXPECT_EQ(Content(file), "old\none\ntwo\nlines\n");
  w.Write("three");
  // No Flush comes first: Stop itself must write out the queued "three".
  w.Stop();
  EXPECT_FALSE(w.running());
  w.Write("after stop");  // dropped
  w.Flush();
  EXPECT_EQ(Content(file), "old\none\ntwo\nlines\nthree\n");
  ASSERT_TRUE(w.Start(file));
  w.Write("again");
  w.Stop();
  EXPECT_EQ(Content(file), "old\none\ntwo\nlines\nthree\nagain\n");
}

TEST(QueuedLogWriterTest, EveryThreadsLinesArriveWholeAndInTheirOrder) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "b.log";
  base::QueuedLogWriter w;
  ASSERT_TRUE(w.Start(file));
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) w.Write(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  w.Flush();
  std::istringstream in(Content(file));
  // Holds the number expected next from each thread. Lines of different threads may mix, but those
  // of one thread must count 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    int t = std::stoi(line.substr(0, colon));
    EXPECT_EQ(std::stoi(line.substr(colon + 1)), next[t]++) << line;
    ++count;
  }
  // Finds lines lost at a thread's end, which the order check cannot notice: 4 * 500 = 2000.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(QueuedLogWriterTest, FileIsEmptiedPastTheLimit) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "c.log";
  base::QueuedLogWriter w;
  ASSERT_TRUE(w.Start(file, {.truncate_above = 10}));
  w.Write("0123456789");  // 11 bytes with its '\n': over the limit
  w.Flush();
  EXPECT_EQ(Content(file), "");
  // 4 bytes with its line break, under the limit of 10, so the line stays.
  w.Write("abc");
  w.Flush();
  EXPECT_EQ(Content(file), "abc\n");
  w.Stop();
}

TEST(QueuedLogWriterTest, UnopenableFileDropsLinesWithoutBlocking) {
  testsupport::TempDir dir;
  base::QueuedLogWriter w;
  // Start still returns true although the parent folders do not exist; the failure shows only in
  // the lines being dropped.
  ASSERT_TRUE(w.Start(dir.path() / "no" / "such" / "dir.log"));
  w.Write("lost");
  w.Flush();
  w.Stop();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
}

}  // namespace
