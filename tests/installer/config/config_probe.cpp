// A small program that starts up like the installer: log, settings, GlobalConfig from its
// own stamped block and its command line; then prints what it ended up with.
#include <fmt/format.h>

#include "logger/logger.h"
#include "settings/settings_store.h"
#include "installer/config/global_config.h"

using namespace installer;

int main(int argc, char** argv) {
  GlobalConfig& config = GlobalConfig::Mutable();
  config.ParseArgs(argc, argv);
  logger::Logger::Instance().Start("tavrins_install");
  settings::SettingsStore::Instance().Init("Tavrins");
  config.Init();
  fmt::print("channel_id={}\ninstall_mode={}\napp_id={}\nlog={}\n", config.channel_id,
             installer::ToInt(config.install_mode), config.app_id, logger::Logger::Instance().path().string());
  logger::Logger::Instance().Stop();
  return 0;
}
