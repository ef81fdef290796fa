/*
 * Holds what the install windows share: progress and store records turned into text and bar
 * values, the rules for when the window may close, and the hand-over of work between threads.
 * Status callbacks post payload messages, which OnPayloadMessage handles on the window thread.
 * Construction starts a worker that fetches the feedback group, waits for SignalInitDone and then
 * posts a message to pick up the result. The state they exchange lives in Shared, guarded by its
 * mutex and co-owned by the worker, which learns from ReleaseWorkers that the window is gone.
 */
#include "installer/frontend/install_ui.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/frontend/tiny_message_box.h"
#include "logger/logger.h"
#include "platform/resources.h"
#include "skin/picture.h"

namespace installer {

// The fraction of the bar that the task itself fills; a store download gets the rest. With 0.18, a
// task at 50% shows as 9%, and a store download at 0.5 as 0.5 * 0.82 * 100 + 18 = 59%.
double ProgressShare() { return GlobalConfig::Instance().install_priority != InstallPriority::kPlatform ? 0.18 : 1.0; }

// The SDK window has one text for every error. Elsewhere the component info and download errors
// point to the network, and other codes get the general text.
std::string InstallErrorText() {
  const auto& config = GlobalConfig::Instance();
  if (config.install_ui == InstallUi::kSdkWindow) return "安装失败，请重新尝试下载";
  const InstallError code = RunOutcome::Instance().error().code;
  if (code == InstallError::kCompInfoRequest || code == InstallError::kDownload || code == InstallError::kCompInfoInvalid)
    return "网络下载失败，请检查网络后重新安装";
  return "安装失败，请重试";
}

std::string LegalPageUrl(bool agreement) {
  // Settings of the build, overridable from the environment.
  const char* v = std::getenv(agreement ? "TAVRINS_AGREEMENT_URL" : "TAVRINS_PRIVACY_URL");
  // A variable that is set but empty counts as unset.
  if (v && *v) return v;
  return agreement ? "https://www.orvenic.com/tavrins/agreement.html" : "https://www.orvenic.com/tavrins/privacy.html";
}

namespace {

constexpr skin::Color kErrorRed = 0xFFFF0055;
// How often a worker waiting for the window looks whether a stop was asked.
constexpr std::chrono::milliseconds kStopPoll{50};
}  // namespace

bool StartWindowWorker(const std::string& what, base::JobRunner::Job job) {
  return base::JobRunner::Process().Start("window worker: " + what, std::move(job));
}

// The stop token and `gave_up` are captured by value, so `cancelled` can be polled after this call
// has returned. An empty `gave_up` is tested first, since calling an empty std::function throws.
http::RequestLimits WindowFetchLimits(std::chrono::milliseconds total, uint64_t max_bytes, const base::StopToken& stop,
                                      std::function<bool()> gave_up) {
  http::RequestLimits limits;
  limits.total = total;
  limits.max_body_bytes = max_bytes;
  limits.cancelled = [stop, gave_up = std::move(gave_up)] { return stop.stop_requested() || (gave_up && gave_up()); };
  return limits;
}

// Returns true when the window is gone or a stop was asked, so a caller that must tell them apart
// has to check the token itself; false means the timeout passed. Takes the mutex, so it must not
// be called with it held.
bool InstallUI::Shared::WaitGone(std::chrono::milliseconds timeout, const base::StopToken& stop) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex);
  while (!gone && !stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    // The stop token is only noticed by polling, hence the short slices: with 120 ms left the
    // waits are at most 50, 50 and 20 ms. The fixed deadline keeps early wake-ups from extending
    // the total.
    cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kStopPoll));
  }
  return true;
}

bool InstallUI::Shared::IsGone() {
  std::lock_guard lock(mutex);
  return gone;
}

InstallUI::InstallUI(GroupFetcher fetch_group, WindowTimings timings)
    : group_(DefaultFeedbackGroup()),
      product_name_(ProductName()),
      progress_share_(ProgressShare()),
      window_thread_(std::this_thread::get_id()),
      timings_(timings),
      shared_(std::make_shared<Shared>()) {
  // Must precede the worker's start: from then on the group is shared between threads and needs
  // the mutex.
  shared_->group = group_;
  if (!fetch_group) fetch_group = [](const http::RequestLimits& limits) { return FetchKCGroupCfg(limits); };
  // The worker owns a share of the state: it may finish long after the window is gone, and
  // its wait for the controls ends when the window goes without ever initialising.
  StartWindowWorker("feedback group", [shared = shared_, fetch = std::move(fetch_group), target = handle(),
                                       total = timings_.fetch_total](const base::StopToken& stop) {
    // Fetched without the mutex, so the window thread never waits for the network. The request is
    // cancelled by a stop or by the window going.
    FeedbackGroup group =
        fetch(WindowFetchLimits(total, kMaxWindowJsonBytes, stop, [shared] { return shared->IsGone(); }));
    std::unique_lock lock(shared->mutex);
    shared->group = std::move(group);
    // Initialisation may have finished during the fetch, so the flags are tested before the first
    // wait.
    while (!shared->init_done && !shared->gone) {
      if (stop.stop_requested()) return;
      shared->cv.wait_for(lock, kStopPoll);
    }
    // Still under the lock, so ReleaseWorkers cannot mark the window gone between this check and
    // the post.
    if (!shared->gone) skin::Window::PostTo(target, kMsgFeedbackGroup);
  });
}

InstallUI::~InstallUI() {
  ReleaseWorkers();
  DetachIpc();
}

// Ends the worker's wait and, through IsGone, cancels a fetch still running. The flag is set under
// the mutex so that a waiter cannot test it, miss the change and then miss the notification too.
void InstallUI::ReleaseWorkers() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->gone = true;
  }
  shared_->cv.notify_all();
}

void InstallUI::OnInstallStatus(const InstallStatus& status) {
  skin::Window::PostTo(handle(), kMsgInstallStatus, skin::MakePayload(status));
}

void InstallUI::OnAppInstallState(const InstallerAppInstallState& state) {
  skin::Window::PostTo(handle(), kMsgAppInstallState, skin::MakePayload(state));
}

bool InstallUI::RunOnWindowThread(std::function<void()> call) {
  return skin::Window::PostTaskTo(handle(), std::move(call));
}

void InstallUI::InitSharedControls() {
  // Recorded again because Exit compares against it, and the window may be set up on another
  // thread than the one that ran the constructor.
  window_thread_ = std::this_thread::get_id();
  main_card_ = FindControl("main_card");
  close_btn_ = Find<skin::Button>("close_btn");
  install_start_card_ = FindControl(kStartCard);
  authorize_option_ = Find<skin::Option>("authorize_option");
  agreement_label_ = Find<skin::Button>("agreement_label");
  policy_label_ = Find<skin::Button>("policy_label");
  installing_card_ = FindControl(kInstallingCard);
  installing_precent_label_ = Find<skin::Label>("installing_precent_label");
  installing_progress_ = Find<skin::Progress>("installing_progress");
}

void InstallUI::InitWindow() { InitSharedControls(); }

// Lets the worker post kMsgFeedbackGroup. Call it only when the window is ready for
// OnFeedbackGroupReady, which that message triggers.
void InstallUI::SignalInitDone() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->init_done = true;
  }
  shared_->cv.notify_all();
}

// Keeps the close lock's timer for itself and passes other notifications to OnWindowNotify.
// Killing the timer makes it a one-shot.
void InstallUI::OnNotify(const skin::Notify& n) {
  if (n.type == "timer" && n.sender == close_btn_ && n.wparam == kCloseTimerId) {
    TLOG("close lock timer fired");
    UnlockClose();
    KillTimer(close_btn_, kCloseTimerId);
    return;
  }
  OnWindowNotify(n);
}

// Both messages count as handled even when the payload does not hold the expected type; such a
// payload is dropped.
bool InstallUI::OnPayloadMessage(uint32_t msg, skin::MessagePayload& payload) {
  if (msg == kMsgInstallStatus) {
    if (auto* status = skin::PayloadAs<InstallStatus>(payload)) HandleInstallStatus(*status);
    return true;
  }
  if (msg == kMsgAppInstallState) {
    if (auto* state = skin::PayloadAs<InstallerAppInstallState>(payload)) HandleAppInstallState(*state);
    return true;
  }
  return false;
}

// Matches the whole text, case included. Anything else becomes kUnknown, while ParseStoreRecord
// keeps the original text beside the state.
StoreState ParseStoreState(const std::string& text) {
  // clang-format off
  static const std::pair<const char*, StoreState> kStates[] = {
      {"app_downloading", StoreState::kDownloading},
      {"app_download_complete", StoreState::kDownloadComplete},
      {"app_install_start", StoreState::kInstallStart},
      {"app_installing", StoreState::kInstalling},
      {"app_install_complete", StoreState::kInstallComplete},
      {"app_download_error", StoreState::kDownloadError},
      {"app_install_error", StoreState::kInstallError},
      {"app_download_pause", StoreState::kDownloadPause},
      {"app_download_removed", StoreState::kDownloadRemoved},
      {"tavrins_store_exit", StoreState::kStoreExit},
  };
  // clang-format on
  for (const auto& [name, state] : kStates)
    if (text == name) return state;
  return StoreState::kUnknown;
}

StoreRecord ParseStoreRecord(const InstallerAppInstallState& wire) {
  return StoreRecord{wire.app_id,      ParseStoreState(wire.state), wire.state, wire.progress, wire.app_type,
                     wire.engine_name, wire.is_installing_engine};
}

// Equal ids pass, two empty ones included. A window that follows the whole store also accepts a
// record when either side has no id: if ours is "12", a record without an id passes but one for
// "34" does not.
void InstallUI::HandleAppInstallState(const InstallerAppInstallState& state) {
  const StoreRecord record = ParseStoreRecord(state);
  const std::string& ours = GlobalConfig::Instance().app_id;
  // The store reports every app it handles; only ours moves this window.
  const bool about_ours = record.app_id == ours || (FollowsWholeStore() && (record.app_id.empty() || ours.empty()));
  if (!about_ours) {
    TLOG("store record of another app ignored: {} {}", record.app_id, record.state_text);
    return;
  }
  OnStoreRecord(record);
}

bool InstallUI::OnCustomMessage(uint32_t msg, uintptr_t, intptr_t) {
  if (msg != kMsgFeedbackGroup) return false;
  {
    // Copied under the lock, which is released before OnFeedbackGroupReady, so that the callback
    // does not run with the mutex held.
    std::lock_guard lock(shared_->mutex);
    group_ = shared_->group;
  }
  OnFeedbackGroupReady();
  return true;
}

// Hides and disables the close button while components are being installed. The timer started here
// lifts the lock even if no later status does.
void InstallUI::SetCloseLocked(bool locked) {
  if (close_btn_) {
    SetVisible(close_btn_, !locked);
    close_btn_->SetEnabled(!locked);
  }
  close_locked_ = locked;
  // Armed at the first lock only; locking again neither restarts nor extends the timer.
  if (locked && !close_timer_armed_) {
    const auto per_component = static_cast<uint32_t>(timings_.close_lock_per_component.count());
    uint32_t elapse = per_component;
    // Three components allow three times the single limit. A count of zero is raised to one, as a
    // zero delay would lift the lock at once.
    if (install()) elapse = per_component * uint32_t(std::max<size_t>(1, install()->component_count()));
    if (close_btn_) SetTimer(close_btn_, kCloseTimerId, elapse);
    close_timer_armed_ = true;
    TLOG("close locked, timer {} ms", elapse);
  }
}

void InstallUI::UnlockClose() {
  if (close_btn_) {
    SetVisible(close_btn_, true);
    close_btn_->SetEnabled(true);
  }
  if (close_locked_) TLOG("close unlocked");
  close_locked_ = false;
}

// The new choice is the opposite of what IsSelected returns at this moment. Without the option
// control it counts as not accepted, and the install button is disabled.
void InstallUI::OnAgreementToggle() {
  const bool accepted = authorize_option_ && !authorize_option_->IsSelected();
  choices_.agreement_accepted = accepted;
  SetInstallButtonEnabled(accepted);
  ReportClickEvent(kStartCard, "authorize_option", {{"setup", accepted ? "enable" : "disable"}});
}

// Returns whether the window may close. The order matters: a requested stop overrides the close
// lock, and the lock is tested before the user is asked.
bool InstallUI::OnClose(int) {
  // A stop (a request, a signal) ends the run whatever the window was showing.
  if (exit_requested()) return true;
  if (close_locked_) {
    TLOG("close refused: components are being installed");
    return false;
  }
  if (quit_box_open_) return false;  // the box already asks
  ReportClickEvent(current_card_, "close_btn");
  // The box runs its own message loop, so another close request can arrive before ConfirmQuit
  // returns; the flag stops it from opening a second box.
  quit_box_open_ = true;
  bool confirmed = ConfirmQuit();
  quit_box_open_ = false;
  if (!confirmed) return false;
  // The box ran a loop of its own: an install stage may have begun while it was open.
  if (close_locked_) {
    TLOG("quit confirmed while components are being installed; closing refused");
    return false;
  }
  // A stop may have arrived while the box was open; it ends the run itself, so Exit is not called
  // again here.
  if (exit_requested()) return true;
  Exit();
  return true;
}

bool InstallUI::ConfirmQuit() {
  return ShowMessageBox("quit_install_card", "退出安装", fmt::format("确定要退出安装{}程序吗？", product_name_), "退出",
                        "取消") == kBoxConfirm;
}

int InstallUI::ShowMessageBox(const std::string& card_id, const std::string& title, const std::string& content,
                              const std::string& confirm_text, const std::string& cancel_text) {
  TLOG("message box {}: {}", card_id, content);
  return TinyMessageBox::Show(this, card_id, current_card_, title, content, group_, confirm_text, cancel_text);
}

// May be called from any thread, but the window is closed only on its own. From elsewhere,
// InstallWrapper::Exit runs at once and then again in the posted call, so it has to tolerate a
// second run.
void InstallUI::Exit() {
  if (std::this_thread::get_id() != window_thread_) {
    // A stop request from another process: stop the task here, close on the window thread.
    InstallWrapper::Exit();
    RunOnWindowThread([this] { Exit(); });
    return;
  }
  // Reached on the window thread only, so the flag needs no lock. It makes a posted Exit that
  // follows an earlier one do nothing.
  if (exited_) return;
  exited_ = true;
  // Hidden first, because stopping the task below can take a while.
  ShowWindow(false);
  InstallWrapper::Exit();
  Close(1);
  ReportCardEnd(current_card_, auto_);
}

void InstallUI::ReportCards(bool enter, const std::string& card, bool legacy) {
  ReportCardImpressions(enter, card, legacy, choices_);
}

void InstallUI::ReportCardEnd(const std::string& card, bool legacy) { ReportCurrentCardEnd(card, legacy, choices_); }

void InstallUI::ReportClickEvent(const std::string& card, const std::string& element, ReportParams params,
                                 std::optional<bool> legacy) {
  ReportClick(card, element, std::move(params), legacy);
}

// The error and elapsed time come from RunOutcome, so the error must be set there beforehand.
// Without an install the component name is sent empty.
void InstallUI::ReportError() {
  ReportInstallError(RunOutcome::Instance().error(), install() ? install()->current_component() : std::string(),
                     RunOutcome::Instance().elapsed_ticks());
}

void InstallUI::SetText(skin::Control* control, const std::string& text) {
  if (!control) return;
  control->SetText(text);
  TLOG("{}: {}", control->name(), text);
}

void InstallUI::SetVisible(skin::Control* control, bool visible) {
  if (control) control->SetVisible(visible);
}

// No type at all gives entry 1, while a value outside 0 to 6 gives entry 0, "Other". A new
// component type needs both a name here and a higher upper bound.
std::string ComponentName(std::optional<ComponentType> type) {
  static const char* const kNames[] = {"Other",     "Kwzora组件",   "虚拟化组件",  "Android子系统",
                                       "Moravy小程序组件", "云游戏组件", "KC小程序组件"};
  int index = type ? static_cast<int>(*type) : 1;
  if (index < 0 || index > 6) index = 0;
  return kNames[index];
}

// The whole text must be a finite number: "0.5" gives 0.5, while "", "0.5%" and "nan" give
// nothing. Values out of range are clamped, so "1.7" gives 1.0.
std::optional<double> ParseStoreProgress(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return std::clamp(value, 0.0, 1.0);
}

// A name with '=' would read as an attribute list, so it is wrapped: a=b.png becomes
// file='a=b.png'. A name containing a quote is returned as it is, since the quote would end the
// wrapped value early.
std::string PictureAttribute(const std::string& file) {
  if (file.find('=') == std::string::npos || file.find('\'') != std::string::npos) return file;
  return "file='" + file + "'";
}

bool IsPicture(const std::filesystem::path& file) { return skin::DecodesAsPicture(file); }

bool InstallUI::CreateWindowOrFail() {
  std::string error;
  if (!Create(nullptr, product_name_, &error)) {
    // Without a display (or without the skin) there is no window to fall back on: say so
    // and end with an error code of our own, rather than install unseen.
    TLOG("install window cannot open: {}", error);
    std::cerr << "TavrinsInstaller: the install window cannot open (" << error
              << "); start it on a desktop, or use --mode 2 for a silent install" << std::endl;
    // Set before ReportError, which reads the error back from RunOutcome.
    RunOutcome::Instance().SetError(TaskError{InstallError::kWindowUnavailable, {}, error});
    ReportError();
    return false;
  }
  if (auto icon = platform::FindResource("ICON", 101)) SetIcon(*icon);
  CenterWindow();
  return true;
}

// NaN has to be caught before the clamp, which would let it through to an undefined conversion to
// int. The bar takes whole percents, rounded down: 99.9 shows as 99.
void InstallUI::SetProgress(double percent) {
  if (!std::isfinite(percent)) percent = 0;
  percent = std::clamp(percent, 0.0, 100.0);
  if (installing_progress_) installing_progress_->SetValue(static_cast<int>(percent));
}

void InstallUI::ShowInstallError() {
  SetText(installing_precent_label_, InstallErrorText());
  if (installing_precent_label_) installing_precent_label_->SetTextColor(kErrorRed);
}

// Unlocks first, so the user can leave a failed install without waiting for the close lock's
// timer.
void InstallUI::ShowFailure() {
  UnlockClose();
  ShowInstallError();
  ReportError();
}

// Scales the task's own percentage to its part of the bar: 100 with a share of 0.18 gives 18. A
// missing or non-finite value counts as 0.
double InstallUI::TaskPercent(const InstallStatus& status) const {
  const double p = status.percent.value_or(0);
  return (std::isfinite(p) ? std::clamp(p, 0.0, 100.0) : 0.0) * progress_share_;
}

// The text keeps two decimals and the bar drops them: 42.678 reads "42.68%" with the bar at 42.
void InstallUI::ShowDownloading(double percent, const std::string& what) {
  SetText(installing_precent_label_, fmt::format("{:.2f}% 正在下载{}，请稍后...", percent, what));
  SetProgress(percent);
}

void InstallUI::ShowInstalling(const std::string& what) {
  SetText(installing_precent_label_, fmt::format("正在安装{}，请稍后...", what));
}

// Returns false and leaves the window as it was when the progress is not a number.
bool InstallUI::ShowStoreDownloading(const StoreRecord& record, const std::string& what) {
  auto p = ParseStoreProgress(record.progress);
  if (!p) {
    TLOG("store progress is not a number: {}", record.progress);
    return false;
  }
  // Maps 0 to 1 onto what the task left of the bar: with a share of 0.18, 0 gives 18 and 1 gives
  // 100, so the bar carries on from where a completed task ended.
  ShowDownloading(*p * (1 - progress_share_) * 100 + progress_share_ * 100, what);
  return true;
}

}  // namespace installer
