// Self-update: asks the policy API whether a newer installer must run instead of this
// one, downloads it to the temporary directory and starts it.
#pragma once

#include <filesystem>
#include <string>

namespace installer {

inline constexpr const char* kSelfUpdatePolicyPath = "/uw_slu/pckwz_get_downloader_policy";

// True when the policy answers need_update 1; keeps its download URL.
bool IsNeedSelfUpdate();
// Downloads the new installer; true on success. Only an https URL is fetched.
bool Update();
// Starts the downloaded installer with self-update disabled, without waiting. Only a
// file that is an executable of this platform is started.
bool LaunchNewInstaller();

// The process-wide state of the three steps.
std::string SelfUpdateDownloadUrl();
std::filesystem::path SelfUpdateInstallerPath();

struct SelfUpdateAnswer {
  bool success = false;      // "msg" was "SUCCESS" and "data" converted
  bool need_update = false;  // need_update was 1
  std::string download_url;
};
// Reads a policy answer; throws the JSON library's exceptions (or std::exception) when the
// body is no JSON or a required key is missing or mistyped.
SelfUpdateAnswer ParseSelfUpdateAnswer(const std::string& body);

// True when the file is an ELF executable for this machine's architecture.
bool IsNativeExecutable(const std::filesystem::path& file);

}  // namespace installer
