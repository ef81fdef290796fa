// The install task's decisions that need no server: the stall watch, the engine's thread
// count, the setup command line, waiting for files and clearing component folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <thread>

#include "installer/config/global_config.h"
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

class InstallLogicTest : public testsupport::PrefixTest {
 protected:
  void SetUp() override { Install::ResetStallWatch(); }
};

TEST_F(InstallLogicTest, StallWatchCountsSecondZerosAddsBonusPausesAndRestarts) {
  Install task{std::weak_ptr<IInstallNotify>()};
  std::atomic<double> bonus{0};
  // A running transfer resets the count.
  EXPECT_FALSE(task.SpeedBasedRetryStrategy(1000, bonus));
  // The first zero after a non-zero report does not count.
  EXPECT_FALSE(task.SpeedBasedRetryStrategy(0, bonus));
  // Then every zero counts; every fifth adds one to the bonus.
  for (int i = 1; i <= 10; ++i) EXPECT_FALSE(task.SpeedBasedRetryStrategy(0, bonus));
  EXPECT_DOUBLE_EQ(bonus.load(), 2.0);
  // Up to the 31st counted zero: pause and resume, counting starts again (3 times), and the
  // fourth long stall asks for a restart.
  int restarts = 0;
  int reports = 10;
  while (restarts == 0 && reports < 200) {
    restarts += task.SpeedBasedRetryStrategy(0, bonus) ? 1 : 0;
    ++reports;
  }
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(reports, 31 * 4);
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
  std::thread writer([late] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::ofstream(late) << "x";
  });
  EXPECT_EQ(InstallImpl::WaitForFileLanded({present, late}), std::nullopt);
  writer.join();

  EXPECT_EQ(InstallImpl::WaitForFileLanded({present, dir.path() / "resources/icon/apk.ico"}),
            TaskError(InstallError::kFileMissing, {}, "apk.ico"));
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
    GlobalConfig::Mutable().error = TaskError();
    Install task{std::weak_ptr<IInstallNotify>()};
    fs::create_directories(InstallResourcesDir());
    fs::copy_file(FLAKY_7ZA_PATH, InstallResourcesDir() / "7za.dll", fs::copy_options::overwrite_existing);
    Component component;
    component.name = "store";
    fs::path directory = prefix.path() / "Component" / component.name;

    EXPECT_EQ(task.UnzipComponent(component, directory), c.expected);
    EXPECT_EQ(fs::exists(directory / "extracted"), !c.expected.has_value());
    EXPECT_EQ(GlobalConfig::Instance().error, TaskError());  // stored once, where the stage ends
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
  RemoveDirectoryTree(tree);                                       // already gone
}

}  // namespace
