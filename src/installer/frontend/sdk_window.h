// The compact window shown when a partner SDK asks for the platform: the app's name and icon,
// agreement and confirm, then the install progress and, when asked, the store's progress of
// bringing the app in.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "installer/frontend/install_ui.h"
#include "installer/tool/app_detail.h"

namespace installer {

inline constexpr const char* kSdkMark = "pckwz.sdk.mark";
// App ids of this prefix name the SDK's own install, not an app: nothing to ask or show.
inline constexpr const char* kSdkInstallAppPrefix = "com.pckwzsdk.install.";

// 1.0 when the platform is already there; else 0.6 with install_priority 1, else 1.0.
double SdkProgressShare(bool installed);

class SdkWindow : public InstallUI {
 public:
  using DetailFetcher = std::function<AppDetail(const std::string& pkg_name, const http::RequestLimits& limits)>;

  // Asks the app detail service (GetAppDetail by default) and downloads the app's icon on a
  // worker, bounded, and waits for both: the start card shows them from its first frame.
  // `installed` is the start-up's answer to whether the platform is already there.
  SdkWindow(bool installed, GroupFetcher fetch_group = {}, DetailFetcher fetch_detail = {}, WindowTimings timings = {});
  ~SdkWindow() override;

  std::string GetWindowClassName() const override { return "tavrins_install_sdk"; }
  static constexpr const char* kLayout = "tavrin_install_sdk_ui.xml";
  std::string GetSkinFile() const override { return kLayout; }

  void HandleInstallStatus(const InstallStatus& status) override;
  void Exec() override;

  // Exec's steps, also driven by tests: the window (false, with error 106, when none can
  // open), then the first card.
  void ShowFirstCard();

  // Window-thread actions.
  void SdkStartInstall(bool auto_flag);
  void SdkComplete(bool launch);
  void SetInstallButtonEnabled(bool enabled) override;

  const std::filesystem::path& icon_path() const { return icon_path_; }
  double progress_share() const { return progress_share_; }
  bool download_seen() const { return download_seen_; }

 protected:
  void InitWindow() override;
  void OnWindowNotify(const skin::Notify& n) override;
  void OnStoreRecord(const StoreRecord& record) override;
  // The SDK window follows only the app its partner asked for: a record of another app, or
  // one naming none, is not about it.
  bool FollowsWholeStore() const override { return false; }
  // The store by the common completion rule.
  virtual void LaunchStore();
  virtual void OpenPage(const std::string& url);

 private:
  enum class Card { kNone, kStart, kInstalling };
  using Transition = CardTransition<SdkWindow, Card>;
  static const char* CardName(Card card);
  static const std::array<Transition, 2> kCards;
  // The one way into a card (kCards).
  void SwitchCard(Card to, bool auto_flag);
  void LayOutInstalling();

  void FetchSdkAppInfo(DetailFetcher fetch_detail);
  void SetSdkTexts();
  // With install_priority 1 and an app to bring in, the window stays for the store's records.
  bool FollowsStore() const;

  skin::Label* title_label_ = nullptr;
  skin::Label* content_label_ = nullptr;
  skin::Label* app_label_ = nullptr;
  skin::Label* app_name_label_ = nullptr;
  skin::Button* cancel_btn_ = nullptr;
  skin::Button* confirm_btn_ = nullptr;

  const bool installed_;
  Card card_ = Card::kNone;
  std::filesystem::path icon_path_;
  bool download_seen_ = false;
  bool install_started_ = false;
  bool completed_ = false;
};

}  // namespace installer
