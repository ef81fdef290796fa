/*
 * Asks the server whether a newer installer is offered, downloads it to a temporary file and
 * starts it. The order is IsNeedSelfUpdate, Update, LaunchNewInstaller: the first leaves the
 * download address in a shared State, the second the file path, and each following step reads what
 * the one before it left. A mutex guards these two fields and is not held during network
 * transfers. The new process is started with the disable-self-update switch.
 */
#include "installer/tool/self_update.h"

#include <elf.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "env_detect/env_info.h"
#include "http/http_client.h"
#include "installer/config/cmdline.h"
#include "installer/config/global_config.h"
#include "installer/tool/env_record.h"
#include "logger/logger.h"
#include "platform/prefix.h"
#include "platform/process.h"

namespace installer {

namespace {

namespace fs = std::filesystem;

// Read from outside only through the two accessors below, which return copies taken under the
// lock, so no reference to a guarded field escapes.
struct State {
  std::mutex mutex;
  std::string download_url;
  fs::path installer_path;
};

State& GetState() {
  static State state;
  return state;
}

struct SelfUpdatePolicy {
  int64_t need_update = 0;
  int64_t policy_id = 0;
  int64_t supply_id = 0;
  std::string download_url;
};

// at() makes each of the four members required. The JSON library finds this function by
// argument-dependent lookup when get<SelfUpdatePolicy>() runs.
void from_json(const nlohmann::json& j, SelfUpdatePolicy& p) {
  j.at("need_update").get_to(p.need_update);
  j.at("policy_id").get_to(p.policy_id);
  j.at("supply_id").get_to(p.supply_id);
  j.at("download_url").get_to(p.download_url);
}

// A separate check, because get_to would also convert a float: 1.9 would become 1 and count as a
// request to update.
bool RequireInteger(const nlohmann::json& j, const char* key) { return j.at(key).is_number_integer(); }

#if defined(__x86_64__)
constexpr uint16_t kNativeMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kNativeMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kNativeMachine = EM_386;
#else
// On other architectures only a header that names no machine matches, so ordinary programs are
// refused.
constexpr uint16_t kNativeMachine = EM_NONE;
#endif

}  // namespace

std::string SelfUpdateDownloadUrl() {
  std::lock_guard lock(GetState().mutex);
  return GetState().download_url;
}

fs::path SelfUpdateInstallerPath() {
  std::lock_guard lock(GetState().mutex);
  return GetState().installer_path;
}

bool IsNeedSelfUpdate() {
  const GlobalConfig& config = GlobalConfig::Instance();
  const std::string url = http::ApiUrl(kSelfUpdatePolicyPath);
  std::string body;
  try {
    nlohmann::json request{
        {"env_info", RequestEnvInfo()}, {"report_data", config.install_source}, {"version", config.version}};
    body = request.dump();
  } catch (const std::exception& e) {
    TLOG("json parse fail, message: {}", e.what());
    return false;
  }

  http::HttpResponse response = http::HttpPost(url, body);
  if (response.FailedOrEmpty()) {
    response = http::WinHttpPost(url, body, "");
    if (response.FailedOrEmpty()) {
      TLOG("http request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      return false;
    }
  }

  try {
    const SelfUpdateAnswer answer = ParseSelfUpdateAnswer(response.body);
    if (!answer.success) return false;
    {
      std::lock_guard lock(GetState().mutex);
      // Stored on each successful answer, even one that needs no update; a failed request leaves
      // the earlier address in place.
      GetState().download_url = answer.download_url;
    }
    return answer.need_update;
  } catch (const std::exception& e) {
    TLOG("json parse fail, message: {}", e.what());
    return false;
  }
}

SelfUpdateAnswer ParseSelfUpdateAnswer(const std::string& body) {
  SelfUpdateAnswer out;
  // Broken JSON and missing keys throw out of this function, and IsNeedSelfUpdate catches them. A
  // msg other than SUCCESS does not throw: success stays false and data is not read.
  const nlohmann::json answer = nlohmann::json::parse(body);
  const nlohmann::json& msg = answer.at("msg");
  if (!msg.is_string() || msg.get<std::string>() != "SUCCESS") return out;
  const nlohmann::json& data = answer.at("data");
  // The three numbers are required integers.
  for (const char* key : {"need_update", "policy_id", "supply_id"}) {
    if (!RequireInteger(data, key)) {
      throw nlohmann::json::type_error::create(302, fmt::format("\"{}\" is not an integer", key), nullptr);
    }
  }
  const SelfUpdatePolicy policy = data.get<SelfUpdatePolicy>();
  out.success = true;
  // Only 1 asks for an update; 0, 2 or -1 do not.
  out.need_update = policy.need_update == 1;
  out.download_url = policy.download_url;
  return out;
}

bool Update() {
  const std::string url = SelfUpdateDownloadUrl();
  // System time in units of 100 ns. The file name uses the last four digits, so 1234567 gives
  // 4567, and names repeat every 10000 ticks, or 1 ms; a file from an earlier run may already have
  // the name.
  const int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() /
      100;
  const fs::path path = platform::TempPath() / fmt::format("tavrins_installer_{}.exe", ticks % 10000);
  {
    std::lock_guard lock(GetState().mutex);
    // Recorded before the download, so the path is set even when Update returns false. The return
    // value, not the path, tells whether the download succeeded.
    GetState().installer_path = path;
  }
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link, which a plain exists() reports as
  // absent, is removed too.
  if (fs::exists(fs::symlink_status(path, ec))) fs::remove(path, ec);

  // A program we are about to run comes only from an authenticated server.
  if (url.rfind("https://", 0) != 0) {
    TLOG("http download fail, error_code: {}, http_code: {}", -1, 0);
    return false;
  }
  http::HttpResponse response = http::HttpDownload(url, path);
  if (response.Failed()) {
    response = http::WinHttpDownload(url, path);
    if (response.Failed()) {
      TLOG("http download fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      return false;
    }
  }
  return true;
}

bool IsNativeExecutable(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The type and machine fields, two bytes each, directly follow the identification bytes in both
  // 32-bit and 64-bit ELF headers, so these 20 bytes suffice for either class. A shorter file
  // fails the read.
  unsigned char header[EI_NIDENT + 4] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  if (header[EI_MAG0] != ELFMAG0 || header[EI_MAG1] != ELFMAG1 || header[EI_MAG2] != ELFMAG2 ||
      header[EI_MAG3] != ELFMAG3) {
    return false;
  }
  if (header[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) || header[EI_DATA] != ELFDATA2LSB)
    return false;
  // Joined low byte first, to match the ELFDATA2LSB test above: the machine bytes 3E 00 give
  // 0x003E, which is EM_X86_64.
  const uint16_t type = static_cast<uint16_t>(header[EI_NIDENT] | (header[EI_NIDENT + 1] << 8));
  const uint16_t machine = static_cast<uint16_t>(header[EI_NIDENT + 2] | (header[EI_NIDENT + 3] << 8));
  // ET_DYN has to be accepted because position-independent executables carry it; shared libraries
  // carry it as well.
  return (type == ET_EXEC || type == ET_DYN) && machine == kNativeMachine;
}

bool LaunchNewInstaller() {
  const fs::path path = SelfUpdateInstallerPath();
  // The path is empty until Update has run in this process.
  if (path.empty() || !IsNativeExecutable(path)) {
    TLOG("not an executable of this platform: {}", path.string());
    return false;
  }
  // A downloaded file has no execute bit; Windows would not need one.
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add, ec);
  platform::LaunchOptions options;
  options.parameters = BuildChildCommandLineUtf8({{"disable-self-update", "1"}});
  options.wait = false;
  return platform::ShellOpen(path.string(), options).ok;
}

}  // namespace installer
