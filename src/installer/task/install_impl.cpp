/*
 * Carries the parts of an install run that do not depend on the download engine: loading and
 * checking the component list, unpacking and running the setups, reporting status, and undoing
 * registry changes after a failure. RequestComponentInfo fills the list that the later steps walk,
 * and it chooses between cache and server by the current status, so a stage has to set its status
 * first. Errors travel up as an optional TaskError, and BadExit turns the one that ends the run
 * into registry clean-up, outcome, state message and final status, in that order. run_mutex_
 * guards what other threads may read during the run, control_mutex_ the stop and pause state, and
 * status_mutex_ the wait for the end.
 */
#include "installer/task/install_impl.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "config_db/config_db.h"
#include "env_detect/system_probe.h"
#include "installer/config/cmdline.h"
#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/tool/client_update_fetcher.h"
#include "installer/tool/unzip_tool.h"
#include "logger/logger.h"
#include "platform/errors.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "settings/settings_store.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

constexpr int kRemoveRetries = 10;

// A component name becomes a file and a directory name: it must be one plain name.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Read as unsigned, so the bytes of a UTF-8 name above 0x7F pass. As signed values they would be
  // negative and fall under the control character test.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20) return false;
  }
  return true;
}

}  // namespace

bool IsPlainVersion(const std::string& version) {
  // Digit groups joined by single dots: the version becomes a folder name and a path part.
  if (version.empty() || version.front() == '.' || version.back() == '.') return false;
  char previous = 0;
  for (char c : version) {
    // After a dot another dot is refused, and anything else must be a digit. "1.2.30" passes;
    // "1..2", "1.2a" and "1.2 " do not.
    if (c == '.' ? previous == '.' : (c < '0' || c > '9')) return false;
    previous = c;
  }
  return true;
}

// Reports no failure: the tree may still be there afterwards, and a caller that needs it gone has
// to notice in its next step.
void RemoveDirectoryTree(const fs::path& directory) {
  std::error_code ec;
  // Looks at the entry itself, not at what it points to, so a link with a missing target still
  // counts as present and is removed.
  if (!fs::exists(fs::symlink_status(directory, ec))) return;
  // remove_all empties the tree first; a busy entry (or a racing writer) gets retries.
  for (int attempt = 0; attempt <= kRemoveRetries; ++attempt) {
    ec.clear();
    fs::remove_all(directory, ec);
    if (!ec) return;
    uint32_t code = platform::WinErrorFromErrno(ec.value());
    // Just "not empty" and "access denied" are worth another pass, since they can clear when
    // another process lets go. Other errors end the attempt.
    if (code != platform::kErrorDirNotEmpty && code != platform::kErrorAccessDenied) return;
  }
}

fs::path InstallResourcesDir() { return settings::SettingsStore::Instance().TempDir(2); }

// Shortens the waits of a run by one factor, held to 0..1, so waits can shrink but not grow. At
// 0.1 the one-second round becomes 100 ms, and the five rounds of WaitForFileLanded take half a
// second in place of five. Fractions of a millisecond are cut off.
TaskTuning ScaledTaskTuning(double scale) {
  scale = std::clamp(scale, 0.0, 1.0);
  TaskTuning tuning;
  const auto scaled = [scale](std::chrono::milliseconds d) {
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * scale));
  };
  tuning.retry_pause = scaled(tuning.retry_pause);
  tuning.stall_resume_pause = scaled(tuning.stall_resume_pause);
  const auto round = scaled(std::chrono::milliseconds(1000));
  tuning.landed_round = [round] { std::this_thread::sleep_for(round); };
  // A resume index more often only narrows what a killed run fetches again.
  tuning.engine_index_interval = std::max(scaled(tuning.engine_index_interval), std::chrono::milliseconds(100));
  return tuning;
}

TaskTuning TaskTuningFromEnvironment() {
  const char* text = std::getenv(kWaitScaleVariable);
  // An unset or empty variable keeps the default tuning, as does a value refused below.
  if (!text || !*text) return {};
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  // Text left after the number, as in "0.5x", is refused. The range test is written as a negation
  // so that NaN, which fails both comparisons, is refused too.
  if (*end != '\0' || !(scale >= 0.0 && scale <= 1.0)) return {};
  return ScaledTaskTuning(scale);
}

// Reads GlobalConfig here, so the configuration must be complete before the task is created.
// main_version_ starts with the configured version and is replaced once a component list is
// accepted.
InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify, TaskTuning tuning)
    : oem_table_(std::make_unique<OemTable>()),
      notify_(std::move(notify)),
      tuning_(std::move(tuning)),
      choices_(InstallChoices::FromConfig(GlobalConfig::Instance())),
      unzip_library_path_(InstallResourcesDir() / "7za.dll"),
      main_version_(GlobalConfig::Instance().tavrins_main_version) {}

InstallImpl::~InstallImpl() = default;

// This getter and the three after it return copies made under run_mutex_, so other threads can
// call them while the task thread changes the values.
TaskError InstallImpl::error() const {
  std::lock_guard lock(run_mutex_);
  return error_;
}

std::string InstallImpl::current_component() const {
  std::lock_guard lock(run_mutex_);
  return current_component_;
}

std::string InstallImpl::main_version() const {
  std::lock_guard lock(run_mutex_);
  return main_version_;
}

std::string InstallImpl::exp_id() const {
  std::lock_guard lock(run_mutex_);
  return exp_id_;
}

void InstallImpl::SetCurrentComponent(const std::string& name) {
  std::lock_guard lock(run_mutex_);
  current_component_ = name;
}

// Ticks are 100 ns, so 10,000,000 make one second. ElapsedTicks measures from this call, so it
// must come before a stage can fail or finish.
void InstallImpl::StartClock() { start_ticks_ = base::SteadyTicks100ns(); }

int64_t InstallImpl::ElapsedTicks() const { return base::SteadyTicks100ns() - start_ticks_; }

// Returns false when the timeout passes first. A run that has already ended returns at once,
// because the predicate is tested before waiting.
bool InstallImpl::WaitFinal(std::chrono::milliseconds timeout) {
  std::unique_lock lock(status_mutex_);
  return status_cv_.wait_for(lock, timeout, [this] { return IsFinal(status_.load()); });
}

void InstallImpl::SetFinalStatus(StatusCode status) {
  {
    // The lock is needed although status_ is read and written atomically: without it the store and
    // the notify could fall between a waiter's test and its sleep, and the waiter would miss the
    // end.
    std::lock_guard lock(status_mutex_);
    status_.store(status);
  }
  status_cv_.notify_all();
}

// Takes one snapshot per run, and it must be taken before the install stage writes. An empty map
// stands for "nothing installed before" and makes BadExit delete the keys; a filled one makes it
// restore the values.
void InstallImpl::RememberEarlierInstall() {
  if (earlier_install_) return;
  earlier_install_.emplace();
  auto& store = settings::SettingsStore::Instance();
  if (store.ReadVersion(0) == "1.0.0.0") return;  // nothing was installed before
  const auto& key = store.ProductKey();
  for (const char* name : {"InstallPath", "TavrinsData", "ExperimentId", "Version"}) {
    // A value that does not exist is stored as an empty entry, so BadExit knows to delete what the
    // run created under that name.
    earlier_install_->emplace(name, platform::reg::QueryValue(platform::reg::Hive::kLocalMachine, key, name));
  }
}

void InstallImpl::Deliver(const InstallStatus& status) {
  // The observer is held weakly: once its owner has released it, the status is dropped and the run
  // goes on.
  if (auto sink = notify_.lock()) sink->OnInstallStatus(status);
}

void InstallImpl::SendState(const std::string& state, float progress, const std::string& completed,
                            const std::string& total) {
  const auto& config = GlobalConfig::Instance();
  SendInstallState(state, config.install_action == InstallAction::kDownloadOnly, config.sdk_product, config.app_id,
                   progress, completed, total);
}

// The common end of a failed or stopped run. The stages return its number as their own result, and
// Run stops at a result other than 0.
int32_t InstallImpl::BadExit(const std::string& message, const TaskError& error) {
  TLOG("{}", message);
  {
    std::lock_guard lock(run_mutex_);
    error_ = error;
  }
  const auto& key = settings::SettingsStore::Instance().ProductKey();
  RememberEarlierInstall();
  if (earlier_install_->empty()) {
    // The start-up probes cache their answers in this key from their own threads: they
    // end first, or they would write it again after it is gone.
    if (!env_detect::StopBackgroundJobs(std::chrono::seconds(10))) TLOG("start-up probes still running");
    settings::DeleteRegTree(settings::Hive::kLocalMachine, key);
    settings::DeleteRegTree(settings::Hive::kCurrentUser, key);
  } else {
    // A platform installed before this run keeps its keys: only the values the install
    // stage writes go back to what they were.
    for (const auto& [name, value] : *earlier_install_) {
      if (!value) {
        // The name had no value before the run, so the restored state is no value at all.
        platform::reg::DeleteValue(platform::reg::Hive::kLocalMachine, key, name);
      } else if (auto now = platform::reg::QueryValue(platform::reg::Hive::kLocalMachine, key, name);
                 !now || now->type != value->type || now->data != value->data) {
        platform::reg::SetValue(platform::reg::Hive::kLocalMachine, key, name, *value);
      }
    }
  }
  RunOutcome::Instance().SetTaskEnd(error, ElapsedTicks());
  if (error.code == InstallError::kStopped) {
    SendState("removed");
    SetFinalStatus(StatusCode::kStopped);
    Deliver({StatusCode::kStopped, std::nullopt, std::nullopt, std::nullopt});
  } else {
    // The status still shows how far the run came, so it has to be read before SetFinalStatus
    // replaces it. The comparison relies on the enumerators standing in the order of the run.
    SendState(status_.load() < StatusCode::kInstallBegun ? "error" : "InstallError");
    SetFinalStatus(StatusCode::kFailed);
    Deliver({StatusCode::kFailed, std::nullopt, std::nullopt, std::nullopt});
  }
  return ToInt(error.code);
}

std::optional<TaskError> InstallImpl::RequestComponentInfo() {
  // A list once loaded serves the whole run, so the install stage of a combined run works on the
  // same components that were downloaded.
  if (!components_.empty()) return std::nullopt;
  const auto& config = GlobalConfig::Instance();
  std::optional<ClientUpdateInfo> info;
  // An install-only run without a cached list must not end as a success.
  TaskError failure{InstallError::kCompInfoInvalid};
  if (status_.load() == StatusCode::kRequesting) {
    // With an SDK product set, a cached list saves the request, and a fresh one is cached for a
    // later install-only run.
    if (!config.sdk_product.empty()) info = CachedClientUpdateInfo(*oem_table_, config.channel_id);
    if (!info) {
      ClientUpdateOutcome outcome = RequestClientUpdateInfo();
      info = std::move(outcome.info);
      // Kept even if the request succeeded; it is returned only when no list came back.
      failure = outcome.error;
      if (info && !config.sdk_product.empty()) CacheClientUpdateInfo(*oem_table_, config.channel_id, *info);
    }
  } else if (status_.load() == StatusCode::kInstallBegun && !config.sdk_product.empty()) {
    info = CachedClientUpdateInfo(*oem_table_, config.channel_id);
    // Marks that the install stage lives from the cached list, which is then deleted after a
    // successful install.
    if (info) cached_list_ = true;
  }
  if (!info) return failure;
  // Cached and fresh lists pass the same checks, and nothing of the list is stored in the task
  // before they are done. One bad name refuses the whole list, because the name becomes part of
  // paths that are later removed and written.
  for (const auto& c : info->components) {
    if (!IsPlainFileName(c.name)) {
      TLOG("component name refused: {}", c.name);
      cached_list_ = false;
      return TaskError{InstallError::kCompInfoInvalid};
    }
  }
  if (!IsPlainVersion(info->version)) {
    TLOG("version refused: {}", info->version);
    cached_list_ = false;
    return TaskError{InstallError::kCompInfoInvalid};
  }
  {
    std::lock_guard lock(run_mutex_);
    main_version_ = info->version;
    if (info->exp_id) exp_id_ = *info->exp_id;
  }
  if (info->exp_id) RunOutcome::Instance().SetExpId(*info->exp_id);
  std::vector<Component> kept;
  for (const auto& c : info->components) {
    // A full install keeps the whole list. Otherwise engine type 1 keeps store client,
    // virtualization and Android, and engine type 2 keeps store client and Moravy. The mini game
    // box client gets Moravy under either engine type.
    bool keep =
        config.full_install || c.type == ComponentType::kStoreClient ||
        (c.type == ComponentType::kMoravy &&
         (config.client_type == ClientType::kMiniGameBox || config.engine_type == 2)) ||
        ((c.type == ComponentType::kVirtualization || c.type == ComponentType::kAndroid) && config.engine_type == 1);
    if (keep) kept.push_back(c);
  }
  components_ = std::move(kept);
  component_count_.store(components_.size());
  total_bytes_ = 0;
  // Summed over the kept components alone, so that progress can reach 100 percent without the ones
  // filtered out.
  for (const auto& c : components_) total_bytes_ += c.size;
  return std::nullopt;
}

// Counts the component that is about to be installed as done: the first of four reports 25, the
// last 100. count must not be zero, which the loop in InstallComps ensures.
void InstallImpl::ReportInstallProgress(ComponentType type, size_t index, size_t count) {
  SetStatus(StatusCode::kInstalling);
  SendState("Installing");
  Deliver({StatusCode::kInstalling, type, static_cast<double>(index + 1) / static_cast<double>(count) * 100.0,
           static_cast<uint64_t>(count)});
}

fs::path InstallImpl::ComponentDirectory(const Component& component) const {
  return choices_.data_dir / "Component" / component.name;
}

std::string InstallImpl::SetupCommandLine(int32_t create_service) {
  std::map<std::string, std::string> options = {
      {"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  if (create_service == 0) options["no-create-service"] = "";
  return BuildChildCommandLineUtf8(options);
}

std::optional<TaskError> InstallImpl::ReleaseUnzipTool() {
  std::error_code ec;
  fs::create_directories(unzip_library_path_.parent_path(), ec);
  auto resource = platform::FindResource("CUSTOM", 103);
  // Without an embedded resource nothing is written, and the wait at the end decides whether the
  // library is already in place.
  if (resource && !resource->empty()) {
    // Written beside and renamed into place, so a library loaded earlier in this process
    // keeps its mapping intact.
    fs::path partial = unzip_library_path_;
    partial += ".part";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    bool ok = out.good();
    if (ok) {
      out.write(reinterpret_cast<const char*>(resource->data()), static_cast<std::streamsize>(resource->size()));
      // Closed before the check, since buffered data may be written only now and a full disk would
      // show up here.
      out.close();
      ok = out.good();
      err = errno;
    }
    if (ok) {
      fs::rename(partial, unzip_library_path_, ec);
      if (ec) {
        ok = false;
        err = ec.value();
      }
    }
    if (!ok) {
      // Reuses ec, so the cause of the failure was put into err first.
      fs::remove(partial, ec);
      uint32_t code = platform::WinErrorFromErrno(err);
      std::string name = unzip_library_path_.filename().string();
      TLOG("ReleaseRC false, file path: {}, native code: {}", name, code);
      return TaskError{InstallError::kReleaseUnzip, {static_cast<int32_t>(code)}, name};
    }
  }
  return WaitForFileLanded({unzip_library_path_}, tuning_.landed_round);
}

bool InstallImpl::StopRequested() {
  std::lock_guard lock(control_mutex_);
  return control_ == InstallControl::kStop;
}

// Installs in list order and ends at the first failure; components installed before it are not
// removed here.
std::optional<TaskError> InstallImpl::InstallComps() {
  const auto& config = GlobalConfig::Instance();
  const size_t count = components_.size();
  for (size_t i = 0; i < count; ++i) {
    // A stop lets the setup program that runs finish, and installs no further component.
    if (StopRequested()) return TaskError{InstallError::kStopped};
    const Component& component = components_[i];
    SetCurrentComponent(component.name);
    fs::path directory = ComponentDirectory(component);
    ReportInstallProgress(component.type, i, count);
    TLOG("start install {}", component.name);
    if (auto error = UnzipComponent(component, directory)) return error;
    TLOG("extract file success");
    if (component.type == ComponentType::kStoreClient) {
      std::vector<fs::path> keys;
      for (const auto& k : kStoreClientKeyFiles) keys.push_back(directory / k);
      // The store client's setup is not started until its key files can be seen in the unpacked
      // directory.
      if (auto error = WaitForFileLanded(keys, tuning_.landed_round)) return error;
    }
    if (StopRequested()) return TaskError{InstallError::kStopped};
    if (auto error = ExecuteSetup(directory)) return error;
    TLOG("execute setup success");
    if (config.install_ui == InstallUi::kSdkWindow) {
      std::error_code ec;
      // Removed after its setup succeeded, so a failed one keeps its archive. An error on removal
      // does not fail the install.
      fs::remove(ArchivePathOf(component), ec);
    }
    TLOG("install success {}", component.name);
  }
  // Stopped during the last setup: the platform is not registered.
  if (StopRequested()) return TaskError{InstallError::kStopped};
  SetCurrentComponent({});
  return std::nullopt;
}

// Cache check, download, unpacking and clean-up take the path from here, so they agree on one file
// per component. The name has passed IsPlainFileName and cannot lead out of the download
// directory.
fs::path InstallImpl::ArchivePathOf(const Component& component) {
  return GlobalConfig::Instance().download_directory / (component.name + ".7z");
}

std::optional<TaskError> InstallImpl::UnzipComponent(const Component& component, const fs::path& directory) {
  TaskError failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Clears what an earlier install or a broken attempt left, so files of two unpackings do not
    // mix. After three failures the last error is returned.
    RemoveDirectoryTree(directory);
    unzip_tool::ExtractError error;
    if (unzip_tool::Extract7z(unzip_library_path_, ArchivePathOf(component), directory, &error)) return std::nullopt;
    failure = TaskError{InstallError::kExtract, {error.code}};
    TLOG("extract file fail, error code: {}, error message: {}", error.code, error.message);
  }
  return failure;
}

std::optional<TaskError> InstallImpl::ExecuteSetup(const fs::path& directory) {
  const auto& config = GlobalConfig::Instance();
  platform::LaunchOptions options;
  options.parameters = SetupCommandLine(config.create_service);
  // Without the wait there would be no exit code to judge the setup by.
  options.wait = true;
  platform::LaunchResult launched = platform::ShellOpen((directory / "Setup.exe").string(), options);
  // A setup that started but gave no exit code counts as failed with 1. If it did not start, the
  // launch error takes the code's place, so one number covers both cases.
  int64_t result = launched.ok ? launched.exit_code.value_or(1) : static_cast<int64_t>(launched.error);
  if (result != 0) {
    TLOG("execute setup fail, code: {}", result);
    return TaskError{InstallError::kSetup, {static_cast<int32_t>(result)}};
  }
  return std::nullopt;
}

// Looks before it waits, so files already there cost no time. There are up to six looks with five
// waits between them, about five seconds with the default of one second. The paths must be present
// together in one look.
std::optional<TaskError> InstallImpl::WaitForFileLanded(const std::vector<fs::path>& paths,
                                                        const std::function<void()>& round) {
  auto all_there = [&paths] {
    std::error_code ec;
    for (const auto& p : paths) {
      if (!fs::exists(p, ec)) return false;
    }
    return true;
  };
  for (int i = 0; i < 5; ++i) {
    if (all_there()) return std::nullopt;
    if (round) {
      round();
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  // The last round ended with a wait, so this look catches a file that landed during it.
  if (all_there()) return std::nullopt;
  TaskError missing{InstallError::kFileMissing};
  std::error_code ec;
  for (const auto& p : paths) {
    if (!fs::exists(p, ec)) {
      missing.message = p.filename().string();
      TLOG("file not found, {}", missing.message);
      // Names the first missing file alone, in list order.
      break;
    }
  }
  return missing;
}

}  // namespace installer
