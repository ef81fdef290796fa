// The install task's decisions that need no server: the stall watch, the engine's thread
// count, the setup command line, waiting for files and clearing component folders.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/task/install.h"
#include "platform/process.h"
#include "support/temp_prefix.h"

using namespace installer;

namespace installer {
// Readable failure messages.
void PrintTo(const TaskError& e, std::ostream* os) {
  *os << "TaskError{" << ToInt(e.code) << ", {" << e.detail[0] << ", " << e.detail[1] << ", " << e.detail[2] << ", "
      << e.detail[3] << "}, \"" << e.message << "\", \"" << e.message_1 << "\", \"" << e.message_2 << "\"}";
}
}  // namespace installer

namespace fs = std::filesystem;

namespace {

// The waits of a run of the real program may only be shortened from its environment: a
// factor from 0 to 1, anything else leaves the defaults.
TEST(TaskTuningTest, WaitScaleOnlyShortensThePauses) {
  using std::chrono::milliseconds;
  const TaskTuning defaults;
  struct Case {
    const char* name;
    std::optional<std::string> value;
    milliseconds retry_pause;
    milliseconds stall_resume_pause;
    bool landed_round_set;
    milliseconds index_interval;  // never below 100 ms
  } cases[] = {
      {"unset", std::nullopt, defaults.retry_pause, defaults.stall_resume_pause, false, defaults.engine_index_interval},
      {"empty", "", defaults.retry_pause, defaults.stall_resume_pause, false, defaults.engine_index_interval},
      {"a hundredth", "0.01", milliseconds(20), milliseconds(10), true, milliseconds(100)},
      {"half", "0.5", milliseconds(1000), milliseconds(500), true, milliseconds(5000)},
      {"zero", "0", milliseconds(0), milliseconds(0), true, milliseconds(100)},
      {"one", "1", defaults.retry_pause, defaults.stall_resume_pause, true, defaults.engine_index_interval},
      {"longer", "2", defaults.retry_pause, defaults.stall_resume_pause, false, defaults.engine_index_interval},
      {"negative", "-0.5", defaults.retry_pause, defaults.stall_resume_pause, false, defaults.engine_index_interval},
      {"not a number", "fast", defaults.retry_pause, defaults.stall_resume_pause, false,
       defaults.engine_index_interval},
      {"trailing text", "0.5s", defaults.retry_pause, defaults.stall_resume_pause, false,
       defaults.engine_index_interval},
      {"not a number at all", "nan", defaults.retry_pause, defaults.stall_resume_pause, false,
       defaults.engine_index_interval},
  };
  const char* own = std::getenv(kWaitScaleVariable);
  const std::optional<std::string> saved = own ? std::optional<std::string>(own) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      setenv(kWaitScaleVariable, c.value->c_str(), 1);
    } else {
      unsetenv(kWaitScaleVariable);
    }
    const TaskTuning t = TaskTuningFromEnvironment();
    EXPECT_EQ(t.retry_pause, c.retry_pause);
    EXPECT_EQ(t.stall_resume_pause, c.stall_resume_pause);
    EXPECT_EQ(static_cast<bool>(t.landed_round), c.landed_round_set);
    EXPECT_EQ(t.engine_index_interval, c.index_interval);
    // The stall watch's counts are steps, not waits: never changed.
    EXPECT_EQ(t.stall_reports, defaults.stall_reports);
    EXPECT_EQ(t.stall_resumes, defaults.stall_resumes);
    EXPECT_FALSE(t.observed_speed);
  }
  if (saved) {
    setenv(kWaitScaleVariable, saved->c_str(), 1);
  } else {
    unsetenv(kWaitScaleVariable);
  }
  EXPECT_EQ(ScaledTaskTuning(7.0).retry_pause, defaults.retry_pause);
  EXPECT_EQ(ScaledTaskTuning(-1.0).retry_pause, milliseconds(0));
}

class InstallLogicTest : public testsupport::PrefixTest {};

TEST_F(InstallLogicTest, StallWatchCountsSecondZerosAddsBonusPausesAndRestarts) {
  using Action = StallWatch::Action;
  StallWatch watch;
  // A running transfer resets the count.
  EXPECT_EQ(watch.OnSpeed(1000), Action::kNone);
  // The first zero after a non-zero report does not count.
  EXPECT_EQ(watch.OnSpeed(0), Action::kNone);
  // Then every zero counts; every fifth adds one to the bonus.
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(watch.OnSpeed(0), Action::kNone);
  EXPECT_DOUBLE_EQ(watch.bonus(), 2.0);
  // Each 31st counted zero: pause and resume, counting starts again (3 times), and the
  // fourth long stall asks for a restart.
  std::vector<int> pauses;
  int restarts = 0;
  int reports = 10;
  while (restarts == 0 && reports < 200) {
    const Action action = watch.OnSpeed(0);
    ++reports;
    if (action == Action::kPauseResume) pauses.push_back(reports);
    restarts += action == Action::kRestart ? 1 : 0;
  }
  EXPECT_EQ(pauses, (std::vector<int>{31, 62, 93}));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(reports, 31 * 4);
  // A restart starts the watch over: a moving transfer, then a long stall pauses again.
  EXPECT_EQ(watch.OnSpeed(500), Action::kNone);
  EXPECT_EQ(watch.OnSpeed(0), Action::kNone);
  for (int i = 1; i <= 30; ++i) EXPECT_EQ(watch.OnSpeed(0), Action::kNone);
  EXPECT_EQ(watch.OnSpeed(0), Action::kPauseResume);
}

// One transfer's watch is its own: another transfer starts from nothing.
TEST_F(InstallLogicTest, EachTransferHasItsOwnStallWatchAndThrottle) {
  Transfer first;
  first.stall_watch().OnSpeed(0);
  for (int i = 0; i < 30; ++i) first.stall_watch().OnSpeed(0);
  EXPECT_GT(first.stall_watch().bonus(), 0);
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(first.throttle().Pass(t0));  // the first call only starts the clock
  EXPECT_FALSE(first.throttle().Pass(t0 + std::chrono::milliseconds(499)));
  EXPECT_TRUE(first.throttle().Pass(t0 + std::chrono::milliseconds(500)));
  EXPECT_FALSE(first.throttle().Pass(t0 + std::chrono::milliseconds(900)));

  Transfer second;
  EXPECT_DOUBLE_EQ(second.stall_watch().bonus(), 0);
  EXPECT_FALSE(second.throttle().Pass(t0 + std::chrono::seconds(10)));
}

// The engine's threads only hand facts over; a late report of an earlier attempt is dropped.
TEST_F(InstallLogicTest, TransferHandsOverTheLatestProgressEverySpeedAndTheResult) {
  Transfer transfer;
  transfer.BeginAttempt(1);
  transfer.OnProgress(1, 100, 10);
  transfer.OnSpeed(1, 7);
  transfer.OnProgress(1, 100, 20);
  transfer.OnSpeed(1, 0);
  Transfer::Facts facts = transfer.Take();
  EXPECT_EQ(facts.progress, std::make_pair(int64_t{100}, int64_t{20}));
  EXPECT_EQ(facts.speeds, (std::vector<int64_t>{7, 0}));
  EXPECT_FALSE(facts.result);

  transfer.BeginAttempt(2);
  transfer.OnSpeed(1, 99);  // the first attempt's, late
  std::thread engine([&] { transfer.OnResult(2, drask::SUCCESSED); });
  facts = transfer.Take();  // waits for the result
  engine.join();
  EXPECT_TRUE(facts.speeds.empty());
  EXPECT_EQ(facts.result, drask::SUCCESSED);
}

TEST_F(InstallLogicTest, EngineThreadCountFollowsTheMachine) {
  struct Case {
    int64_t hardware;
    int32_t current;
    int32_t expected;
  } cases[] = {{0, 1, 1}, {-3, 1, 1}, {1, 1, 1}, {8, 1, 8}, {100, 1, 100}, {101, 1, 1}, {500, 4, 4}};
  for (const auto& c : cases) EXPECT_EQ(Install::EngineThreadNum(c.hardware, c.current), c.expected) << c.hardware;
}

TEST_F(InstallLogicTest, SetupOptionsReachTheSetupProgramIntact) {
  EXPECT_EQ(
      InstallImpl::SetupCommandLine(0),
      "--install \"1\" --no-create-desktop-link \"1\" --no-create-service \"\" --no-create-start-menu-link \"1\" ");
  EXPECT_EQ(InstallImpl::SetupCommandLine(1),
            "--install \"1\" --no-create-desktop-link \"1\" --no-create-start-menu-link \"1\" ");
  // What a setup program receives as its arguments.
  EXPECT_EQ(platform::CommandLineToArgv(InstallImpl::SetupCommandLine(0)),
            (std::vector<std::string>{"--install", "1", "--no-create-desktop-link", "1", "--no-create-service", "",
                                      "--no-create-start-menu-link", "1"}));
}

TEST_F(InstallLogicTest, FileLandingWaitsThenNamesTheFirstMissingFile) {
  testsupport::TempDir dir;
  fs::path present = dir.path() / "TavrinsLauncher.exe";
  std::ofstream(present) << "x";
  fs::path late = dir.path() / "Uninstall.exe";
  // The file lands during the second round.
  int rounds = 0;
  auto round = [&] {
    if (++rounds == 2) std::ofstream(late) << "x";
  };
  EXPECT_EQ(InstallImpl::WaitForFileLanded({present, late}, round), std::nullopt);
  EXPECT_EQ(rounds, 2);

  rounds = 0;
  EXPECT_EQ(InstallImpl::WaitForFileLanded({present, dir.path() / "resources/icon/apk.ico", dir.path() / "b"}, round),
            TaskError(InstallError::kFileMissing, {}, "apk.ico"));
  EXPECT_EQ(rounds, 5);
}

// An extraction that fails and then succeeds on a retry leaves no error behind (the install
// goes on and exits 0); three failures are error 5 with the library's code.
TEST_F(InstallLogicTest, ExtractionRetriesAndReportsOnlyALastingFailure) {
  const struct {
    const char* failures;
    std::optional<TaskError> expected;
  } cases[] = {
      {"1", std::nullopt},
      {"2", std::nullopt},
      {"3", TaskError(InstallError::kExtract, {-4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    testsupport::TempPrefix prefix;  // a fresh library copy, loaded anew with its own count
    setenv("FLAKY_7ZA_FAILS", c.failures, 1);
    RunOutcome::Instance().Reset();
    Install task{std::weak_ptr<IInstallNotify>()};
    fs::create_directories(InstallResourcesDir());
    fs::copy_file(FLAKY_7ZA_PATH, InstallResourcesDir() / "7za.dll", fs::copy_options::overwrite_existing);
    Component component;
    component.name = "store";
    fs::path directory = prefix.path() / "Component" / component.name;

    EXPECT_EQ(task.UnzipComponent(component, directory), c.expected);
    EXPECT_EQ(fs::exists(directory / "extracted"), !c.expected.has_value());
    EXPECT_EQ(task.error(), TaskError());  // stored once, where the stage ends
    EXPECT_EQ(RunOutcome::Instance().error(), TaskError());
  }
  unsetenv("FLAKY_7ZA_FAILS");
}

TEST_F(InstallLogicTest, RemovingAComponentFolderTakesEverythingAndToleratesAbsence) {
  testsupport::TempDir dir;
  fs::path tree = dir.path() / "Component/store";
  fs::create_directories(tree / "a/b/c");
  std::ofstream(tree / "a/b/c/stale.txt") << "old";
  // A link out of the tree, to a folder of ours with a file in it.
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "mine";
  fs::create_directory_symlink(outside, tree / "link-out");
  RemoveDirectoryTree(tree);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));  // the link was removed, not followed
  RemoveDirectoryTree(tree);                      // already gone
}

}  // namespace
