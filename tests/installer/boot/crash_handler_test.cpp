// The crash handler of a real process: each fatal signal leaves one line in the installer
// log ("Crash!!!", the Windows exception code, the faulting address, the local time, the
// thread and process), and the process then dies of that same signal.
#include "installer/boot/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "support/installer_e2e.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::ReadFile;

// A zone far from UTC and not a whole hour off it: a handler that ignores the zone, or
// formats it wrongly, writes another hour or minute.
constexpr const char* kZone = "XST-5:30";

struct Crash {
  const char* name;
  int signal_number;
  unsigned long code;
  // The fault happens in our own function (the handler must log an address inside it);
  // otherwise it is raised inside the C library.
  bool in_function;
};

const Crash kCrashes[] = {
    {"segv", SIGSEGV, 3221225477UL, true},  // 0xC0000005, access violation
    {"fpe", SIGFPE, 3221225620UL, true},    // 0xC0000094, integer divide by zero
    {"ill", SIGILL, 3221225501UL, true},    // 0xC000001D, illegal instruction
    {"bus", SIGBUS, 2147483650UL, false},   // 0x80000002; the faulting read is far into a long function
    {"abort", SIGABRT, 1073741845UL, false},  // 0x40000015, fatal application exit
};

void PrintTo(const Crash& c, std::ostream* os) { *os << c.name; }

// Local time as the log writes it, "MM-DD HH:MM:SS", in the zone set in TZ.
std::string LocalStamp(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string Field(const std::string& out, const std::string& key) {
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
  return {};
}

class CrashHandlerTest : public testsupport::PrefixTest, public ::testing::WithParamInterface<std::tuple<Crash, bool>> {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    old_tz_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", kZone, 1);
    tzset();
  }
  void TearDown() override {
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  testsupport::TempDir out_;
  std::optional<std::string> old_tz_;
};

TEST_P(CrashHandlerTest, LogsOneLineThenDiesOfTheSameSignal) {
  const auto& [crash, on_thread] = GetParam();
  const fs::path output = out_.path() / "child.out";
  std::vector<std::string> argv = {CRASH_CHILD_PATH, crash.name};
  if (on_thread) argv.push_back("thread");
  const time_t before = time(nullptr);
  Child child = Child::Start(argv, {{"TZ", kZone}}, output);
  const int code = child.Wait();
  const time_t after = time(nullptr);
  const std::string out = ReadFile(output);

  // The handler hands the signal on: the process ends of it, not by a return or exit.
  EXPECT_EQ(code, 128 + crash.signal_number) << out;

  const std::string log = ReadFile(Field(out, "log"));
  ASSERT_FALSE(Field(out, "log").empty()) << out;
  const std::regex line(
      R"(\[(\d\d-\d\d \d\d:\d\d:\d\d)\.(\d\d\d)\] \[(\d+)\.(\d+)\]\[ExceptionHandler\]: Crash!!!, exception code: (\d+), exception address: 0x([0-9a-f]+)\n)");
  std::vector<std::smatch> found;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    found.push_back(*it);
  ASSERT_EQ(found.size(), 1u) << "the log:\n" << log;
  const auto& m = found[0];

  EXPECT_EQ(std::stoul(m[5].str()), crash.code);
  EXPECT_EQ(std::stoul(m[5].str()), installer::crash_handler::ExceptionCodeOf(crash.signal_number));
  // Local time of the zone in force, between the start and the end of the child.
  const std::string stamp = m[1].str();
  EXPECT_GE(stamp, LocalStamp(before)) << log;
  EXPECT_LE(stamp, LocalStamp(after)) << log;
  // The process, and the thread that crashed (the main thread's id is the process's).
  const std::string pid = Field(out, "pid");
  EXPECT_EQ(m[4].str(), pid);
  if (on_thread) {
    EXPECT_NE(m[3].str(), pid);
  } else {
    EXPECT_EQ(m[3].str(), pid);
  }
  const unsigned long long address = std::stoull(m[6].str(), nullptr, 16);
  EXPECT_NE(address, 0u);
  if (crash.in_function) {
    const unsigned long long fn = std::stoull(Field(out, "fn"), nullptr, 16);
    EXPECT_GE(address, fn) << std::hex << "function at 0x" << fn;
    EXPECT_LT(address, fn + 256) << std::hex << "function at 0x" << fn;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashHandlerTest,
                         ::testing::Combine(::testing::ValuesIn(kCrashes), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_OnAThread" : "_OnTheMainThread");
                         });

// Signals that stand for no Windows exception get a code of their own in the customer range.
TEST(ExceptionCode, OtherSignalsAreMarkedAsSuch) {
  EXPECT_EQ(installer::crash_handler::ExceptionCodeOf(SIGTERM), 0xE0000000UL | SIGTERM);
}

}  // namespace
