/*
 * Drives the main installer window from its first card to its exit. Cards change through
 * SwitchCard, whose table lays a card out, reports it and, for the complete card, runs the
 * finishing action and closes the window. Task statuses and store records arrive on the window
 * thread and move the progress card on, while the picture downloads, the store watcher and the
 * folder picker work beside it and hand results back through locked state, posted calls or a
 * callback. What the user picks gathers in choices_, which StartInstall fills from the controls
 * and CreateShortcuts reads at the end.
 */
#include "installer/frontend/install_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "env_detect/disk_probe.h"
#include "http/http_client.h"
#include "installer/config/registration.h"
#include "installer/frontend/feedback_tip_box.h"
#include "installer/frontend/folder_picker.h"
#include "installer/task/install_impl.h"
#include "installer/tool/launch_market.h"
#include "logger/logger.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "settings/settings_store.h"
#include "skin/picture.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCustomCard = "custom_install_card";
constexpr const char* kCompleteCard = "install_complete_card";

const char* Enable(bool on) { return on ? "enable" : "disable"; }

// A missing control is skipped, so a skin without the button only loses its pictures.
void SetButtonImages(skin::Button* b, const std::string& normal, const std::string& hot, const std::string& pushed) {
  if (!b) return;
  b->SetNormalImage(normal);
  b->SetHotImage(hot);
  b->SetPushedImage(pushed);
}

}  // namespace

// Gives the id back unchanged or an empty string, never a repaired id. "com.game-1" passes; "a/b",
// "a..b" and ids with non-ASCII letters come back empty. The rule must stay strict because the
// result becomes part of a folder that DownloadCarouselImages deletes with its whole tree.
std::string FolderSafeAppId(const std::string& app_id) {
  if (app_id.empty() || app_id.find("..") != std::string::npos) return {};
  for (char c : app_id) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return {};
  }
  return app_id;
}

fs::path CarouselFolder() {
  const auto& config = GlobalConfig::Instance();
  std::string app = FolderSafeAppId(config.app_id);
  if (app.empty()) {
    // An absent id is normal and stays quiet; only an id that was given and refused is logged.
    // Both end in the same folder name, so channel 12 gives "12_Tavrins".
    if (!config.app_id.empty()) TLOG("app id unusable as a folder name: {}", config.app_id);
    app = "Tavrins";
  }
  return settings::SettingsStore::Instance().TempDir(2) / fmt::format("{}_{}", config.channel_id, app);
}

// Runs on a worker and shares only `state` with the window. The lock is taken for short reads and
// writes and never held across a download, so ShowCarousel on the window thread does not wait for
// the network.
void DownloadCarouselImages(const std::shared_ptr<CarouselState>& state, const fs::path& folder,
                            std::chrono::milliseconds total, const base::StopToken& stop) {
  // Starts from an empty folder, so pictures of an earlier run are not mixed with this one's.
  RemoveDirectoryTree(folder);
  // The callback lets a running download end early once the window's destructor sets `stop`; the
  // check at the top of the loop only acts between pictures.
  const http::RequestLimits limits = WindowFetchLimits(total, kMaxWindowPictureBytes, stop, [state] {
    std::lock_guard lock(state->mutex);
    return state->stop;
  });
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (size_t i = 0;; ++i) {
    std::string url;
    {
      // The url is copied out under the lock, since the entry must not be read once the lock is
      // released. Running past the last entry is the normal end of the loop.
      std::lock_guard lock(state->mutex);
      if (state->stop || i >= state->entries.size()) return;
      url = state->entries[i].url;
    }
    fs::path file = folder / fmt::format("carousel_{}.png", i);
    // If clearing the folder failed, an old file of this name could otherwise pass the checks
    // below as the new download.
    fs::remove(file, ec);
    bool ok = !http::HttpDownload(url, file, limits).Failed();
    // The second HTTP stack is tried only after a real failure; once the fetch was given up,
    // another attempt would just delay the exit.
    if (!ok && !limits.cancelled()) ok = !http::WinHttpDownload(url, file, {}, limits).Failed();
    ok = ok && fs::is_regular_file(file, ec);
    // A server may answer 200 with an error page: only a picture counts.
    if (ok && !IsPicture(file)) {
      TLOG("carousel picture does not decode: {}", file.string());
      ok = false;
    }
    TLOG("carousel {} {}: {}", i, url, ok ? "available" : "unavailable");
    std::lock_guard lock(state->mutex);
    // The index is checked again because the lock was released during the download. The path is
    // stored even on failure, which does no harm: ShowCarousel reads paths only when every entry
    // is marked downloaded.
    if (i < state->entries.size()) {
      state->entries[i].path = file;
      state->entries[i].downloaded = ok;
    }
  }
}

// The entries are filled before the worker starts, so it sees the full list. If the worker cannot
// start, nothing is marked downloaded and the carousel keeps the skin's own pictures.
InstallWindow::InstallWindow(GroupFetcher fetch_group, WindowTimings timings)
    : InstallUI(std::move(fetch_group), timings), carousel_(std::make_shared<CarouselState>()) {
  carousel_->entries = GlobalConfig::Instance().carousel_images;
  if (!carousel_->entries.empty()) {
    // The captures hold a share of the state and copies of the folder and limit, not `this`, so
    // the worker may outlive the window. CarouselFolder runs here, on the constructing thread.
    StartWindowWorker("carousel pictures", [state = carousel_, folder = CarouselFolder(),
                                            total = timings_.fetch_total](const base::StopToken& stop) {
      DownloadCarouselImages(state, folder, total, stop);
      // IsPicture decodes on this worker thread, so the decoder's per-thread state is released on
      // the same thread before the job ends.
      skin::ReleasePictureThreadState();
    });
  }
}

// Tells the picker and the picture worker to give up without waiting for either. The guard is
// released at the end of the body, before the members go, and the worker's own share keeps the
// mutex alive after that.
InstallWindow::~InstallWindow() {
  if (picker_cancel_) picker_cancel_->store(true);
  std::lock_guard lock(carousel_->mutex);
  carousel_->stop = true;
}

// Order matters: controls are looked up first, then filled from the configuration, and
// SignalInitDone comes last because the group worker may post from then on and its handler needs
// the label and its template.
void InstallWindow::InitWindow() {
  InitSharedControls();
  mini_btn_ = Find<skin::Button>("mini_btn");
  display_card_ = FindControl("display_card");
  main_display_card_ = FindControl("main_display_card");
  main_logo_card_ = FindControl("main_logo_card");
  app_logo_card_ = FindControl("app_logo_card");
  app_install_name_label_ = Find<skin::Label>("app_install_name_label");
  app_install_tips_label_ = Find<skin::Label>("app_install_tips_label");
  installing_display_card_ = FindControl("installing_display_card");
  install_btn_ = Find<skin::Button>("install_btn");
  expand_btn_ = Find<skin::Button>("expand_btn");
  expand_label_ = Find<skin::Button>("expand_label");
  custom_install_card_ = FindControl("custom_install_card");
  install_path_edit_ = Find<skin::Edit>("install_path_edit");
  browse_btn_ = Find<skin::Button>("browse_btn");
  start_menu_option_ = Find<skin::Option>("start_menu_option");
  desktop_link_option_ = Find<skin::Option>("desktop_link_option");
  auto_start_option_ = Find<skin::Option>("auto_start_option");
  feedback_icon_ = Find<skin::Button>("feedback_icon");
  feedback_label_ = Find<skin::Button>("feedback_label");
  install_complete_card_ = FindControl("install_complete_card");
  complete_btn_ = Find<skin::Button>("complete_btn");

  SetVisible(FindControl("title_tag_label"), false);
  SetVisible(FindControl("main_logo_tag_label"), false);
  // The hidden tag's room goes to the minimise button.
  if (mini_btn_) mini_btn_->SetPadding({498, 16, 0, 0});
  for (int i = 0; i < 4; ++i) carousel_btn_[i] = Find<skin::Button>(fmt::format("carousel_{}_btn", i));

  const auto& config = GlobalConfig::Instance();
  // The box holds the Windows form of the path; StartInstall and the browse button convert it back
  // with FromWindowsPath.
  SetText(install_path_edit_, platform::ToWindowsPath(config.install_dir));
  if (start_menu_option_) start_menu_option_->Selected(config.create_start_menu_link != 0);
  if (desktop_link_option_) desktop_link_option_->Selected(config.create_desktop_link != 0);
  if (auto_start_option_) auto_start_option_->Selected(config.auto_start_market != 0);

  // The template is saved before the first refresh overwrites the label. Without it the "{}" would
  // be gone when the group number arrives and the label is filled a second time.
  if (feedback_label_) feedback_label_template_ = feedback_label_->GetText();
  RefreshFeedbackLabel();
  SignalInitDone();
}

// In immediate mode the install starts before the window is shown, so the user first sees the
// progress card. StartInstall then reads the controls as InitWindow filled them.
void InstallWindow::ShowFirstCard() {
  const auto& config = GlobalConfig::Instance();
  SwitchCard(Card::kStart, config.install_mode == InstallMode::kImmediate);
  if (config.install_mode == InstallMode::kImmediate) {
    StartInstall();
  } else {
    UpdateLogoCard(Card::kStart);
    // Has to follow SwitchCard: while card_ is still kNone, SetInstallButtonEnabled returns
    // without doing anything. The button stays off until the agreement is ticked.
    SetInstallButtonEnabled(false);
    SetVisible(install_start_card_, true);
    SetVisible(custom_install_card_, false);
  }
  ShowWindow(true);
  BringToFront();
}

void InstallWindow::Exec() {
  // Logged here: readers of the log look for this line under "Exec".
  if (IsAlreadyInstalled()) TLOG("tavrins already install");
  RunWindow();
  // Shutdown waits for the workers; none of them may wait for this window any longer.
  ReleaseWorkers();
}

void InstallWindow::RunWindow() {
  if (!CreateWindowOrFail()) return;
  if (IsAlreadyInstalled()) {
    // This one call does the whole job: the row from kNone to kComplete creates the shortcuts,
    // launches what is due and exits. The window is not shown and no loop is needed.
    SwitchCard(Card::kComplete, true);
    return;
  }
  ShowFirstCard();
  skin::RunLoopUntil([this] { return !IsAlive(); });
}

void InstallWindow::UpdateLogoCard(Card card) {
  const auto& config = GlobalConfig::Instance();
  // The app's own logo appears only when an app is to be opened and the installer did not come
  // from the SDK; SetInstallButtonEnabled uses the same test, so logo and button style agree.
  if (config.HasAppToPullUp() && !config.IsSdkSource()) {
    SetVisible(main_logo_card_, false);
    SetVisible(app_logo_card_, true);
    SetText(app_install_name_label_, product_name_);
    if (card == Card::kComplete && install_priority_ == InstallPriority::kAppFollows) {
      SetText(app_install_tips_label_, fmt::format("点击立即打开，自动为您打开{}", product_name_));
    } else {
      SetText(app_install_tips_label_, fmt::format("安装{}，在电脑端使用{}", kPlatformBrand, product_name_));
    }
  } else {
    SetVisible(main_logo_card_, true);
    SetVisible(app_logo_card_, false);
  }
}

void InstallWindow::SetInstallButtonEnabled(bool enabled) {
  // Outside the start and custom cards the call is ignored, so a late agreement change cannot
  // bring the button back to life during the install.
  if (!install_btn_ || (card_ != Card::kStart && card_ != Card::kCustom)) return;
  install_btn_->SetEnabled(enabled);
  const auto& config = GlobalConfig::Instance();
  if (config.HasAppToPullUp() && !config.IsSdkSource()) {
    if (enabled) {
      SetButtonImages(install_btn_, "img/main_app_btn_normal.png", "img/main_app_btn_hover.png",
                      "img/main_app_btn_hover.png");
    } else {
      SetButtonImages(install_btn_, "img/main_app_btn_disable.png", "img/main_app_btn_disable.png",
                      "img/main_app_btn_disable.png");
    }
    install_btn_->SetDisabledImage("img/main_app_btn_disable.png");
    install_btn_->SetTextPadding({25, 0, 0, 0});
  } else {
    SetButtonImages(install_btn_, "img/main_btn_normal.png", "img/main_btn_hover.png", "img/main_btn_hover.png");
    install_btn_->SetDisabledImage("img/main_btn_disable.png");
  }
  install_btn_->SetTextColor(enabled ? kTextWhite : kTextGray);
  install_btn_->SetDisabledTextColor(kTextGray);
}

const char* InstallWindow::CardName(Card card) {
  switch (card) {
    case Card::kStart: return kStartCard;
    case Card::kCustom: return kCustomCard;
    case Card::kInstalling: return kInstallingCard;
    case Card::kComplete: return kCompleteCard;
    case Card::kNone: break;
  }
  // kNone has no name; the empty string also serves any value outside the enum.
  return "";
}

// The custom card lies over the start card: leaving both for the progress ends both.
// clang-format off
const std::array<InstallWindow::Transition, 7> InstallWindow::kCards = {{
    {Card::kNone, Card::kStart, nullptr, {{{true, kStartCard}}}, CardFlag::kAsAsked, nullptr},
    {Card::kStart, Card::kCustom, &InstallWindow::LayOutCustom, {{{true, kCustomCard}}}, CardFlag::kNo, nullptr},
    {Card::kCustom, Card::kStart, &InstallWindow::LayOutStartFromCustom, {{{false, kCustomCard}}}, CardFlag::kNo,
     nullptr},
    {Card::kStart, Card::kInstalling, &InstallWindow::LayOutInstalling,
     {{{false, kStartCard}, {true, kInstallingCard}}}, CardFlag::kNo, nullptr},
    {Card::kCustom, Card::kInstalling, &InstallWindow::LayOutInstallingFromCustom,
     {{{false, kStartCard}, {false, kCustomCard}, {true, kInstallingCard}}}, CardFlag::kNo, nullptr},
    {Card::kInstalling, Card::kComplete, &InstallWindow::StopCarousel,
     {{{false, kInstallingCard}, {true, kCompleteCard, CardFlag::kYes}}}, CardFlag::kYes,
     &InstallWindow::ShowInstallComplete},
    // Already installed: the window completes at once.
    {Card::kNone, Card::kComplete, nullptr, {{{true, kCompleteCard, CardFlag::kYes}}}, CardFlag::kYes,
     &InstallWindow::ShowInstallComplete},
}};
// clang-format on

void InstallWindow::SwitchCard(Card to, bool auto_flag) {
  // Entering the current card again does nothing, so the finishing action runs once even if a
  // store record and the store watcher both ask for the complete card.
  if (card_ == to) return;
  if (card_ != Card::kNone) TLOG("card {} -> {}", CardName(card_), CardName(to));
  EnterCardBy(this, kCards, card_, to, auto_flag, &InstallWindow::CardName);
}

void InstallWindow::LayOutCustom() {
  // The window grows from 480 to 580 high to make room for the options. The start card is not
  // hidden, as its install and expand buttons are still in use.
  ResizeClient(664, 580);
  if (main_card_) main_card_->SetBkImage("img/bkg_custom_install.png");
  SetButtonImages(expand_btn_, "img/expand_up_btn_normal.png", "img/expand_up_btn_hover.png",
                  "img/expand_up_btn_hover.png");
  SetVisible(custom_install_card_, true);
}

void InstallWindow::LayOutStartFromCustom() {
  // Undoes each change of LayOutCustom: height, background, arrow pictures and the options'
  // visibility.
  ResizeClient(664, 480);
  if (main_card_) main_card_->SetBkImage("img/bkg_main.png");
  SetButtonImages(expand_btn_, "img/expand_down_btn_normal.png", "img/expand_down_btn_hover.png",
                  "img/expand_down_btn_hover.png");
  SetVisible(install_start_card_, true);
  SetVisible(custom_install_card_, false);
}

void InstallWindow::LayOutInstalling() {
  SetVisible(main_display_card_, false);
  SetVisible(install_start_card_, false);
  SetVisible(custom_install_card_, false);
  SetVisible(installing_display_card_, true);
  SetVisible(installing_card_, true);
  // Shows the first picture at once; the timer alone would leave the area unfilled for a whole
  // interval.
  ShowCarousel(0);
  SetTimer(installing_card_, kCarouselTimerId, kCarouselIntervalMs);
}

void InstallWindow::LayOutInstallingFromCustom() {
  // Takes back the taller window and its background first, then shares the layout used from the
  // start card.
  ResizeClient(664, 480);
  if (main_card_) main_card_->SetBkImage("img/bkg_main.png");
  LayOutInstalling();
}

// The timer is known by control and id together, so both must match the SetTimer call in
// LayOutInstalling.
void InstallWindow::StopCarousel() { KillTimer(installing_card_, kCarouselTimerId); }

void InstallWindow::ShowCarousel(unsigned n) {
  // The old dot is switched off before the new one is switched on. When both are the same, as in
  // the first ShowCarousel(0), the dot must end up lit.
  if (carousel_btn_[carousel_index_]) carousel_btn_[carousel_index_]->SetNormalImage("img/carousel_disable_btn.png");
  // Wraps the timer's count: after picture 3 it asks for 4, which gives 0.
  const unsigned i = n % 4;
  if (carousel_btn_[i]) carousel_btn_[i]->SetNormalImage("img/carousel_enable_btn.png");
  std::string picture = fmt::format("img/carousel_{}.png", i);
  {
    std::lock_guard lock(carousel_->mutex);
    auto& entries = carousel_->entries;
    // Each file was checked to be a picture before it counted as downloaded.
    const bool all =
        !entries.empty() && std::all_of(entries.begin(), entries.end(), [](const auto& e) { return e.downloaded; });
    if (all && i < entries.size()) picture = entries[i].path.string();
  }
  if (display_card_) display_card_->SetBkImage(PictureAttribute(picture));
  TLOG("carousel {}: {}", i, picture);
  carousel_index_ = i;
}

void InstallWindow::StartInstall() {
  // A second call, such as another click already queued, must not start a second install thread.
  if (install_started_) return;
  install_started_ = true;
  auto& config = choices_;
  SwitchCard(Card::kInstalling, GlobalConfig::Instance().install_mode == InstallMode::kImmediate);
  // The controls have the last word over what OnOptionClick stored. A control missing from the
  // skin leaves its value in choices_ as it was. All of this must be done before
  // StartInstallThread.
  if (install_path_edit_) config.install_dir = platform::FromWindowsPath(install_path_edit_->GetText());
  if (desktop_link_option_) config.create_desktop_link = desktop_link_option_->IsSelected() ? 1 : 0;
  if (start_menu_option_) config.create_start_menu_link = start_menu_option_->IsSelected() ? 1 : 0;
  if (auto_start_option_) config.auto_start_market = auto_start_option_->IsSelected() ? 1 : 0;
  TLOG("install into {}", platform::ToWindowsPath(config.install_dir));
  StartInstallThread();
  ReportClickEvent(kStartCard, "install_btn",
                   {{"setup_create_start_menu_link", Enable(config.create_start_menu_link != 0)},
                    {"setup_auto_start_market", Enable(config.auto_start_market != 0)}});
}

void InstallWindow::HandleInstallStatus(const InstallStatus& status) {
  auto& config = GlobalConfig::Instance();
  switch (status.status_code) {
    case StatusCode::kDownloading: ShowDownloading(TaskPercent(status), ComponentName(status.component_type)); break;
    // Closing is locked only between this status and kInstalled; the finished and failed cases
    // lift the lock too, in case kInstalled did not come.
    case StatusCode::kInstallBegun: SetCloseLocked(true); break;
    case StatusCode::kInstalling:
      ShowInstalling(ComponentName(status.component_type));
      // Fills the bar to the platform's share: 18 when an app follows (share 0.18), else 100. The
      // store's progress continues from there.
      SetProgress(progress_share_ * 100);
      break;
    case StatusCode::kInstalled: UnlockClose(); break;
    case StatusCode::kFinished:
      UnlockClose();
      if (config.HasAppToPullUp() && install_priority_ == InstallPriority::kAppFollows) {
        // The store installs the app now; its messages carry the bar on.
        LaunchMarketInstallAndNotify();
        WatchStoreExit();
      } else {
        SwitchCard(Card::kComplete, false);
      }
      break;
    case StatusCode::kFailed:
    case StatusCode::kStopped: ShowFailure(); break;
    default: break;
  }
}

void InstallWindow::OnStoreRecord(const StoreRecord& record) {
  auto& config = GlobalConfig::Instance();
  // The engine is downloaded through the same records as the app, so the flag decides which name
  // the progress text shows.
  const std::string name = record.is_installing_engine ? "虚拟化组件" : product_name_;
  switch (record.state) {
    case StoreState::kDownloading: ShowStoreDownloading(record, name); break;
    case StoreState::kDownloadComplete:
      if (config.app_type == AppType::kVirtualization) {
        SetText(installing_precent_label_, "正在启动虚拟化组件，请稍后...");
      } else {
        SetText(installing_precent_label_, fmt::format("{:.2f}% 正在下载{}，请稍后...", 100.0, name));
      }
      break;
    case StoreState::kInstallStart:
    case StoreState::kInstalling: ShowInstalling(name); break;
    case StoreState::kInstallComplete: SwitchCard(Card::kComplete, false); break;
    case StoreState::kDownloadError:
    case StoreState::kInstallError:
      // The platform itself is installed, so a store failure still ends on the complete card. The
      // priority must change first: SwitchCard runs the finishing action before it returns, and
      // that action reads it.
      install_priority_ = InstallPriority::kPlatform;
      SwitchCard(Card::kComplete, false);
      break;
    case StoreState::kDownloadPause:
    case StoreState::kDownloadRemoved:
    case StoreState::kStoreExit: Close(1); break;
    case StoreState::kUnknown: break;
  }
}

// Runs from the card table once kComplete is the current card. The shortcuts come first because
// RunCompleteAction ends by closing the window.
void InstallWindow::ShowInstallComplete() {
  CreateShortcuts(choices_);
  RunCompleteAction();
}

void InstallWindow::RunCompleteAction() {
  ReportClickEvent(kCompleteCard, "complete_btn", {}, true);
  // Nothing when pullup_type is 0; else the pseudo-protocol link, the app, or the store.
  LaunchMarketAfterInstall(install_priority_);
  Exit();
}

void InstallWindow::WatchStoreExit() {
  // The worker keeps the shared state and the window's handle; `this` is captured only to be
  // passed on and is not touched on the worker thread.
  StartWindowWorker("store watcher", [shared = shared(), target = handle(), this,
                                      poll = timings_.store_poll](const base::StopToken& stop) {
    // This extra wait gives the store time to start. With a poll of 5000 ms the first look comes
    // after about 10 seconds; looking at once could find no process and end the window too early.
    if (shared->WaitGone(poll, stop)) return;
    while (true) {
      if (shared->WaitGone(poll, stop)) return;
      if (platform::FindProcessesByImageName("TavrinsStore.exe").empty()) break;
    }
    TLOG("store process gone");
    // Runs only while the window lives, so `this` is valid there.
    skin::Window::PostTaskTo(target, [this] {
      install_priority_ = InstallPriority::kPlatform;
      SwitchCard(Card::kComplete, false);
    });
  });
}

void InstallWindow::RefreshFeedbackLabel() {
  std::string text = feedback_label_template_;
  // A label without the "{}" mark is shown as it is.
  if (auto pos = text.find("{}"); pos != std::string::npos) text.replace(pos, 2, group_.number);
  SetText(feedback_label_, text);
}

void InstallWindow::OnFeedbackGroupReady() { RefreshFeedbackLabel(); }

void InstallWindow::OpenPage(const std::string& url) {
  // A failed launch is not the installer's concern.
  platform::ShellOpen(url);
}

void InstallWindow::OnOptionClick(skin::Option* option, const std::string& element) {
  // The notification comes before the option toggles itself.
  const bool selected = !option->IsSelected();
  auto& config = choices_;
  if (option == start_menu_option_) {
    config.create_start_menu_link = selected ? 1 : 0;
  } else if (option == desktop_link_option_) {
    config.create_desktop_link = selected ? 1 : 0;
    // Only the desktop link marks the options as changed; the other two just store their value.
    config.options_changed = true;
  } else {
    config.auto_start_market = selected ? 1 : 0;
  }
  ReportClickEvent(kCustomCard, element, {{"setup", Enable(selected)}});
}

void InstallWindow::OnClickButtonBrowse() {
  ReportClickEvent(kCustomCard, "browse_btn");
  // One picker at a time: a further click is reported but opens nothing until OnFolderPicked
  // clears the flag.
  if (picker_open_) return;
  fs::path initial = install_path_edit_ ? platform::FromWindowsPath(install_path_edit_->GetText()) : fs::path();
  // Opens at the parent because OnFolderChosen appends "Tavrins": picking D:\Games puts
  // D:\Games\Tavrins in the box, and the next browse starts at D:\Games again instead of nesting.
  picker_cancel_ = StartFolderPicker(handle(), "", initial.parent_path(), picker_settings_,
                                     [this](const FolderPick& pick) { OnFolderPicked(pick); });
  // A null result means no picker was started, so the button must stay usable.
  picker_open_ = picker_cancel_ != nullptr;
}

void InstallWindow::OnFolderPicked(const FolderPick& pick) {
  // Cleared before the outcome is handled, so every outcome, a cancelled one included, allows the
  // next browse.
  picker_open_ = false;
  picker_cancel_.reset();
  switch (pick.outcome) {
    case FolderPick::Outcome::kChosen: OnFolderChosen(pick.folder); break;
    case FolderPick::Outcome::kNoPicker:
      ShowMessageBox("folder_picker_tip_card", "选择安装位置",
                     "未找到可用的文件夹选择窗口，请安装桌面门户（xdg-desktop-portal）、zenity 或 kdialog 后重试。",
                     "确定", "");
      break;
    case FolderPick::Outcome::kCancelled:
    case FolderPick::Outcome::kRefused: break;
  }
}

void InstallWindow::OnFolderChosen(const std::optional<fs::path>& folder) {
  if (!folder || folder->empty()) return;
  // The window keeps working while the picker is open, so the user may have gone back or started
  // the install meanwhile. StartInstall has then read the path already, and a change now would
  // show a folder that is not used.
  if (card_ != Card::kCustom) {
    TLOG("folder chosen after the custom card closed: {}", folder->string());
    return;
  }
  const fs::path chosen = *folder;
  std::error_code ec;
  if (!fs::is_directory(chosen, ec)) {
    fs::create_directories(chosen, ec);
    // Success is judged by the folder being there, not by the return value or error code of the
    // creation.
    if (!fs::is_directory(chosen, ec)) {
      TLOG("chosen folder cannot be created: {}", chosen.string());
      return;
    }
  }
  const fs::path new_path = chosen / "Tavrins";
  const std::optional<char> letter = platform::DriveOf(chosen);
  const std::string windows_path = platform::ToWindowsPath(chosen);
  // Used only in the message texts: without a drive letter it takes the first character of the
  // Windows path, or '?' when that is empty.
  const char drive = letter ? *letter : (windows_path.empty() ? '?' : windows_path.front());
  // Only a drive with a letter, not USB and formatted as NTFS or ReFS changes the box. Otherwise
  // the old path stays and the user is told why.
  if (letter && !env_detect::IsUsbFolder(chosen) && env_detect::IsNtfsOrRefsFolder(chosen)) {
    SetText(install_path_edit_, platform::ToWindowsPath(new_path));
    const auto& config = GlobalConfig::Instance();
    const char16_t ssd = config.ssd_drive;
    const bool listed = std::find(config.eligible_drives.begin(), config.eligible_drives.end(), char16_t(*letter)) !=
                        config.eligible_drives.end();
    // Advice only, as the path is already set. With SSD D and a folder on E, the box appears
    // unless E is among the eligible drives; an ssd_drive of 0 means there is nothing to
    // recommend.
    if (ssd != 0 && ssd != char16_t(*letter) && !listed) {
      ShowMessageBox(
          "install_ssd_tip_card", "安装建议",
          fmt::format(
              "该目录位于机械硬盘{}盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘{}盘，以获得更流畅的体验", drive,
              static_cast<char>(ssd)),
          "确定", "");
    }
  } else {
    ShowMessageBox(
        "removeable_tip_card", "安装建议",
        fmt::format("该目录所在的{}盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS "
                    "格式且为本地硬盘）",
                    drive),
        "确定", "");
  }
}

void InstallWindow::OnWindowNotify(const skin::Notify& n) {
  if (n.type == "timer") {
    if (n.sender == installing_card_ && n.wparam == kCarouselTimerId) ShowCarousel(carousel_index_ + 1);
    return;
  }
  if (n.type != "click") return;
  const std::string& name = n.name;
  TLOG("click {} on {}", name, current_card());
  if (name == "mini_btn") {
    ReportClickEvent(current_card(), "mini_btn");
    Minimize();
  } else if (name == "close_btn") {
    Close(1);
  } else if (name.rfind("carousel_", 0) == 0 && name.size() == 14 && name.compare(10, 4, "_btn") == 0) {
    ShowCarousel(unsigned(name[9] - '0'));
  } else if (name == "install_btn") {
    // Switched off directly, so the button is dead before StartInstall begins to change cards.
    if (install_btn_) install_btn_->SetEnabled(false);
    StartInstall();
  } else if (name == "authorize_option") {
    OnAgreementToggle();
  } else if (name == "agreement_label" || name == "policy_label") {
    ReportClickEvent(kStartCard, "terms_label");
    OpenPage(LegalPageUrl(name == "agreement_label"));
  } else if (name == "expand_btn" || name == "expand_label") {
    ReportClickEvent(kStartCard, "expand_btn");
    SwitchCard(card_ == Card::kStart ? Card::kCustom : Card::kStart, false);
  } else if (name == "start_menu_option" || name == "desktop_link_option" || name == "auto_start_option") {
    // The cast guards against a control that has an option's name but another type; such a click
    // is ignored.
    if (auto* option = dynamic_cast<skin::Option*>(n.sender)) OnOptionClick(option, name);
  } else if (name == "browse_btn") {
    OnClickButtonBrowse();
  } else if (name == "feedback_icon" || name == "feedback_label") {
    FeedbackTipBox::Show(this, current_card(), group_);
    ReportClickEvent(kInstallingCard, name);
  }
}

}  // namespace installer
