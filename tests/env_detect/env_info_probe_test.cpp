// The environment record built on this machine carries the real probe values.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <thread>

#include "env_detect/env_info.h"
#include "env_detect/system_probe.h"
#include "support/temp_prefix.h"

namespace {

using namespace env_detect;

class EnvInfoProbeTest : public testsupport::PrefixTest {};

TEST_F(EnvInfoProbeTest, RecordCarriesThisMachinesFacts) {
  const EnvInfo info = BuildEnvInfo();
  EXPECT_FALSE(info.cpu_model.empty());
  EXPECT_NE(info.cpu_vendor, "Unknown");
  EXPECT_EQ(info.cpu_core_number, static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(info.system_version, OsVersionFromRelease(u.release));
  EXPECT_FALSE(info.system_version.empty());
  // Mesa's software renderer where no GPU is present, a real one otherwise.
  EXPECT_FALSE(info.graphics_model.empty());
  EXPECT_FALSE(info.graphics_vendor.empty());
  EXPECT_TRUE(info.hyperv_state == 0 || info.hyperv_state == 1);
  EXPECT_TRUE(info.vt_state >= -1 && info.vt_state <= 1);
  // Drive C of the test prefix is a native file system reported as NTFS and writable.
  EXPECT_GT(info.max_disk_size, 0u);

  const EnvInfo again = BuildEnvInfo();
  EXPECT_EQ(again.graphics_model, info.graphics_model);
  EXPECT_EQ(again.cpu_model, info.cpu_model);
  EXPECT_EQ(again.max_disk_size, info.max_disk_size);
}

}  // namespace
