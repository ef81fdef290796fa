#include "installer/tool/env_record.h"

#include "skelda/device_id.h"
#include "skelda/skelda_client.h"

namespace installer {

env_detect::EnvInfo RequestEnvInfo() {
  env_detect::EnvInfo info = env_detect::BuildEnvInfo();
  info.guid = skelda::SkeldaClient::SkeldaDeviceId();
  // The library is initialised with the reporting app key; before the reporting client is
  // set up only the cached identity is known.
  const std::string& app_key = skelda::SkeldaClient::config().app_key;
  info.zorel = app_key.empty() ? KVMacID::ReadCachedZorelIdentity() : KVMacID::GetZorelIdentity(app_key);
  return info;
}

}  // namespace installer
