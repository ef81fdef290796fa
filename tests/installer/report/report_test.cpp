// The installer's events as the report server receives them: one whole reporting set-up
// per test process, real client, real server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/jobs.h"
#include "env_detect/env_info.h"
#include "env_detect/graphic_info.h"
#include "env_detect/system_probe.h"
#include "helpers.h"
#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/report/report.h"
#include "platform/registry.h"
#include "report_server.h"
#include "settings/settings_store.h"
#include "skelda/device_id.h"
#include "skelda/skelda_client.h"
#include "support/temp_prefix.h"
#include "test_keys.h"

using namespace installer;

// Reporting starts the graphics probe; Mesa's EGL and software drivers keep one-time
// allocations of their own for the life of the process. (No slow unwinder on malloc: it made
// every allocation of the test several times dearer, and the driver's frames are found without.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libEGL_mesa.so\nleak:swrast_dri.so\n"; }

using nlohmann::json;
using platform::reg::Hive;

namespace {

class ReportTest : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    skeldatest::Keys();
    server_ = services::StartReportServer(
        {state_.path(), "127.0.0.1", 0, false, skeldatest::Keys().private_pem, skeldatest::Keys().public_pem});
    ASSERT_TRUE(server_);
    for (const auto& line : server_->EnvLines()) {
      auto eq = line.find('=');
      ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    settings::SettingsStore::Instance().Init("Tavrins");
  }
  void TearDown() override {
    // Reporting started the slow system probes: they end before the prefix they write to
    // goes, and before the exit (which would tear the graphics detector down under them).
    env_detect::StopBackgroundJobs(std::chrono::seconds(60));
    skelda::SkeldaClient::UninitSDK();
    ::shm_unlink(KVMacID::SharedBlockName().c_str());
  }
  // Every event received so far, once `count` have arrived.
  std::vector<json> Events(size_t count) {
    for (int i = 0; i < 600 && server_->events_stored() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<json> v;
    std::ifstream in(server_->events_path());
    std::string line;
    while (std::getline(in, line)) v.push_back(json::parse(line));
    return v;
  }
  static std::vector<json> Only(const std::vector<json>& all, const std::string& code) {
    std::vector<json> v;
    for (const auto& e : all)
      if (e["event_code"] == code) v.push_back(e);
    return v;
  }

  testsupport::TempDir state_;
  std::unique_ptr<services::ReportServer> server_;
};

}  // namespace

TEST_F(ReportTest, CardEventsCarryTheirTableAndContext) {
  platform::reg::SetString(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", "ExperimentId", "exp-42");
  GlobalConfig& g = GlobalConfig::Mutable();
  RunOutcome::Instance().SetExpId("from-config");
  g.app_id = "com.example.app";
  g.channel_id = 3001;
  InstallChoices choices;
  choices.agreement_accepted = true;
  RunOutcome::Instance().SetTaskEnd(TaskError(static_cast<InstallError>(-7)), 123450000);
  InitReporting();

  ReportCardImpressions(true, "install_start_card", true, choices);
  ReportCurrentCardEnd("install_start_card", true, choices);
  ReportCurrentCardEnd("installing_card", false, choices);
  ReportCurrentCardEnd("no_such_card", false, choices);
  auto all = Events(6 + 6 + 4);
  auto imp = Only(all, "dt_imp");
  auto end = Only(all, "dt_imp_end");
  ASSERT_EQ(imp.size(), 6u);
  ASSERT_EQ(end.size(), 10u);

  std::vector<std::string> start_elements;
  for (const auto& e : imp) start_elements.push_back(e["element_id"]);
  std::sort(start_elements.begin(), start_elements.end());
  EXPECT_EQ(start_elements, (std::vector<std::string>{"authorize_option", "close_btn", "expand_btn", "install_btn",
                                                      "mini_btn", "terms_label"}));
  const std::string device_id = skelda::SkeldaClient::SkeldaDeviceId();
  for (const auto& e : all) {
    EXPECT_EQ(e["page_id"], "popup_install");
    EXPECT_EQ(e["guid"], device_id);
    EXPECT_EQ(e["A3"], device_id);
    EXPECT_EQ(e["region"], "CN");
    EXPECT_EQ(e["exp_id"], "exp-42");  // the registry value wins over the context value
    EXPECT_EQ(e["appid"], "com.example.app");
    EXPECT_EQ(e["channel_id"], "3001");
    EXPECT_EQ(e["biz_id"], "Tavrins");
    EXPECT_EQ(e["system_type"], "windows");
    if (e["card_id"] == "install_start_card") {
      EXPECT_EQ(e["legacy"], "1");
      if (e["element_id"] == "authorize_option") {
        EXPECT_EQ(e["setup"], "enable");
      }
    }
  }
  int installing = 0;
  for (const auto& e : end) {
    if (e["card_id"] != "installing_card") continue;
    ++installing;
    EXPECT_EQ(e["error_code"], "-7");
    EXPECT_EQ(e["duration_time"], "12345");
  }
  EXPECT_EQ(installing, 4);
  // svid is written when "guid" is set.
  EXPECT_EQ(platform::reg::GetString(Hive::kCurrentUser, "SOFTWARE\\Orvenic\\Tavrins\\Env", "svid"), device_id);
}

TEST_F(ReportTest, SdkWindowPageBoxesErrorsAndUpdates) {
  GlobalConfig& g = GlobalConfig::Mutable();
  g.install_ui = InstallUi::kSdkWindow;
  const TaskError error(InstallError::kExtract, {0, 0, -3}, "失败");
  RunOutcome::Instance().SetTaskEnd(error, 20000);
  InitReporting();

  ReportCardImpressions(true, "installing_card", false, InstallChoices{});
  ReportBoxImpression(true, "quit_install_card", "installing_card");
  ReportBoxClick("quit_install_card", "confirm_btn", "installing_card");
  ReportBoxImpression(true, "install_feedback_tip_card", "installing_card");
  ReportInstallError(error, "Image", 20000);
  ReportInstallerUpdate(1, false);
  ReportCommonAction("start");
  ReportEnvStatus("TavrinsInstaller.exe");
  auto all = Events(1 + 3 + 1 + 3 + 1 + 1 + 1 + 1);
  ASSERT_EQ(all.size(), 12u);

  for (const auto& e : Only(all, "dt_imp")) {
    EXPECT_EQ(e["page_id"], "popup_sdk_install");
    if (e["card_id"] != "installing_card") {
      EXPECT_EQ(e["source_card_id"], "installing_card");
      EXPECT_EQ(e["error_code"], "5");
    }
  }
  auto click = Only(all, "dt_clck");
  ASSERT_EQ(click.size(), 1u);
  EXPECT_EQ(click[0]["duration_time"], "2");
  EXPECT_EQ(click[0]["card_id"], "quit_install_card");

  auto err = Only(all, "dt_error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["card_id"], "installing_card");
  EXPECT_EQ(err[0]["detail_code_2"], "-3");
  EXPECT_EQ(err[0]["error_message"], "失败");
  EXPECT_EQ(err[0]["current_component"], "Image");

  auto upd = Only(all, "installer_update");
  ASSERT_EQ(upd.size(), 1u);
  EXPECT_EQ(upd[0]["update_step"], "1");
  EXPECT_EQ(upd[0]["result"], "0");

  auto env = Only(all, "env_status");
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0]["source"], "TavrinsInstaller.exe");
  EXPECT_FALSE(env[0].contains("appid"));  // no context parameters
  for (const char* k : {"hyperv_state", "vt_state", "vt_support", "ept_state", "base_board_vendor"})
    EXPECT_TRUE(env[0].contains(k)) << k;
  EXPECT_EQ(Only(all, "common_action").at(0)["state"], "start");
}

TEST_F(ReportTest, FirstReportsRunOnTheirOwnThreadsThenOnTheCaller) {
  InitReporting();
  // Two events in quick succession: neither waits for the client.
  ReportUsageEvent("first_a", {{"k", "1"}});
  ReportUsageEvent("first_b", {{"k", "2"}});
  // Once a first report has completed, later ones are handed over on this thread.
  Events(1);
  for (int i = 0; i < 5; ++i) ReportUsageEvent("later", {{"i", std::to_string(i)}});
  auto all = Events(7);
  EXPECT_EQ(Only(all, "first_a").size(), 1u);
  EXPECT_EQ(Only(all, "first_b").size(), 1u);
  auto later = Only(all, "later");
  ASSERT_EQ(later.size(), 5u);
  // Reported on one thread in order: their sequence numbers increase with i.
  std::vector<std::pair<int, long>> order;
  for (const auto& e : later)
    order.emplace_back(std::stoi(e["i"].get<std::string>()), std::stol(e["seq"].get<std::string>()));
  std::sort(order.begin(), order.end());
  for (size_t i = 1; i < order.size(); ++i) EXPECT_GT(order[i].second, order[i - 1].second);
}

// A clock the test moves.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  param::ScreenCache::Clock fn() {
    return [this] { return now; };
  }
};

// The screen's values ("dpi", "screen_inch", "resolution") are asked of the display again
// only once the refresh time has passed: events in between open no connection (each open is
// a time-out when the display is unreachable).
TEST_F(ReportTest, ScreenValuesAskTheDisplayAtMostOncePerRefresh) {
  FakeClock clock;
  int asks = 0;
  auto query = [&asks] {
    ++asks;
    const std::string n = std::to_string(asks);
    return param::ScreenValues{"dpi" + n, "inches" + n, "resolution" + n};
  };
  auto getters = param::InitVolatileParams(std::make_shared<param::ScreenCache>(clock.fn(), query));
  using std::chrono::milliseconds;
  struct Step {
    const char* name;
    milliseconds advance;
    int asks;  // after the step
  } steps[] = {
      {"first event", milliseconds(0), 1},
      {"same moment", milliseconds(0), 1},
      {"just before the refresh", param::ScreenCache::kScreenRefresh - milliseconds(1), 1},
      {"at the refresh", milliseconds(1), 2},
      {"right after", milliseconds(10), 2},
      {"long after", std::chrono::hours(1), 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock.now += step.advance;
    // An event runs every getter: one ask serves its three keys.
    const std::string n = std::to_string(step.asks);
    EXPECT_EQ(getters.at("dpi")(), "dpi" + n);
    EXPECT_EQ(getters.at("resolution")(), "resolution" + n);
    EXPECT_EQ(getters.at("screen_inch")(), "inches" + n);
    EXPECT_EQ(asks, step.asks);
  }
  // Only "dpi", the first of an event's three, asks again: the refresh time passing between
  // them does not mix two asks in one event.
  clock.now += param::ScreenCache::kScreenRefresh;
  EXPECT_EQ(getters.at("resolution")(), "resolution3");
  EXPECT_EQ(getters.at("screen_inch")(), "inches3");
  EXPECT_EQ(asks, 3);
}

namespace {

// An Xvfb of the test's own with a screen of the given size, on a display number of a range
// the other X tests do not use (they let Xvfb pick from 0 up), with neither lock nor socket.
class SizedXvfb {
 public:
  explicit SizedXvfb(const std::string& size) {
    const int base = 600 + static_cast<int>(::getpid() % 50) * 4;
    for (int n = base; n < base + 200 && display_.empty(); ++n) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (::access(socket.c_str(), F_OK) == 0 || ::access(lock.c_str(), F_OK) == 0) continue;
      const std::string name = ":" + std::to_string(n);
      pid_ = ::fork();
      if (pid_ == 0) {
        const std::string screen = size + "x24";
        ::execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", screen.c_str(), "-dpi", "100", "-nolisten", "tcp",
                 nullptr);
        ::_exit(127);
      }
      // Up when its socket is there; a server that ended lost the number to another one.
      bool ended = false;
      skeldatest::WaitFor(
          [&] {
            ended = ended || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            return ended || ::access(socket.c_str(), F_OK) == 0;
          },
          20);
      if (!ended && ::access(socket.c_str(), F_OK) == 0) {
        display_ = name;
      } else {
        if (!ended) {
          ::kill(pid_, SIGTERM);
          ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
      }
    }
  }
  ~SizedXvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool HaveXvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

}  // namespace

// A change of screen (here: the display switched to another server of another size) shows
// in the events once the refresh time has passed, and not before.
TEST_F(ReportTest, EventsFollowAChangeOfTheScreen) {
  if (!HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  SizedXvfb large("1280x800"), small("1024x768");
  ASSERT_FALSE(large.display().empty());
  ASSERT_FALSE(small.display().empty());
  ::setenv("DISPLAY", large.display().c_str(), 1);
  InitReporting();
  // The client starts on a job and sets its getters there: the ones set below come after.
  ASSERT_TRUE(base::JobRunner::Process().Wait(kClientStartJob, base::DeadlineIn(std::chrono::seconds(30))));
  // The start-up probes read DISPLAY too: they end before it changes.
  env_detect::StopBackgroundJobs(std::chrono::seconds(30));
  FakeClock clock;
  skelda::SkeldaClient::set_common_param_getters(
      param::InitVolatileParams(std::make_shared<param::ScreenCache>(clock.fn())));
  struct Step {
    const char* code;
    const std::string* display;  // DISPLAY before the event
    std::chrono::milliseconds advance;
    const char* resolution;
    const char* inches;
  } steps[] = {
      {"on_large", &large.display(), std::chrono::milliseconds(0), "1280x800", "15.1"},
      // Switched, but the refresh time has not passed: the cached values.
      {"switched_within_refresh", &small.display(), std::chrono::milliseconds(1500), "1280x800", "15.1"},
      {"after_refresh", &small.display(), std::chrono::milliseconds(500), "1024x768", "12.8"},
  };
  size_t count = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.code);
    // Changed only while the reporting thread is idle (every earlier event arrived).
    ::setenv("DISPLAY", step.display->c_str(), 1);
    clock.now += step.advance;
    ReportUsageEvent(step.code, {});
    auto got = Only(Events(++count), step.code);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["resolution"], step.resolution);
    EXPECT_EQ(got[0]["screen_inch"], step.inches);
    EXPECT_FALSE(got[0]["dpi"].get<std::string>().empty());
  }
}

// The common parameters read only the memory size of the environment record: the graphics
// and disk probes stay on the warm-up thread, off the caller's (start-up's) thread.
TEST(ReportCommonParams, ReadOnlyTheMemorySize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing probed yet
  EXPECT_EXIT(
      {
        testsupport::TempPrefix prefix;
        settings::SettingsStore::Instance().Init("Tavrins");
        ReportParams p = BuildCommonParams();
        const bool memory = p["physical_memory"] == std::to_string(env_detect::PhysicalMemory());
        const bool ok = memory && !env_detect::GraphicInfoDetector::Instance().probed();
        // The probe jobs started meanwhile end and are joined before the exit, as at a run's
        // end; one ending during the exit would be a thread nobody joined.
        base::JobRunner::Process().StopAll(base::DeadlineIn(std::chrono::seconds(30)));
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
