// The installer's process-wide configuration: the install configuration stamped behind
// the executable, the command-line overrides and the default directories. Start-up fills
// it once (boot's Initialize, on the main thread before any other thread exists); from
// then on every thread only reads it through GlobalConfig::Instance(). One front-end write
// remains: the SDK window's display_name (the app's name from the services), on the main
// thread before its window exists; only the main thread reads that name.
// What the user chooses is InstallChoices; what a run produces is the task's and RunOutcome's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "installer/config/cmdline.h"

namespace installer {

class InstalledAnswer;

// How the store is started after the install.
enum class PullupType : int32_t {
  kNone = 0,    // do not start the store
  kNormal = 1,  // start it normally
  kSilent = 2,  // start it silently
};

// Which front-end runs and when the install begins (`install_mode`).
enum class InstallMode : int32_t {
  kUserStarts = 0,  // the window waits for the install button
  kImmediate = 1,   // the window starts installing at once
  kSilent = 2,      // no window
};

// The window kind (`install_ui`). Other values pass through unchanged.
enum class InstallUi : int32_t {
  kWindow = 0,
  kSdkWindow = 1,  // the compact window a partner SDK asks for
};

// How the application's install is weighed against the platform's (`install_priority`).
// Other values pass through unchanged.
enum class InstallPriority : int32_t {
  kPlatform = 0,
  kAppFollows = 1,  // the store installs the app right after; its progress shares the bar
};

// The application's type (`app_type`). Other values pass through unchanged.
enum class AppType : int32_t {
  kApp = 0,
  kVirtualization = 1,  // the store starts the virtualization component
};

// The integer form (reports, logs, URLs) of the configuration's enumerations.
template <typename E>
requires std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, int32_t>
constexpr int32_t ToInt(E value) { return static_cast<int32_t>(value); }

// The calling client's type (`client_type`). Other values pass through unchanged.
enum class ClientType : int32_t {
  kUnknown = -1,       // none given; the install stores one from the component list
  kBoxAndAndroid = 0,  // the list holds the virtualization and the Android components
  kStandard = 1,
  kMiniGameBox = 4,  // takes the Moravy component; its own desktop shortcut name
};

// What this run does (`install_action`).
enum class InstallAction : int32_t {
  kDownloadAndInstall = 0,
  kDownloadOnly = 1,  // the downloader run: IPC identity and mutex of its own
  kInstallOnly = 2,
};

// The keys of the stamped JSON document, with their defaults.
struct InstallConfig {
  uint64_t channel_id = 2000;
  uint64_t build_id = 0;
  std::string source_trace;
  std::string version = "1.0.0.0";  // the installer's own version
  ClientType client_type = ClientType::kUnknown;
  std::string tavrins_main_version = "1.0.0.0";
  AppType app_type = AppType::kApp;
  std::string app_id;
  std::string display_name;
  int32_t auto_start_market = 1;
  int32_t create_desktop_link = 1;
  int32_t create_start_menu_link = 1;
  int32_t create_service = 1;
  int32_t show_tray_icon = 1;
  std::string client_pseudo_protocol;
  std::vector<std::string> carousel_image_url;
  InstallMode install_mode = InstallMode::kUserStarts;
  PullupType pullup_type = PullupType::kNormal;
  PullupType app_pullup_type = PullupType::kNone;
  InstallPriority install_priority = InstallPriority::kPlatform;
};

// Reads an install configuration from JSON text. Absent keys keep their defaults; text
// that is not a JSON object or a key of the wrong type gives false and leaves `out`
// untouched, with the reason in `error`.
bool ParseInstallConfig(const std::string& json_text, InstallConfig& out, std::string* error = nullptr);

struct CarouselEntry {
  bool downloaded = false;
  std::string url;
  std::filesystem::path path;  // local file once downloaded
};

class GlobalConfig : public InstallConfig {
 public:
  // The process's instance, created on first use (never during static initialisation).
  // Read-only for everyone once start-up has filled it.
  static const GlobalConfig& Instance();
  // The same instance for writing: only boot's start-up (before other threads exist) and
  // tests that set up a configuration between runs.
  static GlobalConfig& Mutable();

  GlobalConfig();

  // Hands over the process's argument vector (argv[0] is skipped). Call once from main
  // before Init; parse errors are ignored.
  void ParseArgs(int argc, const char* const* argv);
  void ParseArgs(const std::vector<std::string>& args);

  // Install configuration, default paths, command-line overrides, registry values (those
  // only while `installed` says the platform is not installed; Init() asks the process's).
  // `options_read` runs on this thread once the install configuration and the command line
  // are read (what kind of run this is is known), before the registry is asked or written.
  void Init(InstalledAnswer& installed, const std::function<void()>& options_read = {});
  void Init(const std::function<void()>& options_read = {});
  // `from-source`, else the block behind `executable` (empty = the running module).
  void InitInstallConfig(const std::filesystem::path& executable = {});
  // Reads the stamped block of `executable` into install_source (left empty on failure).
  void ReadInstallConfig(const std::filesystem::path& executable = {});
  // Fills ssd_drive, eligible_drives, install_dir, data_dir, download_directory.
  void ComputeDefaultPaths();
  // Copies the options present on the command line over the fields.
  void ParseCmd();

  bool IsSdkSource() const;
  bool HasAppToPullUp() const;

  const CmdLine& cmd() const { return cmd_; }

  // Set only by options.
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;

  // From the default-path computation: the recommended solid-state drive (0 = none) and
  // the solid-state, non-USB, NTFS/ReFS drives.
  char16_t ssd_drive = 0;
  std::vector<char16_t> eligible_drives;

  // Host paths (platform::FromWindowsPath / ToWindowsPath translate Windows texts).
  std::filesystem::path download_directory;
  std::filesystem::path install_dir;
  std::filesystem::path data_dir;

  std::vector<CarouselEntry> carousel_images;

  std::string sdk_product;
  InstallUi install_ui = InstallUi::kWindow;
  int32_t engine_type = 0;
  InstallAction install_action = InstallAction::kDownloadAndInstall;

  // The raw install configuration text, without the client_pseudo_protocol link.
  std::string install_source;

 private:
  CmdLine cmd_;
};

// The platform's own name, shown where nothing else is named.
inline constexpr const char* kPlatformBrand = "OrvenicKwzora";
// The configured display name, or the platform's.
std::string ProductName();

// The platform is installed: a stored Version other than "1.0.0.0" and both
// TavrinsStore.exe and Tavrins.exe in <InstallPath>\<Version>. Uncached.
bool ComputeAlreadyInstalled();
// ComputeAlreadyInstalled on the first question, that answer after it: a run keeps the answer
// it started with while it installs. Any thread.
class InstalledAnswer {
 public:
  bool Get();

 private:
  std::mutex mutex_;
  std::optional<bool> value_;
};
// The process's answer (tests that install and uninstall in one process own one each).
InstalledAnswer& ProcessInstalledAnswer();
// ProcessInstalledAnswer().Get().
bool IsAlreadyInstalled();

}  // namespace installer
