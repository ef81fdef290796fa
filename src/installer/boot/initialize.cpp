#include "installer/boot/initialize.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "base/curl.h"
#include "base/jobs.h"
#include "config_db/config_db.h"
#include "env_detect/graphic_info.h"
#include "installer/boot/crash_handler.h"
#include "installer/boot/display.h"
#include "installer/boot/firewall.h"
#include "installer/boot/stop_signals.h"
#include "installer/boot/ui_module.h"
#include "installer/config/global_config.h"
#include "installer/config/registration.h"
#include "installer/config/run_outcome.h"
#include "installer/diagnosis/diagnosis_package.h"
#include "installer/diagnosis/feedback.h"
#include "installer/frontend/install_silent.h"
#include "installer/report/report.h"
#include "installer/task/install.h"
#include "installer/tool/launch_market.h"
#include "installer/tool/self_update.h"
#include "ipc/ipc.h"
#include "logger/logger.h"
#include "platform/named_mutex.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "settings/settings_store.h"
#include "skelda/skelda_client.h"

namespace installer::boot {
namespace {

constexpr int kInstallerClient = 10008;
constexpr int kInstallerDownloaderClient = 10011;

}  // namespace

std::string InstanceMutexName(InstallAction install_action, uint64_t channel_id) {
  if (install_action == InstallAction::kDownloadOnly) return fmt::format("{}-{}", "TavrinsInstaller.exe", channel_id);
  return "TavrinsInstaller.exe";
}

namespace {
// The instance lock of this run; main thread only.
std::unique_ptr<platform::NamedMutex>& HeldInstanceLock() {
  static auto* held = new std::unique_ptr<platform::NamedMutex>();
  return *held;
}
}  // namespace

bool AnotherInstanceRunning(const std::string& mutex_name) {
  std::string name = fmt::format("Global\\{}", mutex_name);
  auto mutex = platform::NamedMutex::TryAcquire(name);
  if (!mutex) return true;
  HeldInstanceLock() = std::move(mutex);
  return false;
}

void ReleaseInstanceLock() { HeldInstanceLock().reset(); }

void ClearInstallResources() { RemoveDirectoryTree(settings::SettingsStore::Instance().TempDir(2)); }

namespace {

constexpr const char* kWindowWarmUpJob = "window warm-up";
constexpr const char* kTaskTableJob = "task table";

// The Install task opens its table as it is made, just before a run's first window: on a first
// run that creates the file (a journal and its syncs). A window run creates it ahead, beside the
// start-up; the task is made only once this has ended, since a second connection creating the
// same file at that moment would find it locked and fail. A silent run makes its task at once.
void PrepareTaskTable(const GlobalConfig& config) {
  if (config.install_mode == InstallMode::kSilent) return;
  base::JobRunner::Process().Start(kTaskTableJob, [](const base::StopToken&) { OemTable table; });
}

void AwaitTaskTable() { base::JobRunner::Process().Wait(kTaskTableJob, base::DeadlineIn(std::chrono::seconds(5))); }

// Readies this thread, the one that runs the windows, for the first window or box: the
// toolkit's video starts here while the warm-up may still open fonts and decode pictures; the
// window is made only once the warm-up has ended, since the toolkit keeps state shared between
// threads (its pixel-format cache) behind locks of its own (bounded: the warm-up only loads,
// reads and decodes).
void ReadyFirstWindow(const UiModule& ui) {
  ui.start_video();
  base::JobRunner::Process().Wait(kWindowWarmUpJob, base::DeadlineIn(std::chrono::seconds(10)));
}

// A window run prepares its first window on a job while the start-up goes on (the registry
// values of the configuration, firewall, reporting, IPC, the instance check): the window
// module's loading, the toolkit's start with its video, its layout's fonts and pictures.
// Started as soon as the kind of run is known.
void StartWindowWarmUp(const GlobalConfig& config) {
  if (config.install_mode == InstallMode::kSilent) return;
  const bool sdk_window = config.install_ui == InstallUi::kSdkWindow;
  base::JobRunner::Process().Start(kWindowWarmUpJob, [sdk_window](const base::StopToken& stop) {
    // A module that does not load fails the run where the window is made, with its reason.
    // Loaded while the main thread asks the registry whether the platform is installed.
    const UiModule* ui = LoadUiModule(nullptr);
    // An installed platform gets the install window's completion without a window: its
    // toolkit is not started. The answer is computed once for the process.
    if (!ui || (!sdk_window && IsAlreadyInstalled())) return;
    ui->prepare_first_window(sdk_window, [&stop] { return stop.stop_requested(); });
  });
}

}  // namespace

bool Initialize(const std::string& command_line) {
  // Two starts that only later steps ask for, done beside the configuration on a job: the
  // device id (reporting's start and the "svid" values; it reads the machine and its profile
  // store) and libcurl's global start (its TLS library; the Install task's to ask for). Both
  // are one-time starts their users wait for, and every libcurl user asks for its start first.
  base::JobRunner::Process().Start("early starts", [](const base::StopToken&) {
    skelda::SkeldaClient::SkeldaDeviceId();
    base::CurlGlobalInit();
  });
  logger::Logger::Instance().Start("tavrins_install");
  TLOG("[cmd]: {}", command_line);
  settings::SettingsStore::Instance().Init("Tavrins");
  auto& config = GlobalConfig::Mutable();
  config.Init([&config] { StartWindowWarmUp(config); });
  // The component list request carries the renderer: a silent run probes beside the start-up.
  // A window run leaves both cores to its first window; its list is asked for after a click.
  if (config.install_mode == InstallMode::kSilent) env_detect::StartOpenglDetection();

  firewall::EnsureRule(platform::ToWindowsPath(platform::CurrentModulePath()));
  InitReporting();

  if (!config.disable_self_update && IsNeedSelfUpdate()) {
    ReportInstallerUpdate(0, true);
    if (Update() && LaunchNewInstaller()) {
      ReportInstallerUpdate(1, true);
      TLOG("self update, exit...");
      return false;
    }
    ReportInstallerUpdate(1, false);
  }

  crash_handler::Install();
  InstallDiagnosisPackager();

  ipc::IpcContext::Instance().Init(config.install_action == InstallAction::kDownloadOnly ? kInstallerDownloaderClient
                                                                                         : kInstallerClient);

  if (IsAlreadyInstalled()) {
    ClearInstallResources();
    return true;
  }
  if (!AnotherInstanceRunning(InstanceMutexName(config.install_action, config.channel_id))) {
    ClearInstallResources();
    return true;
  }
  RunOutcome::Instance().SetError(TaskError{InstallError::kAnotherInstance});
  if (config.install_mode != InstallMode::kSilent) {
    std::cerr << "下载提示: 检测到有另一安装进程运行中。" << std::endl;
    // Without a display the box would wait unseen for a click.
    if (DisplayReachable(nullptr)) {
      if (const UiModule* ui = LoadUiModule(nullptr)) {
        ReadyFirstWindow(*ui);
        ui->show_second_instance_notice(platform::Prefix().string());
      }
    }
  }
  ReportInstallError(RunOutcome::Instance().error(), {}, RunOutcome::Instance().elapsed_ticks());
  return false;
}

bool Shutdown() {
  using std::chrono::milliseconds;
  const base::Deadline deadline = base::DeadlineIn(kShutdownBudget);
  auto& jobs = base::JobRunner::Process();
  // The run's work is over: a rerun may start now.
  ReleaseInstanceLock();
  // Reports fired just before the end (an error, "env_status") should reach the client.
  jobs.Wait(kReportJob, std::min(deadline, base::DeadlineIn(milliseconds(1000))));
  // A diagnosis package asked for just before the end gets a short while; the rest of it is
  // abandoned rather than held for.
  if (!jobs.Wait(kDiagnosisJob, std::min(deadline, base::DeadlineIn(milliseconds(2000)))))
    TLOG("diagnosis package abandoned at exit");
  const std::vector<std::string> left = jobs.StopAll(deadline);
  for (const auto& name : left) TLOG("still running at exit: {}", name);
  const auto rest = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  ipc::IpcContext::Instance().Stop(std::clamp(rest, milliseconds(200), milliseconds(1000)));
  firewall::RemoveRule();
  skelda::SkeldaClient::UninitSDK();
  logger::Logger::Instance().Stop();
  return left.empty();
}

namespace {

std::string JoinCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (i > 0) line += ' ';
    if (arg.empty() || arg.find_first_of(" \t\"") != std::string::npos) {
      line += '"' + arg + '"';
    } else {
      line += arg;
    }
  }
  return line;
}

}  // namespace

namespace {

// The front-end of the running run, for the signal watcher; guarded by its mutex.
struct RunningRun {
  std::mutex mutex;
  std::shared_ptr<InstallWrapper> front_end;
  bool stop_asked = false;
};
RunningRun& Running() {
  static auto* run = new RunningRun();  // the watcher may still use it while `main` returns
  return *run;
}

// A stop signal: the install stops as on a Stop request, and an open window closes.
void OnStopSignal(int signal) {
  std::shared_ptr<InstallWrapper> front_end;
  {
    std::lock_guard lock(Running().mutex);
    if (Running().stop_asked) return;
    Running().stop_asked = true;
    front_end = Running().front_end;
  }
  TLOG("signal {}: stopping the run", signal);
  RunStop().RequestStop();
  if (!front_end) return;  // start-up: the run ends before its front-end starts
  front_end->Exit();
  if (const UiModule* ui = LoadedUiModule()) ui->close_window(front_end.get());
}

// Sets the front-end the watcher stops; false when a stop came first.
bool SetRunningFrontEnd(std::shared_ptr<InstallWrapper> front_end) {
  std::lock_guard lock(Running().mutex);
  Running().front_end = std::move(front_end);
  return !Running().stop_asked;
}

bool StopAsked() {
  std::lock_guard lock(Running().mutex);
  return Running().stop_asked;
}

// The install window's run for an installed platform: no window, the completion action at once.
class InstalledCompletion : public InstallSilent {
 public:
  void Exec() override {
    // Logged here: readers of the log look for this line under "Exec".
    TLOG("tavrins already install");
    ReportCardImpressions(true, kCompleteCard, true, choices());
    CreateShortcuts(choices());
    ReportClick(kCompleteCard, "complete_btn", {}, true);
    // Nothing when pullup_type is 0; else the pseudo-protocol link, the app, or the store.
    LaunchMarketAfterInstall();
    Exit();
  }

 private:
  static constexpr const char* kCompleteCard = "install_complete_card";
};

// Which front-end runs, decided before any window exists; null when a window run has no
// display or no window module (error 106 stored and reported).
std::shared_ptr<InstallWrapper> MakeFrontEnd(const GlobalConfig& config) {
  if (config.install_mode == InstallMode::kSilent) return std::make_shared<InstallSilent>();
  if (config.install_ui != InstallUi::kSdkWindow && IsAlreadyInstalled())
    return std::make_shared<InstalledCompletion>();
  std::string why;
  const UiModule* ui = nullptr;
  if (DisplayReachable(&why)) ui = LoadUiModule(&why);
  if (!ui) {
    TLOG("install window cannot open: {}", why);
    std::cerr << "TavrinsInstaller: the install window cannot open (" << why
              << "); start it on a desktop, or use --mode 2 for a silent install" << std::endl;
    RunOutcome::Instance().SetError(TaskError{InstallError::kWindowUnavailable, {}, why});
    ReportInstallError(RunOutcome::Instance().error(), {}, RunOutcome::Instance().elapsed_ticks());
    return nullptr;
  }
  ReadyFirstWindow(*ui);
  if (config.install_ui != InstallUi::kSdkWindow) return ui->make_install_window();
  return ui->make_sdk_window(IsAlreadyInstalled());
}

// The last resort when a job outlived the shutdown's deadline (a task waiting for a setup
// program, a probe inside a graphics driver): the process ends with `code` without running
// exit-time destructors under that job. The log is already closed.
[[noreturn]] void EndUnderLiveJobs(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int Main(int argc, char** argv) {
  // Asking for the usage starts nothing and creates no prefix.
  if (WantsHelp(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fputs(InstallerUsage().c_str(), stdout);
    return 0;
  }
  // Before any thread exists: Xlib is made thread-safe, and every thread inherits the mask.
  InitXlibThreads();
  NameTheSessionBus();
  BlockStopSignals();
  WatchStopSignals(OnStopSignal);
  platform::ExportPrefix();  // every program started from here on works on this prefix
  auto& config = GlobalConfig::Mutable();
  config.ParseArgs(argc, argv);
  if (!Initialize(JoinCommandLine(argc, argv))) {
    if (!Shutdown()) EndUnderLiveJobs(0);
    return 0;
  }

  std::string svid = skelda::SkeldaClient::SkeldaDeviceId();
  std::string env_key = settings::SettingsStore::Instance().EnvKey();
  settings::WriteRegString(settings::Hive::kLocalMachine, env_key, "svid", svid);
  settings::WriteRegString(settings::Hive::kCurrentUser, env_key, "svid", svid);
  // After the start-up's own syncs, which it would otherwise wait behind.
  PrepareTaskTable(config);

  base::JobRunner::Process().Start("report env_status",
                                   [](const base::StopToken&) { ReportEnvStatus("TavrinsInstaller.exe"); });

  std::shared_ptr<InstallWrapper> front_end;
  if (!StopAsked()) front_end = MakeFrontEnd(config);
  if (front_end) {
    AwaitTaskTable();
    front_end->SetInstall(std::make_unique<Install>(front_end, TaskTuningFromEnvironment()));
    if (SetRunningFrontEnd(front_end)) front_end->Exec();
  }
  const bool all_ended = Shutdown();
  const int code = RunOutcome::Instance().error_code();
  if (!all_ended) EndUnderLiveJobs(code);
  SetRunningFrontEnd(nullptr);
  return code;
}

}  // namespace installer::boot
