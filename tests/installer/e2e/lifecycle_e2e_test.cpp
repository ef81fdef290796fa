// How a run of the real installer ends in each launch environment: without any display, on a
// stop signal (silent and with a window), and how soon the next run may start after one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/named_mutex.h"
#include "support/installer_e2e.h"
#include "support/x_server.h"

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::ControlRect;
using testsupport::Geometry;
using testsupport::MissingLogLines;
using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

class LifecycleE2eTest : public testsupport::InstallerE2eTest {
 protected:
  // Waits (at most a minute) for the end of `installer`; a run still going then is a hang.
  static std::optional<int> EndOf(Child& installer) {
    if (!WaitUntil([&] { return installer.Ended(); })) return std::nullopt;
    return installer.Wait();
  }
  std::string Output() const { return ReadFile(services_.state() / "installer.out"); }
};

// No display at all, and the toolkit left to choose its driver: it would pick its offscreen
// one and wait unseen for a click.
Env NoDisplay() {
  return {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"SDL_VIDEODRIVER", std::nullopt}};
}

TEST_F(LifecycleE2eTest, AWindowRunWithoutAReachableDisplayEndsWith106) {
  StartServices();
  const fs::path installer = Stamp(WindowConfig());
  testsupport::TempDir runtime;
  struct Case {
    const char* name;
    Env env;
    const char* why;  // in the log line
  } cases[] = {
      {"nothing set", NoDisplay(), "DISPLAY is not set, WAYLAND_DISPLAY is not set"},
      {"DISPLAY names no server",
       {{"DISPLAY", ":987"}, {"WAYLAND_DISPLAY", std::nullopt}, {"SDL_VIDEODRIVER", std::nullopt}},
       "no X server at :987"},
      {"WAYLAND_DISPLAY names no socket",
       {{"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", "wayland-none"},
        {"XDG_RUNTIME_DIR", runtime.path().string()},
        {"SDL_VIDEODRIVER", std::nullopt}},
       "no Wayland compositor at wayland-none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child run = StartInstaller(installer, DefaultArgs(), c.env);
    EXPECT_EQ(EndOf(run), 106) << Diagnostics();
    const std::string log = Log();
    EXPECT_NE(log.find("install window cannot open: no display: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    EXPECT_NE(Output().find("--mode 2"), std::string::npos) << Output();
    // The run ended in order.
    EXPECT_NE(log.find("log end"), std::string::npos) << log;
  }
  EXPECT_FALSE(services_.Events("dt_error", {"106"}).empty());
}

// A run without a display while another installer of this prefix holds the instance lock: it
// ends rather than wait behind a notice box nobody can see.
TEST_F(LifecycleE2eTest, ASecondRunWithoutADisplayIsNotStuckBehindTheFirst) {
  StartServices();
  const fs::path installer = Stamp(WindowConfig());
  auto held = platform::NamedMutex::TryAcquire("Global\\TavrinsInstaller.exe");
  ASSERT_NE(held, nullptr);
  Child second = StartInstaller(installer, DefaultArgs(), NoDisplay());
  EXPECT_EQ(EndOf(second), 0) << Diagnostics();
  EXPECT_NE(Output().find("检测到有另一安装进程运行中。"), std::string::npos) << Output();
  // Once the lock is free, the next run is the one to tell why it has no window.
  held.reset();
  Child third = StartInstaller(installer, DefaultArgs(), NoDisplay());
  EXPECT_EQ(EndOf(third), 106) << Diagnostics();
}

// SIGTERM in the middle of a download stops the install as a Stop request does: the stop is
// reported, the log closed, the engine's index kept, and the next run resumes from it.
TEST_F(LifecycleE2eTest, SigtermStopsASilentDownloadAndTheNextRunResumes) {
  // Held at its middle until the engine has written its index (every ten seconds) and the
  // run is stopped.
  StartServices("medium", {"--hold", "Tavrins.7z"});
  const fs::path installer = Stamp(SilentConfig());
  Child first = StartInstaller(installer, DefaultArgs());
  const fs::path partial = prefix_.path() / "drive_c/TavrinsData/Component/Tavrins.7z.drask";
  const fs::path index = prefix_.path() / "drive_c/TavrinsData/Component/Tavrins.7z.efdindex";
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    return first.Ended() || (fs::exists(index) && fs::file_size(partial, ec) > 0 && !ec);
  })) << Diagnostics();
  ASSERT_FALSE(first.Ended()) << Diagnostics();
  first.Kill(SIGTERM);
  EXPECT_EQ(EndOf(first), 102) << Diagnostics();
  const std::string log = Log();
  EXPECT_EQ(MissingLogLines(log, {{"OnStopSignal", "signal 15: stopping the run"}}), "") << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  EXPECT_FALSE(services_.Events("dt_error", {"102"}).empty());
  ASSERT_TRUE(fs::exists(index)) << "the stop removed the engine's index";
  ASSERT_NO_FATAL_FAILURE(services_.Release());

  EXPECT_EQ(RunInstaller(installer), 0) << Diagnostics();
  EXPECT_NE(Log().find("download success Tavrins"), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists(partial));
}

// SIGTERM while the first component's setup program runs: that setup finishes, no further
// component is installed, the store is not started, and the run ends stopped (102) as in the
// download stage.
TEST_F(LifecycleE2eTest, SigtermInTheInstallStageEndsASilentRunStopped) {
  StartServices();
  const fs::path installer = Stamp(SilentConfig());
  testsupport::TempDir gates;
  const fs::path gate = gates.path() / "setup-gate";
  Child run = StartInstaller(installer, DefaultArgs(), {{"TAVRINS_DEMO_SETUP_GATE", gate.string()}});
  ASSERT_TRUE(WaitUntil([&] { return run.Ended() || fs::exists(gate.string() + ".waiting"); })) << Diagnostics();
  ASSERT_FALSE(run.Ended()) << Diagnostics();
  run.Kill(SIGTERM);
  ASSERT_TRUE(WaitForLog("signal 15: stopping the run", run)) << Diagnostics();
  // The stop has reached the task; now the setup it waits for may end.
  { std::ofstream(gate.string()) << "go\n"; }
  EXPECT_EQ(EndOf(run), 102) << Diagnostics();
  const std::string log = Log();
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  EXPECT_FALSE(services_.Events("dt_error", {"102"}).empty());
  // The setup that ran finished; the later components' never started.
  EXPECT_EQ(ReadFile(InstallPath() / ".setup-1.done"), "service=1\n");
  EXPECT_FALSE(fs::exists(InstallPath() / ".setup-2.done"));
  EXPECT_FALSE(fs::exists(InstallPath() / ".setup-3.done"));
  EXPECT_EQ(log.find("install success TavrinsBox"), std::string::npos) << log;
  EXPECT_EQ(log.find("set post registery success"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(StoreReceivedPath()));
}

class LifecycleWindowE2eTest : public LifecycleE2eTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(x_.Start()); }

  Child StartWindowRun(const fs::path& installer) {
    return StartInstaller(installer, DefaultArgs(), {{"DISPLAY", x_.display()}});
  }

  testsupport::XServer x_;
};

TEST_F(LifecycleWindowE2eTest, SigtermAtTheStartCardClosesTheWindowAndEndsTheRun) {
  if (IsSkipped()) return;
  StartServices();
  Child run = StartWindowRun(Stamp(WindowConfig()));
  ASSERT_FALSE(x_.FindWindow("tavrins_install", [&] { return run.Ended(); }).empty()) << Diagnostics();
  run.Kill(SIGTERM);
  EXPECT_EQ(EndOf(run), 0) << Diagnostics();
  EXPECT_TRUE(x_.Windows("tavrins_install").empty());
  const std::string log = Log();
  EXPECT_EQ(MissingLogLines(log, {{"OnStopSignal", "signal 15: stopping the run"}}), "") << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
}

// The run whose window was closed lets go of the instance lock first thing: the next run,
// started the moment the window is gone, gets its own window rather than the notice box.
TEST_F(LifecycleWindowE2eTest, TheNextRunRightAfterAWindowClosedGetsItsWindow) {
  if (IsSkipped()) return;
  StartServices();
  const fs::path installer = Stamp(WindowConfig());
  Child first = StartWindowRun(installer);
  const std::string id = x_.FindWindow("tavrins_install", [&] { return first.Ended(); });
  ASSERT_FALSE(id.empty()) << Diagnostics();
  x_.ClickAt(x_.WindowGeometry(id), ControlRect("tavrin_install_ui.xml", "close_btn"));
  const std::string box = x_.FindWindow("tavrins_install_messagebox", [&] { return first.Ended(); });
  ASSERT_FALSE(box.empty()) << Diagnostics();
  x_.ClickAt(x_.WindowGeometry(box), ControlRect("tavrin_install_messagebox.xml", "confirm_btn"));
  ASSERT_TRUE(WaitUntil([&] { return x_.Windows("tavrins_install").empty(); })) << Diagnostics();

  Child second = StartWindowRun(installer);
  EXPECT_FALSE(x_.FindWindow("tavrins_install", [&] { return second.Ended(); }).empty()) << Diagnostics();
  EXPECT_EQ(Output().find("检测到有另一安装进程运行中。"), std::string::npos) << Output();
  EXPECT_EQ(EndOf(first), 0) << Diagnostics();
  second.Kill(SIGTERM);
  EXPECT_EQ(EndOf(second), 0) << Diagnostics();
}

}  // namespace
