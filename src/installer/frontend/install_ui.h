// What the installer's windows share: task statuses and store records handed to the window
// thread, the close lock and its timer, the quit box, the feedback group and the exit.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/jobs.h"
#include "http/http_client.h"
#include "installer/diagnosis/feedback.h"
#include "installer/frontend/install_wrapper.h"
#include "installer/report/report.h"
#include "installer/tool/client_update_fetcher.h"
#include "skin/window.h"

namespace installer {

// Window messages of the front-ends (WM_USER + n).
inline constexpr uint32_t kMsgInstallStatus = 0x410;
inline constexpr uint32_t kMsgAppInstallState = 0x411;
inline constexpr uint32_t kMsgFeedbackGroup = 0x412;

inline constexpr int kCloseTimerId = 101010;
inline constexpr uint32_t kCloseLockPerComponentMs = 20000;

// Bounds of every web fetch a window makes (a stalled or endless server must not keep a
// picture or a name from the window, nor the process from its exit).
inline constexpr std::chrono::milliseconds kWindowFetchTotal{4000};
inline constexpr uint64_t kMaxWindowPictureBytes = 2u << 20;
inline constexpr uint64_t kMaxWindowJsonBytes = 1u << 20;

// The durations of a window; tests pass shorter ones.
struct WindowTimings {
  std::chrono::milliseconds close_lock_per_component{kCloseLockPerComponentMs};
  std::chrono::milliseconds fetch_total = kWindowFetchTotal;  // each web fetch, both stacks together
  std::chrono::milliseconds store_poll{5000};                 // how often the store watcher looks
  // How long the SDK window waits for its detail and icon: both fetches are bounded by
  // fetch_total, but the detail request first gathers the machine's facts (graphics and disc
  // probes), which take seconds on a busy machine.
  std::chrono::milliseconds app_info_wait{30000};
};

// The cards and text colours both windows' layouts share.
inline constexpr const char* kStartCard = "install_start_card";
inline constexpr const char* kInstallingCard = "installing_card";
inline constexpr skin::Color kTextWhite = 0xFFFFFFFF;
inline constexpr skin::Color kTextGray = 0xFFA9A9A9;

// 0.18 when an app is installed after the platform, else 1.0.
double ProgressShare();
// The failure text of the progress row for GlobalConfig's install_ui and error.
std::string InstallErrorText();
// The page behind agreement_label (true) or policy_label.
std::string LegalPageUrl(bool agreement);
// Display name of a component type; an absent type counts as the store client.
std::string ComponentName(std::optional<ComponentType> type);
// A store progress text as a fraction 0..1 (clamped); absent when it is not a number.
std::optional<double> ParseStoreProgress(const std::string& text);
// A server may answer 200 with an error page: only a file that decodes is a picture. Its
// header is checked first (format, at most 4096 × 4096); run it on a worker.
bool IsPicture(const std::filesystem::path& file);
// A picture attribute for a file path (quoted when the path could read as attributes).
std::string PictureAttribute(const std::string& file);

// Any thread. Runs `job` as the process runner's job "window worker: <what>"; false when the
// runner is stopping (the job is not run).
bool StartWindowWorker(const std::string& what, base::JobRunner::Job job);
// The limits of one window fetch: `total`, `max_bytes`, given up when `stop` is asked or
// `gave_up` says so.
http::RequestLimits WindowFetchLimits(std::chrono::milliseconds total, uint64_t max_bytes, const base::StopToken& stop,
                                      std::function<bool()> gave_up = {});

// The store's states of an app; its records name them by text (the wire form).
enum class StoreState {
  kUnknown,
  kDownloading,
  kDownloadComplete,
  kInstallStart,
  kInstalling,
  kInstallComplete,
  kDownloadError,
  kInstallError,
  kDownloadPause,
  kDownloadRemoved,
  kStoreExit,
};
// "app_downloading" … "tavrins_store_exit"; kUnknown for any other text.
StoreState ParseStoreState(const std::string& text);

// A store record as the windows read it: parsed once, on the window thread.
struct StoreRecord {
  std::string app_id;  // empty: the record names no app
  StoreState state = StoreState::kUnknown;
  std::string state_text;  // as received, for the log
  std::string progress;    // decimal fraction 0-1 as text
  std::optional<int32_t> app_type;
  std::optional<std::string> engine_name;
  bool is_installing_engine = false;
};
StoreRecord ParseStoreRecord(const InstallerAppInstallState& wire);

// One row of a window's card table: what entering `to` from `from` lays out, the card
// impressions it ends and starts, the auto flag the window keeps afterwards, and what runs once
// `to` is the current card.
enum class CardFlag { kAsAsked, kNo, kYes };
struct CardReport {
  bool enter = false;
  const char* card = nullptr;  // nullptr ends the list
  CardFlag legacy = CardFlag::kAsAsked;
};
template <class Window, class Card>
struct CardTransition {
  Card from;
  Card to;
  void (Window::*lay_out)();  // may be null
  std::array<CardReport, 3> reports;
  CardFlag auto_after;
  void (Window::*then)();  // may be null
};

class InstallUI : public skin::Window, public InstallWrapper {
 public:
  // What the group worker and the window share; the worker keeps it after the window goes.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool init_done = false;
    bool gone = false;
    FeedbackGroup group;

    // Waits up to `timeout`; true when the window went meanwhile or a stop was asked.
    bool WaitGone(std::chrono::milliseconds timeout, const base::StopToken& stop);
    bool IsGone();
  };

  using GroupFetcher = std::function<FeedbackGroup(const http::RequestLimits& limits)>;

  // Starts the worker that fetches the feedback group (FetchKCGroupCfg by default).
  explicit InstallUI(GroupFetcher fetch_group = {}, WindowTimings timings = {});
  ~InstallUI() override;

  std::string GetWindowClassName() const override { return "tavrins_install"; }

  // Any thread: queued for the window thread.
  void OnInstallStatus(const InstallStatus& status) override;
  void OnAppInstallState(const InstallerAppInstallState& state) override;
  // Window thread: the record parsed, dropped when it is not about this window's app, else
  // handed to OnStoreRecord.
  void HandleAppInstallState(const InstallerAppInstallState& state) final;
  // Stops the task, hides the window and closes it. From another thread (a stop request)
  // the window part is handed to the window thread.
  void Exit() override;

  // Window-thread state, read by tests and the derived windows.
  const std::string& current_card() const { return current_card_; }
  bool close_locked() const { return close_locked_; }
  bool close_timer_armed() const { return close_timer_armed_; }
  const FeedbackGroup& feedback_group() const { return group_; }
  const WindowTimings& timings() const { return timings_; }

  // Creates the window; without one (no display, no skin) stores error 106 and says why.
  bool CreateWindowOrFail();

 protected:
  virtual void OnFeedbackGroupReady() {}
  virtual void SetInstallButtonEnabled(bool) {}
  virtual void OnWindowNotify(const skin::Notify& n) = 0;
  // A store record about this window's app.
  virtual void OnStoreRecord(const StoreRecord& record) = 0;
  // Whether a record naming no app, or any record while the window has no app of its own, is
  // this window's (see the windows).
  virtual bool FollowsWholeStore() const = 0;

  // The one way into a card (the window's SwitchCard calls it, and logs): finds the row from
  // `current` to `to` in `table`, lays the card out, reports, makes `to` current, then runs the
  // row's `then`. A change without a row only makes `to` current. `name` names each card.
  template <class Window, class Card, size_t N>
  void EnterCardBy(Window* self, const std::array<CardTransition<Window, Card>, N>& table, Card& current, Card to,
                   bool auto_flag, const char* (*name)(Card)) {
    const Card from = current;
    if (from == to) return;
    const CardTransition<Window, Card>* row = nullptr;
    for (const auto& t : table)
      if (t.from == from && t.to == to) row = &t;
    bool auto_after = false;
    if (row) {
      if (row->lay_out) (self->*(row->lay_out))();
      for (const CardReport& r : row->reports) {
        if (!r.card) break;
        ReportCards(r.enter, r.card, r.legacy == CardFlag::kAsAsked ? auto_flag : r.legacy == CardFlag::kYes);
      }
      auto_after = row->auto_after == CardFlag::kAsAsked ? auto_flag : row->auto_after == CardFlag::kYes;
    }
    current = to;
    current_card_ = name(to);
    auto_ = auto_after;
    if (row && row->then) (self->*(row->then))();
  }

  // The window hooks.
  void InitWindow() override;
  void OnNotify(const skin::Notify& n) override;
  bool OnCustomMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) override;
  bool OnPayloadMessage(uint32_t msg, skin::MessagePayload& payload) override;
  bool OnClose(int result) override;

  // The window's part is over (closed, or never opened): the workers stop waiting for it.
  void ReleaseWorkers();
  // Looks the shared controls up; the derived window calls it from its InitWindow.
  void InitSharedControls();
  // Marks the controls ready: the group worker may now post.
  void SignalInitDone();

  // The close lock: close_btn hidden while locked; the first lock arms a timer that lifts it.
  void SetCloseLocked(bool locked);
  void UnlockClose();
  // The authorize_option click (before the option toggles): store, enable the button, report.
  void OnAgreementToggle();
  // The quit box; true when the user confirms.
  virtual bool ConfirmQuit();
  // A TinyMessageBox owned by this window (tests answer it themselves).
  virtual int ShowMessageBox(const std::string& card_id, const std::string& title, const std::string& content,
                             const std::string& confirm_text, const std::string& cancel_text);
  // The usage events of the window.
  virtual void ReportCards(bool enter, const std::string& card, bool legacy);
  virtual void ReportCardEnd(const std::string& card, bool legacy);
  virtual void ReportClickEvent(const std::string& card, const std::string& element, ReportParams params = {},
                                std::optional<bool> legacy = std::nullopt);
  virtual void ReportError();

  // Runs `call` on the window thread later (from any thread); dropped when the window goes.
  bool RunOnWindowThread(std::function<void()> call);
  const std::shared_ptr<Shared>& shared() const { return shared_; }

  // Sets a control's text and writes it to the log (support reads the log).
  void SetText(skin::Control* control, const std::string& text);
  void SetVisible(skin::Control* control, bool visible);
  // The progress bar, clamped to 0..100.
  void SetProgress(double percent);
  // The install error in red on the progress row.
  void ShowInstallError();
  // A failed or stopped task: closing allowed again, the error shown and reported.
  void ShowFailure();
  // The task's percent of a status (0..100, 0 when absent or not finite) at this window's share.
  double TaskPercent(const InstallStatus& status) const;
  // "N.NN% 正在下载{what}，请稍后..." and the bar at `percent`.
  void ShowDownloading(double percent, const std::string& what);
  // "正在安装{what}，请稍后...".
  void ShowInstalling(const std::string& what);
  // The store's download progress of `what` in a record, after the platform's share; false
  // (and nothing shown) when the progress is not a number.
  bool ShowStoreDownloading(const StoreRecord& record, const std::string& what);

  skin::Control* main_card_ = nullptr;
  skin::Button* close_btn_ = nullptr;
  skin::Control* install_start_card_ = nullptr;
  skin::Option* authorize_option_ = nullptr;
  skin::Button* agreement_label_ = nullptr;
  skin::Button* policy_label_ = nullptr;
  skin::Control* installing_card_ = nullptr;
  skin::Label* installing_precent_label_ = nullptr;
  skin::Progress* installing_progress_ = nullptr;

  FeedbackGroup group_;
  std::string product_name_;
  double progress_share_ = 1.0;
  bool close_locked_ = false;
  bool close_timer_armed_ = false;
  bool quit_box_open_ = false;
  bool exited_ = false;
  std::thread::id window_thread_;
  const WindowTimings timings_;

 private:
  // Written only by EnterCardBy.
  std::string current_card_;
  bool auto_ = false;
  std::shared_ptr<Shared> shared_;
};

}  // namespace installer
