/*
 * Drives the one shared Logger through Start, TLOG and Stop against a real file below the test's
 * temp path, then compares the bytes it left. Tests read the log back only after Stop, so the
 * closing banner is part of what they check. Time prefixes vary, so helpers strip or mask them,
 * while blank lines, rules, ids and function names are compared exactly.
 */
#include "logger/logger.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/prefix.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using logger::Logger;

// Parentheses matter: braces would pick the character list and give a two-character string.
const std::string kRule(65, '=');

// Strips a "[MM-DD HH:MM:SS.mmm] " prefix; false when the line does not start with one.
bool StripTime(std::string& line) {
  // A '0' stands for any digit and every other character for itself, 21 in all. Only the shape
  // counts, so "[99-99 99:99:99.999] " passes too.
  const std::string shape = "[00-00 00:00:00.000] ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  line.erase(0, shape.size());
  return true;
}

// The line without its time prefix, or "<no time>" when it has none.
std::string Untimed(std::string line) { return StripTime(line) ? line : "<no time>" + line; }

class LoggerTest : public testsupport::PrefixTest {
 protected:
  // A failed ASSERT leaves the test body early with the logger still started. This body runs
  // before the base destructor, so the log is stopped before the base fixture is torn down.
  ~LoggerTest() override { Logger::Instance().Stop(); }
  fs::path LogDir() const { return platform::TempPath() / "Orvenic" / "Tavrins"; }
  std::string ReadLog() const { return testsupport::ReadFile(LogDir() / "tavrins_install.log"); }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    // A closing newline adds no extra element: "\n\nx\n" gives "", "" and "x".
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) lines.push_back(line);
    return lines;
  }
};

void Initialize() { TLOG("start {} of {}", 1, "two"); }

TEST_F(LoggerTest, OneRunWritesBannersAndFormattedLines) {
  Logger::Instance().Start("tavrins_install");
  EXPECT_EQ(Logger::Instance().path(), LogDir() / "tavrins_install.log");
  Initialize();
  [] { TLOG("inside lambda"); }();
  TLOG("braces {{}} and unicode \xE5\xAE\x89");
  Logger::Instance().Stop();

  const std::string ids = fmt::format("[{}.{}]", logger::CurrentThreadId(), getpid());
  const auto lines = Lines(ReadLog());
  // Four opening lines, three messages and two closing lines. ASSERT stops here on a mismatch,
  // since the indexing below could run past the end.
  ASSERT_EQ(lines.size(), 9u) << ReadLog();
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], kRule);
  EXPECT_EQ(Untimed(lines[3]), " log start");
  EXPECT_EQ(Untimed(lines[4]), ids + "[Initialize]: start 1 of two");
  EXPECT_EQ(Untimed(lines[5]), ids + "[operator ()]: inside lambda");
  EXPECT_EQ(Untimed(lines[6]), ids + "[TestBody]: braces {} and unicode \xE5\xAE\x89");
  EXPECT_EQ(Untimed(lines[7]), " log end");
  EXPECT_EQ(lines[8], kRule);
  EXPECT_EQ(ReadLog().back(), '\n');
}

// The whole file, every time prefix masked as "[T] ": the banners' blank lines, rules and the
// second blank before "log start" / "log end" are pinned byte for byte.
TEST_F(LoggerTest, BannersHaveTheirExactShape) {
  struct Case {
    const char* name;
    // One entry per Start/Stop pair, holding its number of messages: {1, 0} is a run with one
    // line, then an empty run.
    std::vector<int> lines_per_run;
    std::string text;
  };
  const std::string ids = fmt::format("[{}.{}][TestBody]: ", logger::CurrentThreadId(), getpid());
  const std::string start = "\n\n" + kRule + "\n[T]  log start\n";
  const std::string end = "[T]  log end\n" + kRule + "\n";
  const Case cases[] = {
      {"run_without_lines", {0}, start + end},
      {"run_with_one_line", {1}, start + "[T] " + ids + "line 0\n" + end},
      {"two_runs_append", {1, 0}, start + "[T] " + ids + "line 0\n" + end + start + end},
  };
  const std::regex time(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] )");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start appends, so the previous case's file has to go; on the first pass there is none and
    // remove just returns false.
    fs::remove(LogDir() / "tavrins_install.log");
    for (int lines : c.lines_per_run) {
      Logger::Instance().Start("tavrins_install");
      for (int i = 0; i < lines; ++i) TLOG("line {}", i);
      Logger::Instance().Stop();
    }
    EXPECT_EQ(std::regex_replace(ReadLog(), time, "[T] "), c.text);
  }
}

TEST_F(LoggerTest, RunsAppendWithTheirOwnBanners) {
  for (int run = 0; run < 2; ++run) {
    Logger::Instance().Start("tavrins_install");
    TLOG("run {}", run);
    Logger::Instance().Stop();
  }
  const auto lines = Lines(ReadLog());
  ASSERT_EQ(lines.size(), 14u) << ReadLog();
  // A run with one message takes 4 + 1 + 2 = 7 lines, so the second begins at index 7, where base
  // / 7 gives run number 1.
  for (size_t base : {0u, 7u}) {
    EXPECT_EQ(lines[base], "");
    EXPECT_EQ(lines[base + 1], "");
    EXPECT_EQ(lines[base + 2], kRule);
    EXPECT_EQ(Untimed(lines[base + 3]), " log start");
    EXPECT_NE(lines[base + 4].find("run " + std::to_string(base / 7)), std::string::npos);
    EXPECT_EQ(Untimed(lines[base + 5]), " log end");
    EXPECT_EQ(lines[base + 6], kRule);
  }
}

TEST_F(LoggerTest, LinesOutsideStartAndStopAreDropped) {
  TLOG("before start");
  Logger::Instance().Write("written before start");
  EXPECT_FALSE(Logger::Instance().enabled());
  Logger::Instance().Start("tavrins_install");
  EXPECT_TRUE(Logger::Instance().enabled());
  TLOG("while started");
  Logger::Instance().Stop();
  TLOG("after stop");
  Logger::Instance().Stop();  // a second Stop is harmless
  const std::string text = ReadLog();
  EXPECT_EQ(text.find("before start"), std::string::npos);
  EXPECT_EQ(text.find("after stop"), std::string::npos);
  EXPECT_NE(text.find("while started"), std::string::npos);
  // First and last match coincide, so the second Stop added no closing banner.
  EXPECT_EQ(text.find("log end"), text.rfind("log end"));
}

TEST_F(LoggerTest, WorkerThreadsShowTheirOwnIdsAndNoLineIsTorn) {
  Logger::Instance().Start("tavrins_install");
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  // Sized before the threads start: each worker writes only its own slot, and nothing reallocates
  // under the reference they share.
  std::vector<uint64_t> tids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &tids] {
      tids[t] = logger::CurrentThreadId();
      for (int i = 0; i < kLines; ++i) TLOG("worker {} line {}", t, i);
    });
  }
  // Joining first keeps Stop from cutting off late lines, and makes the ids in tids readable here.
  for (auto& th : threads) th.join();
  Logger::Instance().Stop();

  std::vector<int> next(kThreads, 0);
  for (std::string line : Lines(ReadLog())) {
    if (line.find("worker") == std::string::npos) continue;
    ASSERT_TRUE(StripTime(line)) << line;
    int t = -1;
    int i = -1;
    unsigned long long tid = 0;
    int line_pid = 0;
    char tail = 0;
    // Exactly four conversions: a fifth means %c found text after the line number, as when two
    // lines run together, and fewer means a broken line.
    ASSERT_EQ(std::sscanf(line.c_str(), "[%llu.%d][operator ()]: worker %d line %d%c", &tid, &line_pid, &t, &i, &tail),
              4)
        << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(tid, tids[t]);
    EXPECT_EQ(line_pid, getpid());
    EXPECT_EQ(i, next[t]) << "lines of one thread keep their order";
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
  EXPECT_NE(tids[0], logger::CurrentThreadId());
}

TEST_F(LoggerTest, AFileWhereTheDirectoryBelongsIsReplaced) {
  fs::create_directories(LogDir().parent_path());
  std::ofstream(LogDir()) << "in the way";
  ASSERT_TRUE(fs::is_regular_file(LogDir()));
  Logger::Instance().Start("tavrins_install");
  TLOG("after replacing the file");
  Logger::Instance().Stop();
  EXPECT_TRUE(fs::is_directory(LogDir()));
  EXPECT_NE(ReadLog().find("after replacing the file"), std::string::npos);
}

TEST_F(LoggerTest, UnwritableDirectoryIsSilent) {
  // The temp tree's parent is a file: the directory cannot be made, logging goes on.
  const fs::path temp = platform::TempPath();
  fs::remove_all(temp);
  std::ofstream(temp) << "blocker";
  Logger::Instance().Start("tavrins_install");
  TLOG("nowhere to go");
  Logger::Instance().Stop();
  // Unlike a file at the log directory's own path, one higher up is left in place.
  EXPECT_TRUE(fs::is_regular_file(temp));
  fs::remove(temp);
}

}  // namespace
