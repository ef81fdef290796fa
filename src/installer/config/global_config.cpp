/*
 * Builds the process-wide install settings from three sources in rising priority: the
 * configuration JSON, computed default paths and command-line options. ParseArgs must run before
 * Init, which reads the parsed options first for the JSON source and again for the overrides. Init
 * then records the channel, client type and source in the registry, unless the product is already
 * installed. That question is answered once and remembered, so later callers see the same result.
 */
#include "installer/config/global_config.h"

#include <fmt/format.h>

#include <mutex>
#include <type_traits>

#include "env_detect/disk_probe.h"
#include "installer/config/install_block.h"
#include "logger/logger.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/text.h"
#include "settings/settings_store.h"

namespace installer {

namespace {

// Command-line text as UTF-8: kept when it already is, else read in the ANSI code page.
std::string ArgToUtf8(const std::string& arg) {
  if (platform::IsValidUtf8(arg)) return arg;
  if (auto converted = platform::AnsiToUtf8(arg)) return *converted;
  return platform::Utf16ToUtf8(platform::Utf8ToUtf16(arg));
}

}  // namespace

// An empty display_name falls back to the platform brand, so callers get a usable name even if the
// configuration sets none.
std::string ProductName() {
  const std::string& name = GlobalConfig::Instance().display_name;
  return name.empty() ? kPlatformBrand : name;
}

GlobalConfig& GlobalConfig::Mutable() {
  // Never destroyed: detached threads may still read it while the process exits.
  static GlobalConfig* instance = new GlobalConfig();
  return *instance;
}

const GlobalConfig& GlobalConfig::Instance() { return Mutable(); }

// Registering here means the instance knows its options before ParseArgs can reach it; Parse
// rejects names it does not know.
GlobalConfig::GlobalConfig() { RegisterInstallerOptions(cmd_); }

void GlobalConfig::ParseArgs(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // The program name is skipped, and a null entry becomes an empty word so that the words after it
  // keep their positions.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  ParseArgs(args);
}

// Only fills cmd_; the settings fields do not change until Init runs ParseCmd.
void GlobalConfig::ParseArgs(const std::vector<std::string>& args) { cmd_.Parse(args); }

void GlobalConfig::Init(const std::function<void()>& options_read) { Init(ProcessInstalledAnswer(), options_read); }

// The order of the first three steps matters. ComputeDefaultPaths assigns download_directory, so
// running it after ParseCmd would undo --download-directory, and loading the configuration later
// would overwrite other options. The callback runs once the options are applied, before the
// installed check and the registry writes.
void GlobalConfig::Init(InstalledAnswer& installed, const std::function<void()>& options_read) {
  InitInstallConfig();
  ComputeDefaultPaths();
  ParseCmd();
  if (options_read) options_read();
  TLOG("install version: {}", version);
  // On an installed machine the recorded channel, client type and source are left as they are.
  if (installed.Get()) return;
  TLOG("set channel id: {}", channel_id);
  auto& store = settings::SettingsStore::Instance();
  // Only the low 32 bits are stored: 4294967301 is written as 5, while channel_id keeps the full
  // number in memory.
  settings::WriteRegQword(settings::Hive::kLocalMachine, store.ProductKey(), "ChannelId", channel_id & 0xFFFFFFFFull);
  // -1 stands for no stored client type, so a type recorded earlier is kept.
  if (store.ReadClientType() == -1) store.StoreClientType(static_cast<int32_t>(client_type));
  settings::WriteRegString(settings::Hive::kLocalMachine, store.ProductKey(), "InstallSource", install_source);
}

void GlobalConfig::InitInstallConfig(const std::filesystem::path& executable) {
  if (auto from_source = cmd_.GetString("from-source")) {
    install_source = platform::Utf16ToUtf8(platform::Utf8ToUtf16(*from_source));
  } else {
    ReadInstallConfig(executable);
  }
  TLOG("install source: {}", install_source);

  InstallConfig parsed;
  std::string error;
  // Parsing goes into a separate object so that a failure leaves the current fields alone. The
  // cast assigns only the InstallConfig base, which keeps cmd_ and the other members.
  if (ParseInstallConfig(install_source, parsed, &error)) {
    static_cast<InstallConfig&>(*this) = std::move(parsed);
  } else {
    TLOG("parse install json failed: {} raw: {}", error, install_source);
  }

  // Cleared first so that a second call does not list the images twice.
  carousel_images.clear();
  for (const auto& url : carousel_image_url) carousel_images.push_back(CarouselEntry{false, url, {}});

  // Removes the link's first verbatim occurrence from the text that Init later writes to the
  // registry. The fields were parsed before this, so client_pseudo_protocol itself keeps the link.
  if (!client_pseudo_protocol.empty()) {
    size_t pos = install_source.find(client_pseudo_protocol);
    if (pos != std::string::npos) install_source.erase(pos, client_pseudo_protocol.size());
  }
}

// An empty path means the running module. On a failed read install_source keeps its former text,
// and the caller goes on to parse that.
void GlobalConfig::ReadInstallConfig(const std::filesystem::path& executable) {
  std::filesystem::path file = executable.empty() ? platform::CurrentModulePath() : executable;
  BlockReadResult r = ReadInstallBlockFromFile(file);
  if (r.status != BlockStatus::kOk) {
    TLOG("{}", BlockStatusMessage(r.status));
    return;
  }
  install_source = std::move(r.json);
}

void GlobalConfig::ComputeDefaultPaths() {
  env_detect::DiskVolumeMap map;
  env_detect::DriveChoice choice = env_detect::SelectSolidStateDrive(map, true);
  eligible_drives.clear();
  for (char16_t letter : map.solid_state_letters) {
    if (!env_detect::IsUsbDrive(letter) && env_detect::IsNtfsOrRefs(letter)) eligible_drives.push_back(letter);
  }
  char16_t data_letter = env_detect::FindLargestFreeDrive().letter;
  // Anything but a capital drive letter, including a result of 0 when no drive was found, falls
  // back to C.
  if (data_letter < u'A' || data_letter > u'Z') data_letter = u'C';
  char16_t install_letter = data_letter;
  ssd_drive = 0;
  // The value must exceed 20; exactly 20 is not enough. If D has the most free space and the
  // choice is E with 21, the program goes to E and the data stays on D. Otherwise both use the
  // same drive and ssd_drive stays 0.
  if (choice && choice->second > 20) {
    ssd_drive = choice->first;
    install_letter = choice->first;
  }
  install_dir = platform::FromWindowsPath(
      fmt::format("{}:\\Program Files\\{}\\{}", static_cast<char>(install_letter), "Orvenic", "Tavrins"));
  data_dir = platform::FromWindowsPath(fmt::format("{}:\\{}", static_cast<char>(data_letter), "TavrinsData"));
  download_directory = data_dir / "Component";
}

// An option that is absent or was refused by Parse leaves its field as the earlier steps set it,
// so each override is independent of the others.
void GlobalConfig::ParseCmd() {
  if (auto forced = cmd_.GetUint64("force-channel")) {
    uint64_t origin = channel_id;
    channel_id = *forced;
    TLOG("[ForceChannel][Origin]:{} [Force]: {}", origin, channel_id);
  }
  auto copy_int = [this](const char* name, int32_t& field) {
    if (auto v = cmd_.GetInt(name)) field = *v;
  };
  auto copy_enum = [this](const char* name, auto& field) {
    if (auto v = cmd_.GetInt(name)) field = static_cast<std::remove_reference_t<decltype(field)>>(*v);
  };
  auto copy_bool = [this](const char* name, bool& field) {
    if (auto v = cmd_.GetInt(name)) field = *v != 0;
  };
  auto copy_string = [this](const char* name, std::string& field) {
    if (auto v = cmd_.GetString(name)) field = ArgToUtf8(*v);
  };
  copy_enum("pullup-type", pullup_type);
  copy_enum("mode", install_mode);
  copy_bool("show-install-tips", show_install_tips);
  copy_bool("disable-self-update", disable_self_update);
  copy_bool("full-install", full_install);
  copy_int("auto-start-market", auto_start_market);
  copy_enum("client-type", client_type);
  copy_int("create-desktop-link", create_desktop_link);
  copy_int("create-start-menu-link", create_start_menu_link);
  copy_int("show-tray-icon", show_tray_icon);
  copy_string("app-id", app_id);
  copy_enum("app-install-mode", install_priority);
  copy_string("pseudo-protocol", client_pseudo_protocol);
  if (auto dir = cmd_.GetString("download-directory")) {
    download_directory = platform::FromWindowsPath(ArgToUtf8(*dir));
  }
  copy_int("engine-type", engine_type);
  copy_enum("install-action", install_action);
  copy_enum("install-ui", install_ui);
  copy_string("sdk-product", sdk_product);
  TLOG("[PullupType]: {} [InstallMode]: {}", ToInt(pullup_type), ToInt(install_mode));
}

bool GlobalConfig::IsSdkSource() const { return source_trace == "PckwzSdk"; }

// Needs a non-empty app_id that does not begin with the SDK install prefix, and a pull-up type
// other than silent. rfind with position 0 tests the start only, so the prefix further inside the
// name does not count.
bool GlobalConfig::HasAppToPullUp() const {
  static const std::string kSdkInstallPrefix = fmt::format("com.pckwzsdk.install.{}", "");
  return !app_id.empty() && app_id.rfind(kSdkInstallPrefix, 0) != 0 && app_pullup_type != PullupType::kSilent;
}

bool ComputeAlreadyInstalled() {
  auto& store = settings::SettingsStore::Instance();
  std::string version = store.ReadVersion(0);
  if (version == "1.0.0.0") return false;
  std::error_code ec;
  std::filesystem::path dir = store.InstallPath() / version;
  return std::filesystem::exists(dir / "TavrinsStore.exe", ec) && std::filesystem::exists(dir / "Tavrins.exe", ec);
}

// The lock is held while the answer is computed, so simultaneous first callers wait and share one
// result. It is not refreshed, so an install finished later in this process does not change it.
bool InstalledAnswer::Get() {
  std::lock_guard lock(mutex_);
  if (!value_) value_ = ComputeAlreadyInstalled();
  return *value_;
}

InstalledAnswer& ProcessInstalledAnswer() {
  static InstalledAnswer answer;
  return answer;
}

bool IsAlreadyInstalled() { return ProcessInstalledAnswer().Get(); }

}  // namespace installer
