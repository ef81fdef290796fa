// Handing over to the store after the install: start TavrinsStore.exe with a tavrins://
// link, or pass the link over IPC to a store that already runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "installer/config/global_config.h"

namespace installer {

// Every byte except ASCII letters, digits and "-._~" becomes %XX (upper-case hex).
std::string UrlEncode(std::string_view text);

// The three links; the arguments are put in as given (encode report/extra info first).
std::string FormatWindowActiveUrl(uint64_t channel_id, const std::string& report_info, bool silent,
                                  int32_t client_type);
std::string FormatInstallAndNotifyUrl(uint64_t channel_id, const std::string& app_id, int32_t app_type,
                                      const std::string& apk_channel, int32_t client_type);
std::string FormatAppUrl(uint64_t channel_id, const std::string& app_id, int32_t app_type,
                         const std::string& extra_info, const std::string& report_info, bool silent, bool app_pullup,
                         int32_t client_type);

// Pass-through values of the install configuration text (GlobalConfig's install_source
// when no text is given): the member as compact JSON, or empty.
std::string GetReportInfo();
std::string GetReportInfo(const std::string& install_source);
std::string GetExtraInfo();
std::string GetExtraInfo(const std::string& install_source);
// "apk_channel" of the extra info, or empty.
std::string GetApkChannel();
std::string GetApkChannel(const std::string& install_source);

// Where the store is: <InstallPath>\<Version>\TavrinsStore.exe; empty when the registry's
// Version is not a plain version (digit groups joined by single dots).
std::filesystem::path StoreExecutablePath();
// Starts the store with these switches (as a program with its argument vector, no shell).
bool StartStore(const std::map<std::string, std::string>& switches);

void LaunchWindowActive(uint64_t channel_id, const std::string& report_info, bool silent, int32_t client_type);
void LaunchInstallAndNotify(uint64_t channel_id, const std::string& app_id, int32_t app_type,
                            const std::string& apk_channel, int32_t client_type);
void LaunchAppUrl(uint64_t channel_id, const std::string& app_id, int32_t app_type, const std::string& extra_info,
                  const std::string& report_info, bool silent, bool app_pullup, int32_t client_type);

// A running store gets message 10003 with the link; otherwise the store is started with it.
void LaunchPseudoProtocol(const std::string& url);
// The store's window is brought up (nothing when pullup_type is 0).
void DirectlyLaunchMarket();
// The store installs and opens the configured app.
void LaunchMarketForApp(InstallPriority priority = GlobalConfig::Instance().install_priority);
// The install-and-notify link with GlobalConfig's values.
void LaunchMarketInstallAndNotify();

// The completion rule shared by the front-ends: nothing when pullup_type is 0; else the
// configured pseudo-protocol link, the app, or the plain store.
// `priority`: the run's, unless the window learnt that the app will not follow.
void LaunchMarketAfterInstall(InstallPriority priority = GlobalConfig::Instance().install_priority);

}  // namespace installer
