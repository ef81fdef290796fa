#include "installer/tool/launch_market.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "installer/config/cmdline.h"
#include "installer/config/global_config.h"
#include "ipc/ipc.h"
#include "logger/logger.h"
#include "platform/process.h"
#include "settings/settings_store.h"

namespace installer {

using nlohmann::json;

std::string UrlEncode(std::string_view text) { return base::PercentEncode(text); }

std::string FormatWindowActiveUrl(uint64_t channel_id, const std::string& report_info, bool silent,
                                  int32_t client_type) {
  // fmt would print a bool as true or false, so silent is turned into 1 or 0 for the link.
  return fmt::format(
      "tavrins://client/windowActive?kwz_downloader_channel_id={}&report_info={}&silent={}&client_type={}", channel_id,
      report_info, silent ? 1 : 0, client_type);
}

std::string FormatInstallAndNotifyUrl(uint64_t channel_id, const std::string& app_id, int32_t app_type,
                                      const std::string& apk_channel, int32_t client_type) {
  // This link has silent fixed to 1, which is why the function takes no such parameter.
  return fmt::format(
      "tavrins://app/installAndNoticeDownloader?kwz_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel={}"
      "&silent=1&client_type={}",
      channel_id, app_id, app_type, apk_channel, client_type);
}

std::string FormatAppUrl(uint64_t channel_id, const std::string& app_id, int32_t app_type,
                         const std::string& extra_info, const std::string& report_info, bool silent, bool app_pullup,
                         int32_t client_type) {
  return fmt::format(
      "tavrins://app/callAppAutoAdaptiveEnv?kwz_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}"
      "&report_info={}&silent={}&app_pullup_type={}&client_type={}",
      channel_id, app_id, app_type, extra_info, report_info, silent ? 1 : 0, app_pullup ? 1 : 0, client_type);
}

// ---- pass-through values ---------------------------------------------------------------

std::string GetReportInfo(const std::string& install_source) {
  // An empty text returns before the parser, which would throw on it and cause a log line.
  if (install_source.empty()) return {};
  try {
    json doc = json::parse(install_source);
    // dump() returns JSON text, not the bare value: a string member keeps its quotes, an object
    // becomes compact JSON, and a null member gives the four letters null. Only a missing member
    // or unreadable text gives an empty result.
    if (doc.is_object() && doc.contains("report_info")) return doc["report_info"].dump();
  } catch (const std::exception& e) {
    TLOG("json parse fail, message: {}", e.what());
  }
  return {};
}

std::string GetExtraInfo(const std::string& install_source) {
  if (install_source.empty()) return {};
  try {
    json doc = json::parse(install_source);
    if (doc.is_object() && doc.contains("extra_info")) return doc["extra_info"].dump();
  } catch (const std::exception& e) {
    TLOG("json parse fail, message: {}", e.what());
  }
  return {};
}

std::string GetApkChannel(const std::string& install_source) {
  // The extra info comes back as JSON text and is parsed a second time. With
  // {"extra_info":{"apk_channel":"c1"}} the result is c1. If extra_info is itself a string, the
  // second parse yields a string, not an object, and the result is empty.
  std::string extra = GetExtraInfo(install_source);
  if (extra.empty()) return {};
  try {
    json doc = json::parse(extra);
    // get() instead of dump(), so the value comes without quotes; a member that is not a string
    // throws and ends as an empty result.
    if (doc.is_object() && doc.contains("apk_channel")) return doc["apk_channel"].get<std::string>();
  } catch (const std::exception& e) {
    TLOG("json parse fail, message: {}", e.what());
  }
  return {};
}

std::string GetReportInfo() { return GetReportInfo(GlobalConfig::Instance().install_source); }
std::string GetExtraInfo() { return GetExtraInfo(GlobalConfig::Instance().install_source); }
std::string GetApkChannel() { return GetApkChannel(GlobalConfig::Instance().install_source); }

// ---- starting the store ----------------------------------------------------------------

std::filesystem::path StoreExecutablePath() {
  auto& store = settings::SettingsStore::Instance();
  const std::string version = store.ReadVersion(0);
  // The registry's text becomes a folder name: only digit groups joined by single dots, so
  // "..", "/" or a drive can never lead the path out of the install folder.
  bool plain = !version.empty() && version.front() != '.' && version.back() != '.';
  for (size_t i = 0; plain && i < version.size(); ++i) {
    const char c = version[i];
    // version[i - 1] stays in range: the first character is known not to be a dot, so a dot here
    // has i >= 1. For example 1.2.10 passes, 1..2 stops at the second dot and 1.2a at the letter.
    plain = c == '.' ? version[i - 1] != '.' : (c >= '0' && c <= '9');
  }
  if (!plain) {
    TLOG("store version is not a version: {}", version);
    return {};
  }
  return store.InstallPath() / version / "TavrinsStore.exe";
}

bool StartStore(const std::map<std::string, std::string>& switches) {
  platform::LaunchOptions options;
  options.parameters = BuildChildCommandLineUtf8(switches);
  auto result = platform::ShellOpen(StoreExecutablePath().string(), options);
  if (!result.ok) TLOG("start store failed, error: {}", result.error);
  return result.ok;
}

namespace {
void StartStoreWithUrl(const std::string& url) {
  // The silent switch is passed even when the link itself says silent=0; the caller's choice
  // travels in the link.
  StartStore({{"from", "1002"}, {"silent", ""}, {"pseudo-protocol", url}});
}
}  // namespace

void LaunchWindowActive(uint64_t channel_id, const std::string& report_info, bool silent, int32_t client_type) {
  StartStoreWithUrl(FormatWindowActiveUrl(channel_id, report_info, silent, client_type));
}

void LaunchInstallAndNotify(uint64_t channel_id, const std::string& app_id, int32_t app_type,
                            const std::string& apk_channel, int32_t client_type) {
  StartStoreWithUrl(FormatInstallAndNotifyUrl(channel_id, app_id, app_type, apk_channel, client_type));
}

void LaunchAppUrl(uint64_t channel_id, const std::string& app_id, int32_t app_type, const std::string& extra_info,
                  const std::string& report_info, bool silent, bool app_pullup, int32_t client_type) {
  StartStoreWithUrl(
      FormatAppUrl(channel_id, app_id, app_type, extra_info, report_info, silent, app_pullup, client_type));
}

void LaunchPseudoProtocol(const std::string& url) {
  const GlobalConfig& config = GlobalConfig::Instance();
  if (!platform::FindProcessesByImageName("TavrinsStore.exe").empty()) {
    ipc::IpcPacket packet = ipc::MakePacket(static_cast<int>(ipc::ClientType::kAppStore), ipc::kMsgOpenPseudoProtocol,
                                            json{{"content", url}}, true);
    // The elevated store first; a store of the user's own session listens on the other
    // variant, so try that one when nobody took the message.
    if (!ipc::SendPacket(packet, true)) ipc::SendPacket(packet, false);
    // With a store process found by image name, the call ends here whatever the sends returned; no
    // second process is started.
    return;
  }
  std::map<std::string, std::string> switches{{"pseudo-protocol", url}};
  // Unlike in StartStoreWithUrl, the switch depends on the configuration here, and kNormal leaves
  // it out.
  if (config.pullup_type != PullupType::kNormal) switches["silent"] = "";
  StartStore(switches);
}

void DirectlyLaunchMarket() {
  const GlobalConfig& config = GlobalConfig::Instance();
  if (config.pullup_type == PullupType::kNone) {
    TLOG("NotifyMarketLaunch canceled.PullupType::kNone");
    return;
  }
  // The report info is JSON, whose quotes, braces and possible & would break up the query string
  // if it were not encoded.
  LaunchWindowActive(config.channel_id, UrlEncode(GetReportInfo()), config.pullup_type == PullupType::kSilent,
                     static_cast<int32_t>(config.client_type));
}

void LaunchMarketForApp(InstallPriority priority) {
  const GlobalConfig& config = GlobalConfig::Instance();
  // kSilent forces a silent start. Otherwise the priority decides: kNormal with kAppFollows is
  // silent, kNormal with another priority is not.
  bool silent = config.pullup_type == PullupType::kSilent ? true : priority == InstallPriority::kAppFollows;
  // app_pullup comes from app_pullup_type, a separate setting from the pullup_type that decides
  // silent, so the two can differ.
  LaunchAppUrl(config.channel_id, config.app_id, ToInt(config.app_type), UrlEncode(GetExtraInfo()),
               UrlEncode(GetReportInfo()), silent, config.app_pullup_type == PullupType::kSilent,
               static_cast<int32_t>(config.client_type));
}

// Does not look at pullup_type, so a caller that must honour kNone has to check it first.
void LaunchMarketInstallAndNotify() {
  const GlobalConfig& config = GlobalConfig::Instance();
  LaunchInstallAndNotify(config.channel_id, config.app_id, ToInt(config.app_type), GetApkChannel(),
                         static_cast<int32_t>(config.client_type));
}

void LaunchMarketAfterInstall(InstallPriority priority) {
  const GlobalConfig& config = GlobalConfig::Instance();
  // Tested before the routes split, because of the three only DirectlyLaunchMarket checks kNone
  // itself.
  if (config.pullup_type == PullupType::kNone) return;
  // The order sets the precedence: a configured link wins even when there is also an app to pull
  // up.
  if (!config.client_pseudo_protocol.empty()) {
    LaunchPseudoProtocol(config.client_pseudo_protocol);
  } else if (config.HasAppToPullUp()) {
    LaunchMarketForApp(priority);
  } else {
    DirectlyLaunchMarket();
  }
}

}  // namespace installer
