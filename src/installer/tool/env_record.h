// The environment record the web requests carry.
#pragma once

#include "env_detect/env_info.h"

namespace installer {

// env_detect's record with the two identities the reporting client owns: `guid`, its
// device id, and `zorel`, the zorel identity (registry cache first, then the library).
env_detect::EnvInfo RequestEnvInfo();

}  // namespace installer
