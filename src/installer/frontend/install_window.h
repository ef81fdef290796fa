// The installer's own window: agreement, custom options, progress with a carousel, errors in
// place, and the store's download of an app on the same bar.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "installer/config/global_config.h"
#include "installer/frontend/folder_picker.h"
#include "installer/frontend/install_ui.h"

namespace installer {

// The app id when it is safe as part of a folder name ([A-Za-z0-9._-], no ".."), else "".
std::string FolderSafeAppId(const std::string& app_id);
// install-resources/<channel>_<app id or "Tavrins">.
std::filesystem::path CarouselFolder();

// The downloaded carousel pictures: filled by the worker, read by the window.
struct CarouselState {
  std::mutex mutex;
  std::vector<CarouselEntry> entries;
  bool stop = false;  // the window went: no further downloads
};
// Downloads every entry into `folder` (both HTTP stacks, each fetch within `total` and
// kMaxWindowPictureBytes; given up when `stop` is asked or the window goes); an entry is
// available when its file arrived and decodes as a picture (checked here, off the window thread).
void DownloadCarouselImages(const std::shared_ptr<CarouselState>& state, const std::filesystem::path& folder,
                            std::chrono::milliseconds total, const base::StopToken& stop);

class InstallWindow : public InstallUI {
 public:
  explicit InstallWindow(GroupFetcher fetch_group = {}, WindowTimings timings = {});
  ~InstallWindow() override;

  static constexpr const char* kLayout = "tavrin_install_ui.xml";
  std::string GetSkinFile() const override { return kLayout; }

  void HandleInstallStatus(const InstallStatus& status) override;
  // Creates and runs the window until it closes (or completes at once when installed).
  void Exec() override;

  // Exec's steps: the window (false, with error 106, when none can open), then the first
  // card shown and the window brought to the front.
  void ShowFirstCard();

  // Window-thread actions, also driven by tests.
  void StartInstall();
  void ShowCarousel(unsigned n);
  void OnFolderChosen(const std::optional<std::filesystem::path>& folder);
  // The folder dialog's answer; without any dialog to show, a message box says so.
  void OnFolderPicked(const FolderPick& pick);
  // Where the folder dialog looks for its bus and programs (tests point it elsewhere).
  void SetFolderPickerSettings(FolderPickerSettings settings) { picker_settings_ = std::move(settings); }
  void SetInstallButtonEnabled(bool enabled) override;
  unsigned carousel_index() const { return carousel_index_; }
  const std::shared_ptr<CarouselState>& carousel() const { return carousel_; }

  static constexpr int kCarouselTimerId = 1;
  static constexpr uint32_t kCarouselIntervalMs = 5000;

 protected:
  void InitWindow() override;
  void OnWindowNotify(const skin::Notify& n) override;
  void OnFeedbackGroupReady() override;
  void OnStoreRecord(const StoreRecord& record) override;
  // The install window follows the store as a whole: the store's exit ("tavrins_store_exit")
  // names no app, and must still end the wait for the store.
  bool FollowsWholeStore() const override { return true; }
  // Opens the agreement or privacy page.
  virtual void OpenPage(const std::string& url);
  // Starts the watcher that ends the store wait when the store process is gone.
  virtual void WatchStoreExit();

 private:
  enum class Card { kNone, kStart, kCustom, kInstalling, kComplete };
  using Transition = CardTransition<InstallWindow, Card>;
  static const char* CardName(Card card);
  static const std::array<Transition, 7> kCards;
  // The one way into a card (kCards).
  void SwitchCard(Card to, bool auto_flag);
  // The cards' layouts, run by SwitchCard.
  void LayOutCustom();
  void LayOutStartFromCustom();
  void LayOutInstalling();
  void LayOutInstallingFromCustom();
  void StopCarousel();
  void UpdateLogoCard(Card card);

  void RunWindow();
  void ShowInstallComplete();
  void RunCompleteAction();
  void RefreshFeedbackLabel();
  void OnOptionClick(skin::Option* option, const std::string& element);
  void OnClickButtonBrowse();

  skin::Button* mini_btn_ = nullptr;
  skin::Control* display_card_ = nullptr;
  skin::Control* main_display_card_ = nullptr;
  skin::Control* main_logo_card_ = nullptr;
  skin::Control* app_logo_card_ = nullptr;
  skin::Label* app_install_name_label_ = nullptr;
  skin::Label* app_install_tips_label_ = nullptr;
  skin::Control* installing_display_card_ = nullptr;
  std::array<skin::Button*, 4> carousel_btn_{};
  skin::Button* install_btn_ = nullptr;
  skin::Button* expand_btn_ = nullptr;
  skin::Button* expand_label_ = nullptr;
  skin::Control* custom_install_card_ = nullptr;
  skin::Edit* install_path_edit_ = nullptr;
  skin::Button* browse_btn_ = nullptr;
  skin::Option* start_menu_option_ = nullptr;
  skin::Option* desktop_link_option_ = nullptr;
  skin::Option* auto_start_option_ = nullptr;
  skin::Button* feedback_icon_ = nullptr;
  skin::Button* feedback_label_ = nullptr;
  skin::Control* install_complete_card_ = nullptr;
  skin::Button* complete_btn_ = nullptr;

  Card card_ = Card::kNone;
  unsigned carousel_index_ = 0;
  std::string feedback_label_template_;
  bool picker_open_ = false;
  FolderPickerSettings picker_settings_;
  // Set when the window goes: the dialog still open is closed.
  std::shared_ptr<std::atomic<bool>> picker_cancel_;
  bool install_started_ = false;
  // The configured priority until the store fails the app: then the platform's end (window thread).
  InstallPriority install_priority_ = GlobalConfig::Instance().install_priority;
  std::shared_ptr<CarouselState> carousel_;
};

}  // namespace installer
