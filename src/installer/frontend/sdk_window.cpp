#include "installer/frontend/sdk_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "http/http_client.h"
#include "installer/config/global_config.h"
#include "installer/config/registration.h"
#include "installer/frontend/install_window.h"
#include "installer/tool/launch_market.h"
#include "logger/logger.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "settings/settings_store.h"
#include "skin/picture.h"

namespace installer {

namespace fs = std::filesystem;

double SdkProgressShare(bool installed) {
  if (installed) return 1.0;
  return GlobalConfig::Instance().install_priority == InstallPriority::kAppFollows ? 0.6 : 1.0;
}

SdkWindow::SdkWindow(bool installed, GroupFetcher fetch_group, DetailFetcher fetch_detail, WindowTimings timings)
    : InstallUI(std::move(fetch_group), timings), installed_(installed) {
  if (!fetch_detail) {
    fetch_detail = [](const std::string& pkg, const http::RequestLimits& limits) { return GetAppDetail(pkg, limits); };
  }
  FetchSdkAppInfo(std::move(fetch_detail));
  progress_share_ = SdkProgressShare(installed_);
}

SdkWindow::~SdkWindow() = default;

namespace {

// What the app info worker found; the window takes it when the worker is done in time.
struct AppInfo {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the window stopped waiting: the worker gives up
  AppDetail detail;
  fs::path icon;
};

// The worker's part: the detail, then the icon into the temporary folder, each fetch within
// `total`; the icon counts only when it decodes.
void FetchAppInfo(const std::string& app, const SdkWindow::DetailFetcher& fetch_detail, const fs::path& folder,
                  std::chrono::milliseconds total, const base::StopToken& stop, const std::shared_ptr<AppInfo>& info) {
  auto abandoned = [info] {
    std::lock_guard lock(info->mutex);
    return info->abandoned;
  };
  AppDetail detail = fetch_detail(app, WindowFetchLimits(total, kMaxWindowJsonBytes, stop, abandoned));
  fs::path icon;
  // The app id becomes a file name: only a plain one does.
  const std::string safe = FolderSafeAppId(app);
  if (detail.ok && safe.empty()) TLOG("app id unusable as a file name, no icon: {}", app);
  if (detail.ok && !safe.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::path path = folder / fmt::format("{}.png", safe);
    fs::remove(path, ec);  // an icon of an earlier run must not pass for this one
    const http::HttpResponse res = http::HttpDownload(
        detail.downloader_icon, path, WindowFetchLimits(total, kMaxWindowPictureBytes, stop, abandoned));
    if (res.Failed() || !fs::is_regular_file(path, ec)) {
      TLOG("app icon download failed: {} http {} error {}", detail.downloader_icon, res.http_code, res.error_code);
    } else if (!IsPicture(path)) {
      TLOG("app icon does not decode, the skin's picture stays: {}", path.string());
    } else {
      icon = path;
    }
  }
  std::lock_guard lock(info->mutex);
  info->detail = std::move(detail);
  info->icon = std::move(icon);
  info->done = true;
  info->cv.notify_all();
}

}  // namespace

void SdkWindow::FetchSdkAppInfo(DetailFetcher fetch_detail) {
  // The detail's name becomes the run's display name (main thread, before the window).
  auto& config = GlobalConfig::Mutable();
  const std::string app = config.app_id;
  if (app.empty() || app.rfind(kSdkInstallAppPrefix, 0) == 0) return;
  auto info = std::make_shared<AppInfo>();
  const std::chrono::milliseconds total = timings_.fetch_total;
  const bool started = StartWindowWorker(
      "app detail", [app, fetch = std::move(fetch_detail), folder = settings::SettingsStore::Instance().TempDir(2),
                     total, info](const base::StopToken& stop) {
        FetchAppInfo(app, fetch, folder, total, stop, info);
        skin::ReleasePictureThreadState();
      });
  if (!started) return;
  // Both fetches are bounded; the wait is too, in case the worker is slower still.
  std::unique_lock lock(info->mutex);
  const auto until = std::chrono::steady_clock::now() + timings_.app_info_wait;
  // In slices: a stop signal meanwhile ends the wait (the worker only wakes it when done).
  while (!info->done) {
    if (RunStop().stop_requested()) {
      info->abandoned = true;
      TLOG("app detail abandoned, the run is stopping");
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      info->abandoned = true;
      TLOG("app detail not in time for {}", app);
      return;
    }
    info->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
  const AppDetail& detail = info->detail;
  if (!detail.ok) return;
  // Without a configured name the window would ask to install "OrvenicKwzora" to run
  // "OrvenicKwzora": it names the app instead. A configured name stays the window's.
  if (config.display_name.empty() && !detail.app_name.empty()) product_name_ = detail.app_name;
  config.display_name = detail.app_name;
  icon_path_ = info->icon;
}

void SdkWindow::InitWindow() {
  InitSharedControls();
  title_label_ = Find<skin::Label>("title_label");
  content_label_ = Find<skin::Label>("content_label");
  app_label_ = Find<skin::Label>("app_label");
  app_name_label_ = Find<skin::Label>("app_name_label");
  cancel_btn_ = Find<skin::Button>("cancel_btn");
  confirm_btn_ = Find<skin::Button>("confirm_btn");
  // Centred labels with a long app name keep its start and end in "…".
  for (skin::Control* c : {static_cast<skin::Control*>(title_label_), static_cast<skin::Control*>(content_label_),
                           static_cast<skin::Control*>(app_name_label_)})
    if (c) c->SetEndEllipsis(true);
  SetSdkTexts();
  SignalInitDone();
}

void SdkWindow::SetSdkTexts() {
  SetText(title_label_, fmt::format("是否安装【{}】", product_name_));
  SetText(content_label_, fmt::format("电脑上运行【{}】需由{}提供移动应用引擎服务", product_name_, kPlatformBrand));
  SetText(app_name_label_, product_name_);
  // The worker checked that the icon decodes.
  if (!icon_path_.empty()) {
    if (app_label_) app_label_->SetBkImage(PictureAttribute(icon_path_.string()));
    TLOG("app icon: {}", icon_path_.string());
  }
}

void SdkWindow::ShowFirstCard() {
  const auto& config = GlobalConfig::Instance();
  if (!installed_ && config.install_mode != InstallMode::kImmediate) {
    SwitchCard(Card::kStart, false);
    SetInstallButtonEnabled(false);
  } else {
    if (installed_) TLOG("tavrins already install");
    SwitchCard(Card::kStart, true);
    SdkStartInstall(true);
  }
  if (exited_) return;  // completed at once: nothing to show
  ShowWindow(true);
  BringToFront();
}

void SdkWindow::Exec() {
  if (CreateWindowOrFail()) {
    ShowFirstCard();
    skin::RunLoopUntil([this] { return !IsAlive(); });
  }
  ReleaseWorkers();
}

void SdkWindow::SetInstallButtonEnabled(bool enabled) {
  if (!confirm_btn_) return;
  confirm_btn_->SetEnabled(enabled);
  if (enabled) {
    confirm_btn_->SetNormalImage("img/sdk_confirm_btn_normal.png");
    confirm_btn_->SetHotImage("img/sdk_confirm_btn_hover.png");
    confirm_btn_->SetPushedImage("img/sdk_confirm_btn_hover.png");
  } else {
    confirm_btn_->SetNormalImage("img/sdk_confirm_btn_disable.png");
    confirm_btn_->SetHotImage("img/sdk_confirm_btn_disable.png");
    confirm_btn_->SetPushedImage("img/sdk_confirm_btn_disable.png");
  }
  confirm_btn_->SetTextColor(enabled ? kTextWhite : kTextGray);
}

void SdkWindow::SdkStartInstall(bool auto_flag) {
  if (install_started_) return;
  install_started_ = true;
  ReportClickEvent(kStartCard, "confirm_btn", {}, auto_flag);
  SwitchCard(Card::kInstalling, auto_flag);
  if (!installed_) {
    StartInstallThread();
    return;
  }
  // The platform is there: the store brings the app in, and the window follows its records
  // until the app is installed or the user closes it.
  LaunchStore();
  if (GlobalConfig::Instance().HasAppToPullUp()) {
    TLOG("following the store's install of {}", GlobalConfig::Instance().app_id);
    return;
  }
  // No app will be reported: waiting would never end.
  SdkComplete(false);
}

const char* SdkWindow::CardName(Card card) {
  switch (card) {
    case Card::kStart: return kStartCard;
    case Card::kInstalling: return kInstallingCard;
    case Card::kNone: break;
  }
  return "";
}

// clang-format off
const std::array<SdkWindow::Transition, 2> SdkWindow::kCards = {{
    {Card::kNone, Card::kStart, nullptr, {{{true, kStartCard}}}, CardFlag::kAsAsked, nullptr},
    {Card::kStart, Card::kInstalling, &SdkWindow::LayOutInstalling,
     {{{false, kStartCard}, {true, kInstallingCard, CardFlag::kNo}}}, CardFlag::kNo, nullptr},
}};
// clang-format on

void SdkWindow::SwitchCard(Card to, bool auto_flag) {
  if (card_ == to) return;
  if (card_ != Card::kNone) TLOG("card {} -> {}", CardName(card_), CardName(to));
  EnterCardBy(this, kCards, card_, to, auto_flag, &SdkWindow::CardName);
}

void SdkWindow::LayOutInstalling() {
  SetText(title_label_, fmt::format("【{}】安装中", product_name_));
  SetText(content_label_, fmt::format("移动应用引擎服务由{}提供", kPlatformBrand));
  SetVisible(install_start_card_, false);
  SetVisible(installing_card_, true);
}

bool SdkWindow::FollowsStore() const {
  const auto& config = GlobalConfig::Instance();
  return config.install_priority == InstallPriority::kAppFollows && config.HasAppToPullUp();
}

void SdkWindow::SdkComplete(bool launch) {
  if (!completed_) {
    completed_ = true;
    if (!SetMark(kSdkMark)) TLOG("the mark {} could not be set", kSdkMark);
    if (launch) LaunchStore();
    CreateShortcuts(choices_);
  }
  if (FollowsStore()) {
    TLOG("following the store's install of {}", GlobalConfig::Instance().app_id);
    return;
  }
  Exit();
}

void SdkWindow::LaunchStore() { LaunchMarketAfterInstall(); }

void SdkWindow::OpenPage(const std::string& url) { platform::ShellOpen(url); }

void SdkWindow::HandleInstallStatus(const InstallStatus& status) {
  switch (status.status_code) {
    case StatusCode::kDownloading:
      ShowDownloading(TaskPercent(status), ComponentName(status.component_type));
      download_seen_ = true;
      break;
    case StatusCode::kInstallBegun: SetCloseLocked(true); break;
    case StatusCode::kInstalling:
      ShowInstalling(ComponentName(status.component_type));
      if (!download_seen_) SetProgress(TaskPercent(status));
      break;
    case StatusCode::kInstalled: UnlockClose(); break;
    case StatusCode::kFinished:
      UnlockClose();
      SdkComplete(true);
      break;
    case StatusCode::kFailed:
    case StatusCode::kStopped: ShowFailure(); break;
    default: break;
  }
}

void SdkWindow::OnStoreRecord(const StoreRecord& record) {
  const auto& config = GlobalConfig::Instance();
  std::string name = product_name_;
  if (record.is_installing_engine) {
    const bool applet = record.app_type && (*record.app_type == 2 || *record.app_type == 3);
    name = applet ? "Moravy小程序组件" : "虚拟化组件";
  }
  switch (record.state) {
    case StoreState::kDownloading: ShowStoreDownloading(record, name); break;
    case StoreState::kDownloadComplete:
      if (config.app_type == AppType::kVirtualization) {
        SetText(installing_precent_label_, "正在启动虚拟化组件，请稍后...");
      } else {
        ShowInstalling(name);
      }
      if (record.engine_name && *record.engine_name == "MoravyApp") {
        SetProgress(100);
        SdkComplete(false);
      }
      break;
    case StoreState::kInstallStart:
    case StoreState::kInstalling:
      ShowInstalling(name);
      SetProgress(100);
      break;
    case StoreState::kInstallComplete: Exit(); break;
    case StoreState::kDownloadError:
    case StoreState::kInstallError:
    case StoreState::kDownloadPause:
    case StoreState::kDownloadRemoved:
    case StoreState::kStoreExit:
      // A failed install of the app is a failure too: the bar would stay at "installing".
      ShowInstallError();
      break;
    case StoreState::kUnknown: break;
  }
}

void SdkWindow::OnWindowNotify(const skin::Notify& n) {
  if (n.type != "click") return;
  const std::string& name = n.name;
  TLOG("click {} on {}", name, current_card());
  if (name == "close_btn") {
    Close(1);
  } else if (name == "authorize_option") {
    OnAgreementToggle();
  } else if (name == "cancel_btn") {
    ReportClickEvent(kStartCard, "cancel_btn");
    Exit();
  } else if (name == "confirm_btn") {
    if (confirm_btn_) confirm_btn_->SetEnabled(false);
    SdkStartInstall(false);
  } else if (name == "agreement_label" || name == "policy_label") {
    ReportClickEvent(kStartCard, "terms_label");
    OpenPage(LegalPageUrl(name == "agreement_label"));
  }
}

}  // namespace installer
