/*
 * Runs an install on one task thread: it gets the component list, downloads the archives that are
 * not there yet, checks their MD5, then unpacks them and runs their setups, with the stages picked
 * by the configured action. The engine's threads put progress, speed and result into a Transfer;
 * the task thread takes them in batches and decides on reports, stall pauses, restarts and
 * retries. Stop, Pause and Resume set control_ first and touch the engine second, and the task
 * thread looks at control_ at its waits and between steps. A failed step hands its error up to its
 * stage, which ends the run through BadExit.
 */
#include "installer/task/install.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/curl.h"
#include "base/hash.h"
#include "config_db/config_db.h"
#include "http/http_client.h"
#include "installer/config/global_config.h"
#include "installer/config/registration.h"
#include "installer/config/run_outcome.h"
#include "installer/toast/system_toast.h"
#include "ipc/ipc.h"
#include "logger/logger.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "settings/settings_store.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

// Engine attempts for one archive before DoDownload falls back to the WinHTTP download.
constexpr int kMaxEngineAttempts = 15;
constexpr int kInstallerDownloaderClient = 10011;
constexpr int kStopDownloadTimeoutMs = 5000;

constexpr auto kProgressInterval = std::chrono::milliseconds(500);

}  // namespace

// "null" matches no real digest, so callers that compare the result treat an unreadable file as a
// mismatch and need no separate error path.
std::string FileMd5(const fs::path& file) { return base::FileMd5Upper(file).value_or("null"); }

// A zero counts only if the report before it was zero too, so the first zero after traffic just
// clears the count. last_speed_ starts at 0, so a transfer that opens with a zero is counted from
// that report on. Traffic clears stall_count_ but leaves bonus_ and resume_count_ alone: stall
// rounds add up over the whole transfer, across its attempts.
StallWatch::Action StallWatch::OnSpeed(int64_t speed) {
  if (speed != 0 || last_speed_ != 0) {
    stall_count_ = 0;
    last_speed_ = speed;
    return Action::kNone;
  }
  ++stall_count_;
  // A full round of 31 counted zeros passes 5, 10, 15, 20, 25 and 30, so it adds 6 to the bonus.
  if (stall_count_ % 5 == 0) bonus_ += 1.0;
  last_speed_ = speed;
  // With 30 reports allowed, counted zeros 1 to 30 pass and the 31st asks for a pause and resume.
  // With 3 rounds allowed, the fourth such moment, after 4 x 31 = 124 counted zeros, asks for a
  // restart instead and clears the rounds.
  if (stall_count_ <= stall_reports_) return Action::kNone;
  stall_count_ = 0;
  ++resume_count_;
  if (resume_count_ > stall_resumes_) {
    resume_count_ = 0;
    return Action::kRestart;
  }
  return Action::kPauseResume;
}

// The clock moves only when a report passes. Calls at 0, 200, 600, 1000 and 1100 ms give false,
// false, true, false, true: the one at 1000 comes 400 ms after the last pass.
bool ProgressThrottle::Pass(std::chrono::steady_clock::time_point now) {
  if (!last_) {
    last_ = now;
    return false;
  }
  if (now - *last_ < kProgressInterval) return false;
  last_ = now;
  return true;
}

void Transfer::OnProgress(int attempt, int64_t total, int64_t received) {
  {
    std::lock_guard lock(mutex_);
    if (attempt != attempt_) return;
    // Overwrites what the task thread has not taken yet: for progress the newest pair is enough,
    // while speeds are queued because the stall watch has to count them one by one.
    facts_.progress.emplace(total, received);
  }
  cv_.notify_all();
}

void Transfer::OnSpeed(int attempt, int64_t speed) {
  {
    std::lock_guard lock(mutex_);
    if (attempt != attempt_) return;
    facts_.speeds.push_back(speed);
  }
  cv_.notify_all();
}

void Transfer::OnResult(int attempt, drask::Result result) {
  {
    std::lock_guard lock(mutex_);
    // A late result of an earlier attempt would end the wait for the current one, so it is dropped
    // by its number.
    if (attempt != attempt_) return;
    facts_.result = result;
  }
  cv_.notify_all();
}

// Must run before the engine starts the attempt. Reports that carry a number other than attempt_
// are dropped, and a dropped result would leave Take waiting for an end that was already reported.
void Transfer::BeginAttempt(int attempt) {
  std::lock_guard lock(mutex_);
  attempt_ = attempt;
  facts_ = Facts();
}

// Blocks without a timeout until at least one fact is there, then leaves an empty set behind, so
// no fact is handled twice. One batch can hold the last progress, several speeds and the result
// together.
Transfer::Facts Transfer::Take() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return facts_.progress || !facts_.speeds.empty() || facts_.result; });
  return std::exchange(facts_, Facts());
}

Install::Install(std::weak_ptr<IInstallNotify> notify, TaskTuning tuning)
    : InstallImpl(std::move(notify), std::move(tuning)) {
  base::CurlGlobalInit();
}

// The digest callback uses digest_mutex_ and engine_md5_, which are declared after engine_ and
// would be destroyed before it. Resetting the engine here ends it while both still exist.
Install::~Install() {
  std::lock_guard lock(engine_mutex_);
  engine_.reset();
}

// Creates and configures the engine on first use. The reference stays valid after the lock is
// released, since the engine is not replaced or reset before the destructor. Callers must not hold
// engine_mutex_, which is not recursive.
drask::Drask& Install::Engine() {
  std::lock_guard lock(engine_mutex_);
  if (!engine_) {
    engine_ = std::make_unique<drask::Drask>();
    // The same extra CA the web requests trust; certificate checks stay on.
    if (const char* ca = std::getenv("TAVRINS_CA_BUNDLE"); ca != nullptr && *ca != '\0') engine_->setCaFile(ca);
    // The engine hashes each archive while writing it, so the MD5 check reads nothing again.
    engine_->setHash(drask::HashType::kMd5, "");
    engine_->setDigestFunctor([this](const std::string& md5) {
      std::lock_guard digest_lock(digest_mutex_);
      engine_md5_ = md5;
    });
    // An archive this run unpacks was checked against the list's MD5 just before, and an
    // earlier run's archive is hashed again first, so the engine need not wait for the
    // disk. One kept for a later install-only run (which unpacks without a check) is
    // synced before it is moved into place.
    engine_->setSyncToDisk(GlobalConfig::Instance().install_action != InstallAction::kDownloadAndInstall);
    engine_->setIndexInterval(static_cast<int32_t>(tuning_.engine_index_interval.count()));
  }
  return *engine_;
}

// A stage that fails has already set the final status and told the observer through BadExit, so
// its code is returned as it is, with nothing more to send.
int32_t Install::Run() {
  const auto& config = GlobalConfig::Instance();
  SetStatus(StatusCode::kBegun);
  StartClock();
  if (config.show_install_tips) {
    system_toast::ShowToast(fmt::format("{}开始下载", kPlatformBrand),
                            fmt::format("{}将为您在电脑上启动手机软件，请稍候", kPlatformBrand));
  }
  Deliver({StatusCode::kBegun, std::nullopt, std::nullopt, std::nullopt});

  switch (config.install_action) {
    case InstallAction::kDownloadAndInstall:
      if (int32_t rc = DownloadStage(); rc != 0) return rc;
      if (int32_t rc = InstallStage(); rc != 0) return rc;
      break;
    case InstallAction::kDownloadOnly:
      if (int32_t rc = DownloadStage(); rc != 0) return rc;
      break;
    case InstallAction::kInstallOnly:
      if (int32_t rc = InstallStage(); rc != 0) return rc;
      break;
    default: break;
  }
  // Recorded before the final status is set, because a thread in WaitFinal can wake at once and go
  // on to read the outcome.
  RunOutcome::Instance().SetElapsedTicks(ElapsedTicks());
  SetFinalStatus(StatusCode::kFinished);
  Deliver({StatusCode::kFinished, std::nullopt, std::nullopt, std::nullopt});
  return 0;
}

int32_t Install::DownloadStage() {
  auto& config = GlobalConfig::Instance();
  RememberEarlierInstall();
  // RequestComponentInfo picks its source by the current status: under kRequesting it may ask the
  // server. Setting this later would make the request fail.
  SetStatus(StatusCode::kRequesting);
  SendState("INIT");
  if (auto error = RequestComponentInfo()) return BadExit("request compinfo fail", *error);
  TLOG("request compinfo success");
  if (config.install_action == InstallAction::kDownloadAndInstall && !config.sdk_product.empty()) {
    QueryStopDownload query;
    query.channel_id = static_cast<int64_t>(config.channel_id);
    auto answer = ipc::QueryStopDownload(nlohmann::json(query), kStopDownloadTimeoutMs);
    // What the answer says is not looked at. The download goes on either way, and the wait just
    // holds it back until the other side has replied or the call has given up.
    answer.wait();
  }
  // When each archive is there with the right MD5, the whole download step is skipped, including
  // its progress reports.
  if (!CheckComponentCache()) {
    if (auto error = Download()) return BadExit("download fail", *error);
  }
  TLOG("download success");
  SetStatus(StatusCode::kDownloaded);
  SendState("complete");
  return 0;
}

int32_t Install::InstallStage() {
  auto& config = GlobalConfig::Instance();
  auto& store = settings::SettingsStore::Instance();
  // Has to come before the registry writes below, or a failed run would restore the values written
  // by this run. After a download stage it does nothing, since the first snapshot is kept.
  RememberEarlierInstall();
  SetStatus(StatusCode::kInstallBegun);
  SendState("BeginInstall");
  Deliver({StatusCode::kInstallBegun, std::nullopt, std::nullopt, std::nullopt});
  // In a combined run the list is still loaded from the download stage and this returns at once.
  // In an install-only run the status set above limits it to the cached list.
  if (auto error = RequestComponentInfo()) return BadExit("request compinfo fail", *error);

  const auto& key = store.ProductKey();
  if (!settings::WriteRegString(settings::Hive::kLocalMachine, key, "InstallPath",
                                platform::ToWindowsPath(choices_.install_dir)) ||
      !settings::WriteRegString(settings::Hive::kLocalMachine, key, "TavrinsData",
                                platform::ToWindowsPath(choices_.data_dir))) {
    return BadExit("set pre registery fail", TaskError{InstallError::kRegistry});
  }
  TLOG("set pre registery success");

  if (auto error = ReleaseUnzipTool()) return BadExit("release 7za fail", *error);
  if (auto error = InstallComps()) return BadExit("install comps fail", *error);
  TLOG("install comps success");

  // No client type was configured, so it is derived from the installed components: virtualization
  // and Android together give kBoxAndAndroid, one of them alone or neither gives kStandard.
  if (config.client_type == ClientType::kUnknown) {
    bool has_box = false;
    bool has_android = false;
    for (const auto& c : components_) {
      has_box |= c.type == ComponentType::kVirtualization;
      has_android |= c.type == ComponentType::kAndroid;
    }
    store.StoreClientType(
        static_cast<int32_t>(has_box && has_android ? ClientType::kBoxAndAndroid : ClientType::kStandard));
  }
  settings::WriteRegString(settings::Hive::kLocalMachine, key, "ExperimentId", exp_id());
  // Written after the components are installed, so a run that fails among them leaves the earlier
  // version value untouched. A failed write here ends the run, while a failed ExperimentId write
  // above is ignored.
  if (!settings::WriteRegString(settings::Hive::kLocalMachine, key, "Version", main_version())) {
    return BadExit("set post registery fail", TaskError{InstallError::kRegistry});
  }
  TLOG("set post registery success");

  RegisterPlatform(main_version());
  store.StoreAutoStartSwitches(choices_.auto_start_market);
  // The cached list is dropped this late so that an install that failed earlier can be started
  // again from it.
  if (cached_list_) oem_table_->Delete(OemTable::CacheKey(config.channel_id));
  store.MarkOemCounter("kwz");

  SetStatus(StatusCode::kInstalled);
  SendState("Installed");
  Deliver({StatusCode::kInstalled, std::nullopt, std::nullopt, std::nullopt});
  return 0;
}

// Goes through the whole list even after a miss, so that mismatched archives are removed in the
// same pass. Download relies on this: it takes an archive that exists as finished and does not
// hash it.
bool Install::CheckComponentCache() {
  bool all_present = true;
  for (const auto& component : components_) {
    fs::path archive = ArchivePathOf(component);
    std::error_code ec;
    if (!fs::exists(archive, ec)) {
      all_present = false;
      continue;
    }
    std::string md5 = FileMd5(archive);
    if (platform::EqualsIgnoreCase(md5, component.md5)) {
      TLOG("{} already download md5 {}", archive.filename().string(), md5);
    } else {
      fs::remove_all(archive, ec);
      all_present = false;
    }
  }
  return all_present;
}

int32_t Install::EngineThreadNum(int64_t hardware_threads, int32_t current) {
  // The standard library reports 0 hardware threads when it cannot tell, which gives one engine
  // thread here. 8 gives 8, and 128 keeps the current setting.
  if (hardware_threads < 1) return 1;
  if (hardware_threads > 100) return current;
  return static_cast<int32_t>(hardware_threads);
}

std::optional<TaskError> Install::Download() {
  const auto& config = GlobalConfig::Instance();
  drask::Drask& engine = Engine();
  std::error_code dir_ec;
  fs::create_directories(config.download_directory, dir_ec);
  ProgressThrottle cached_throttle;  // for the archives already there
  for (const auto& component : components_) {
    TLOG("start download {}", component.name);
    SetCurrentComponent(component.name);
    fs::path archive = ArchivePathOf(component);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(archive, ec))) {
      // Reported before the size is added to finished_bytes_. The other way round the component
      // would count twice, once as finished and once as 100 percent of the current one.
      ReportProgress(cached_throttle, 100, component.size, component.type);
      finished_bytes_ += component.size;
      continue;
    }
    if (engine.state() == drask::State::kIdle) {
      engine.setThreadNum(EngineThreadNum(std::thread::hardware_concurrency(), engine.options().thread_num));
    }
    {
      std::lock_guard digest_lock(digest_mutex_);
      // Clears the digest of the archive before this one, which would otherwise be compared with
      // this component's MD5 if the engine delivered none for it.
      engine_md5_.reset();
    }
    if (auto error = DoDownload(archive, component)) return error;
    std::string md5 = DownloadedMd5(archive);
    if (!platform::EqualsIgnoreCase(md5, component.md5)) {
      TLOG("compare md5 fail, local md5 {}, expect md5 {}", md5, component.md5);
      // The detail number is 1 when a regular file is there and 0 when not, which tells wrong
      // content from a missing file. The archive stays on disk; the cache check of a later run
      // removes it.
      return TaskError{InstallError::kMd5, {fs::is_regular_file(archive, ec) ? 1 : 0}, component.url, md5};
    }
    finished_bytes_ += component.size;
    TLOG("download success {}", component.name);
  }
  std::string total = std::to_string(total_bytes_);
  // Sent past the throttle, so the shown progress ends at 100 even if the last regular report was
  // held back.
  SendState("active", 100, total, total);
  SetCurrentComponent({});
  return std::nullopt;
}

std::string Install::DownloadedMd5(const fs::path& archive) {
  std::optional<std::string> md5;
  {
    std::lock_guard digest_lock(digest_mutex_);
    // The swap takes the digest out, so it serves for one archive. Without one, as after the
    // WinHTTP fallback, the file is hashed from disk, with the lock already released.
    md5.swap(engine_md5_);
  }
  if (!md5) return FileMd5(archive);
  for (char& c : *md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return *md5;
}

std::optional<TaskError> Install::DoDownload(const fs::path& archive, const Component& component) {
  {
    std::unique_lock lock(control_mutex_);
    // A pause between two components holds the next one here, before the engine is started. A stop
    // also ends this wait, and is told apart just below.
    control_cv_.wait(lock, [this] { return control_ != InstallControl::kPause; });
    if (control_ == InstallControl::kStop) return TaskError{InstallError::kStopped};
  }
  // Lives for all engine attempts and the fallback of this component, so stall rounds, bonus and
  // the report clock carry over from one attempt to the next.
  Transfer transfer(StallWatch(tuning_.stall_reports, tuning_.stall_resumes));
  drask::Result result = DownloadWithRetry(archive, component, transfer);
  // Only a stop request makes a cancel a stop; a stall restart's cancel is a failed download.
  if (result == drask::CANCELED && StopRequested()) return TaskError{InstallError::kStopped};
  if (result != drask::SUCCESSED) {
    {
      // A digest of an attempt that then failed is not the fallback's file.
      std::lock_guard digest_lock(digest_mutex_);
      engine_md5_.reset();
    }
    TLOG("curl download error, code: {}", static_cast<int>(result));
    std::error_code ec;
    // Whatever the engine left under the archive's name goes first, so the fallback starts from an
    // empty place.
    fs::remove_all(archive, ec);
    http::HttpResponse response = http::WinHttpDownload(component.url, archive, [&](double percent) {
      ReportProgress(transfer.throttle(), percent, component.size, component.type);
    });
    if (response.http_code >= 400 || response.error_code != 0) {
      TLOG("winhttp download error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      return TaskError{InstallError::kDownload,
                       {static_cast<int32_t>(result), response.error_code, response.http_code}};
    }
  }
  return WaitForFileLanded({archive}, tuning_.landed_round);
}

// Returns SUCCESSED, CANCELED on a stop, or the last attempt's result once the attempts are used
// up. That last result can itself be CANCELED when the stall watch ended the attempt, so the
// caller asks StopRequested as well.
drask::Result Install::DownloadWithRetry(const fs::path& archive, const Component& component, Transfer& transfer) {
  drask::Drask& engine = Engine();
  drask::Result result = drask::UNKNOWN_ERROR;
  for (int attempt = 1;; ++attempt) {
    transfer.BeginAttempt(attempt);
    auto done = engine.start(
        component.url, archive.string(), [&transfer, attempt](drask::Result r) { transfer.OnResult(attempt, r); },
        [&transfer, attempt](int64_t total, int64_t received) { transfer.OnProgress(attempt, total, received); },
        [&transfer, attempt](int64_t speed) { transfer.OnSpeed(attempt, speed); });
    {
      std::lock_guard lock(engine_mutex_);
      // Published under the lock so that Stop, on another thread, can wait for this attempt to
      // end.
      transfer_ = done;
    }
    // A stop that came between the last check and this start cancels the new transfer too.
    if (StopRequested()) engine.stop();
    for (bool ended = false; !ended;) {
      Transfer::Facts facts = transfer.Take();
      // Progress that arrived together with the result is still handled in this last round, then
      // the loop ends.
      ended = facts.result.has_value();
      HandleFacts(engine, transfer, facts, component);
    }
    result = done.get();
    TLOG("download {} times, result {}\n", attempt, static_cast<int>(result));
    if (result == drask::SUCCESSED) return result;
    // A stop request ends the retries at once. Any other cancel is the stall watch's
    // restart: a failed attempt.
    if (StopRequested()) return drask::CANCELED;
    engine.stop();
    std::unique_lock lock(control_mutex_);
    // Resume notifies this variable too, but the predicate looks for a stop alone, so a resume
    // does not shorten the pause between attempts.
    control_cv_.wait_for(lock, tuning_.retry_pause, [this] { return control_ == InstallControl::kStop; });
    if (control_ == InstallControl::kStop) return drask::CANCELED;
    // Tested after the pause, so a stop that comes during the last pause still returns as a
    // cancel.
    if (attempt >= kMaxEngineAttempts) return result;
  }
}

void Install::HandleFacts(drask::Drask& engine, Transfer& transfer, const Transfer::Facts& facts,
                          const Component& component) {
  if (facts.progress) {
    const auto [total, received] = *facts.progress;
    // A total of zero or less, when the size is not known, gives 0 percent and avoids the
    // division.
    double percent = total > 0 ? static_cast<double>(received) * 100.0 / static_cast<double>(total) : 0;
    drask::State state = engine.state();
    if (state == drask::State::kDownloading) {
      // A pause that came while the engine was still preparing the transfer did not hold it
      // (the engine drops it then): hold it now. Checked under the control lock, so a
      // resume in between is not undone.
      std::lock_guard lock(control_mutex_);
      if (control_ == InstallControl::kPause) {
        engine.pause();
        state = engine.state();
      }
    }
    if (state == drask::State::kDownloading) {
      double bonus = transfer.stall_watch().bonus();
      // The bonus is shown while the sum stays at or below 98. Bonus 6 at 50 percent shows 56; at
      // 95 percent the sum would be 101, so the plain 95 is shown.
      ReportProgress(transfer.throttle(), bonus + percent > 98 ? percent : bonus + percent, component.size,
                     component.type);
    } else if (state == drask::State::kPaused && pause_announced_.exchange(false)) {
      SendState("paused");
    }
  }
  if (facts.result) return;  // the attempt has ended: nothing left to pause or restart
  {
    // A transfer the user holds is not stalled.
    std::lock_guard lock(control_mutex_);
    if (control_ != InstallControl::kRun) return;
  }
  for (int64_t reported : facts.speeds) {
    const int64_t speed = tuning_.observed_speed ? tuning_.observed_speed(reported) : reported;
    // After a restart the remaining speeds belong to the attempt just cancelled, so they are not
    // fed to the stall watch.
    if (SpeedBasedRetryStrategy(engine, transfer, speed)) return;
  }
}

bool Install::SpeedBasedRetryStrategy(drask::Drask& engine, Transfer& transfer, int64_t speed) {
  switch (transfer.stall_watch().OnSpeed(speed)) {
    case StallWatch::Action::kNone: return false;
    case StallWatch::Action::kRestart:
      // The cancel that follows counts as a failed attempt.
      TLOG("restart drask");
      engine.stop();
      return true;
    case StallWatch::Action::kPauseResume: {
      TLOG("resume drask {} times", transfer.stall_watch().resume_count());
      engine.pause();
      std::unique_lock lock(control_mutex_);
      // The task thread waits here while the engine's reports collect in the Transfer; the next
      // Take returns them as one batch.
      control_cv_.wait_for(lock, tuning_.stall_resume_pause, [this] { return control_ == InstallControl::kStop; });
      // A user's pause or stop that came meanwhile is not undone.
      if (control_ == InstallControl::kRun) engine.resume();
      return false;
    }
  }
  return false;
}

void Install::ReportProgress(ProgressThrottle& throttle, double component_percent, uint64_t component_size,
                             ComponentType component_type) {
  // Set before the throttle, so the status is right even when the report itself is held back.
  SetStatus(StatusCode::kDownloading);
  if (!throttle.Pass(std::chrono::steady_clock::now())) return;
  // Finished archives plus the done part of this one. With 400 bytes in total, 100 finished and a
  // 300-byte component at 50 percent, done is 250 and overall 62.5.
  double done = component_percent / 100.0 * static_cast<double>(component_size) + static_cast<double>(finished_bytes_);
  double overall = total_bytes_ > 0 ? done / static_cast<double>(total_bytes_) * 100.0 : 0;
  SendState("active", static_cast<float>(overall), std::to_string(static_cast<uint64_t>(done)),
            std::to_string(total_bytes_));
  Deliver({StatusCode::kDownloading, component_type, overall, std::nullopt});
}

bool Install::TransferRunning() {
  std::lock_guard lock(engine_mutex_);
  // A zero wait only polls. Before the first transfer the future is not valid and must not be
  // waited on.
  return transfer_.valid() && transfer_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Sets the state first, so the task thread sees the stop whichever wait it is in, then cancels the
// running transfer and blocks until that has ended. The final status is not set here: the task
// thread does that when its step returns kStopped.
void Install::Stop() {
  {
    std::lock_guard lock(control_mutex_);
    control_ = InstallControl::kStop;
  }
  control_cv_.notify_all();
  std::shared_future<drask::Result> transfer;
  {
    std::lock_guard lock(engine_mutex_);
    if (engine_ && engine_->state() != drask::State::kIdle) engine_->stop();
    transfer = transfer_;
  }
  // Waited for outside the lock: the engine's callbacks reach the engine through it.
  if (transfer.valid()) transfer.wait();
}

// Needs no notify, because the waits on control_cv_ look for a stop or for the end of a pause.
// When nothing is downloading, the state alone takes effect: DoDownload holds the next component,
// or HandleFacts pauses the transfer once it runs.
void Install::Pause() {
  {
    std::lock_guard lock(control_mutex_);
    control_ = InstallControl::kPause;
  }
  std::lock_guard lock(engine_mutex_);
  if (engine_ && engine_->state() == drask::State::kDownloading) {
    engine_->pause();
    pause_announced_.store(true);
  }
}

void Install::Resume() {
  {
    std::lock_guard lock(control_mutex_);
    control_ = InstallControl::kRun;
  }
  // Wakes DoDownload when the pause fell between two components; a transfer paused in the engine
  // is resumed separately below.
  control_cv_.notify_all();
  std::lock_guard lock(engine_mutex_);
  if (engine_ && engine_->state() == drask::State::kPaused) engine_->resume();
}

}  // namespace installer
