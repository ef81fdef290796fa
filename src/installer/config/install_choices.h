// What the user chooses in a window before the install starts: folders, shortcut options,
// the agreement. A value: the front-end holds one (its window thread writes it) and hands a
// copy to the task before the task's thread starts; the task, registration and shortcut
// code read only the copy they were given.
#pragma once

#include <cstdint>
#include <filesystem>

#include "installer/config/global_config.h"

namespace installer {

struct InstallChoices {
  // Host paths.
  std::filesystem::path install_dir;
  std::filesystem::path data_dir;
  int32_t create_desktop_link = 1;
  int32_t create_start_menu_link = 1;
  int32_t auto_start_market = 1;
  bool options_changed = false;  // the user changed a shortcut option
  bool agreement_accepted = false;

  // The configuration's defaults, nothing accepted or changed yet.
  static InstallChoices FromConfig(const GlobalConfig& config) {
    InstallChoices c;
    c.install_dir = config.install_dir;
    c.data_dir = config.data_dir;
    c.create_desktop_link = config.create_desktop_link;
    c.create_start_menu_link = config.create_start_menu_link;
    c.auto_start_market = config.auto_start_market;
    return c;
  }
};

}  // namespace installer
