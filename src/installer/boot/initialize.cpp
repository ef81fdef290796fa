#include "installer/boot/initialize.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "env_detect/system_probe.h"
#include "installer/boot/crash_handler.h"
#include "installer/boot/firewall.h"
#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/diagnosis/diagnosis_package.h"
#include "installer/diagnosis/feedback.h"
#include "installer/frontend/install_silent.h"
#include "installer/frontend/install_ui.h"
#include "installer/frontend/install_window.h"
#include "installer/frontend/sdk_window.h"
#include "installer/frontend/second_instance.h"
#include "installer/report/report.h"
#include "installer/task/install.h"
#include "installer/tool/self_update.h"
#include "ipc/ipc.h"
#include "logger/logger.h"
#include "platform/named_mutex.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "settings/settings_store.h"
#include "skelda/skelda_client.h"
#include "skin/archive.h"
#include "skin/window.h"

namespace installer::boot {
namespace {

constexpr int kInstallerClient = 10008;
constexpr int kInstallerDownloaderClient = 10011;

}  // namespace

std::string InstanceMutexName(InstallAction install_action, uint64_t channel_id) {
  if (install_action == InstallAction::kDownloadOnly) return fmt::format("{}-{}", "TavrinsInstaller.exe", channel_id);
  return "TavrinsInstaller.exe";
}

bool AnotherInstanceRunning(const std::string& mutex_name) {
  // Held until the process ends, never released.
  static std::unique_ptr<platform::NamedMutex> held;
  std::string name = fmt::format("Global\\{}", mutex_name);
  auto mutex = platform::NamedMutex::TryAcquire(name);
  if (!mutex) return true;
  held = std::move(mutex);
  return false;
}

void ClearInstallResources() { RemoveDirectoryTree(settings::SettingsStore::Instance().TempDir(2)); }

bool Initialize(const std::string& command_line) {
  logger::Logger::Instance().Start("tavrins_install");
  TLOG("[cmd]: {}", command_line);
  settings::SettingsStore::Instance().Init("Tavrins");
  auto& config = GlobalConfig::Mutable();
  config.Init();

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

  // The windows look their layouts up in the skin archive; without it they find none.
  if (auto zip = platform::FindResource("ZIPRES", 102); zip && !zip->empty()) {
    if (auto archive = skin::SkinArchive::FromMemory(*zip)) {
      skin::SetResourceZip(std::make_shared<const skin::SkinArchive>(std::move(*archive)));
    }
  }
  // The windows name their prefix, so a second start raises only this prefix's installer.
  skin::SetWindowTag(platform::Prefix().string());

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
    ShowSecondInstanceNotice(platform::Prefix().string());
  }
  ReportInstallError(RunOutcome::Instance().error(), {}, RunOutcome::Instance().elapsed_ticks());
  return false;
}

void Shutdown() {
  // The start-up probes run on their own threads; exiting under one that is inside the
  // graphics driver can crash or hang the exit.
  if (!env_detect::StopBackgroundJobs(std::chrono::seconds(10))) TLOG("start-up probes still running at exit");
  if (!WaitForWindowWorkers(std::chrono::seconds(10))) TLOG("window workers still running at exit");
  // A diagnosis package asked for just before the end is still worth sending.
  if (!WaitForDiagnosisPackages(std::chrono::seconds(60))) TLOG("diagnosis package still running at exit");
  ipc::IpcContext::Instance().Stop(std::chrono::milliseconds(4000));
  firewall::RemoveRule();
  // Reports fired just before the end (an error, "env_status") must reach the client first.
  WaitForPendingReports(std::chrono::seconds(3));
  skelda::SkeldaClient::UninitSDK();
  logger::Logger::Instance().Stop();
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

int Main(int argc, char** argv) {
  // Asking for the usage starts nothing and creates no prefix.
  if (WantsHelp(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fputs(InstallerUsage().c_str(), stdout);
    return 0;
  }
  platform::ExportPrefix();  // every program started from here on works on this prefix
  auto& config = GlobalConfig::Mutable();
  config.ParseArgs(argc, argv);
  if (!Initialize(JoinCommandLine(argc, argv))) {
    Shutdown();
    return 0;
  }

  std::string svid = skelda::SkeldaClient::SkeldaDeviceId();
  std::string env_key = settings::SettingsStore::Instance().EnvKey();
  settings::WriteRegString(settings::Hive::kLocalMachine, env_key, "svid", svid);
  settings::WriteRegString(settings::Hive::kCurrentUser, env_key, "svid", svid);

  std::thread([] { ReportEnvStatus("TavrinsInstaller.exe"); }).detach();

  std::shared_ptr<InstallWrapper> front_end;
  if (config.install_mode == InstallMode::kSilent) {
    front_end = std::make_shared<InstallSilent>();
  } else if (config.install_ui != InstallUi::kSdkWindow) {
    front_end = std::make_shared<InstallWindow>();
  } else {
    front_end = std::make_shared<SdkWindow>(IsAlreadyInstalled());
  }
  front_end->SetInstall(std::make_unique<Install>(front_end));
  front_end->Exec();
  Shutdown();
  int code = RunOutcome::Instance().error_code();
  if (front_end->install() && !IsFinal(front_end->install()->status()) && front_end->exit_requested()) {
    // A task that outlived its 3 seconds still runs on a detached thread: end the process
    // here rather than destroy the objects under it.
    std::fflush(nullptr);
    _exit(code);
  }
  return code;
}

}  // namespace installer::boot
