// The environment record sent to the web services as "env_info": facts about this
// machine and the installed platform. Fixed facts are gathered once per process,
// registry values and process state on every build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace env_detect {

struct EnvInfo {
  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int32_t physical_memory = 0;
  int32_t is_auto_pre_download = 1;
  int32_t is_open_market = 0;
  int32_t vt_state = -1;
  int32_t hyperv_state = -1;
  std::string tbox_version;
  std::string tavrins_version;
  std::string architecture;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string zorel;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;
  uint64_t kwz_install_time = 0;
  uint64_t kwz_open_time = 0;
};

// A fresh record: once-per-process facts copied, the rest read now. `guid` and `zorel`
// stay empty: the reporting client above this module owns both identities, and the
// installer's requests fill them in (installer::RequestEnvInfo).
EnvInfo BuildEnvInfo();

// `physical_memory` alone, once per process, without the other (slow) probes.
int32_t PhysicalMemory();

// Integers as signed JSON integers, the size and times as unsigned. Throws
// nlohmann::json::type_error when dumped with invalid UTF-8 (the callers catch it).
void to_json(nlohmann::json& j, const EnvInfo& info);
void from_json(const nlohmann::json& j, EnvInfo& info);

// Pieces of the builder, exposed for their rules.
// Installed memory in whole GB: installed_kb >> 20, or when that is unknown or 0 the
// visible total rounded up to whole GiB.
int32_t PhysicalMemoryGb(std::optional<uint64_t> installed_kb, uint64_t visible_bytes);
// uname machine name to the Windows architecture names ("x64", "ARM64", ...).
std::string ArchitectureName(const std::string& machine);
// (language, country) of a POSIX locale name ("zh_CN.UTF-8"); each "DEFAULT_VALUE"
// when the name does not give it.
std::pair<std::string, std::string> LocaleParts(const std::string& posix_locale);
// The user's locale name from LC_ALL, LC_MESSAGES, LANG.
std::string UserLocaleName();

}  // namespace env_detect
