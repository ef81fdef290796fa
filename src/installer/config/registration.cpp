#include "installer/config/registration.h"

#include <fmt/format.h>

#include <system_error>

#include "installer/config/cmdline.h"
#include "installer/config/global_config.h"
#include "installer/config/shell_link.h"
#include "platform/registry.h"
#include "settings/settings_store.h"

namespace installer {

namespace reg = platform::reg;

namespace {

std::string MarkKey() { return settings::SettingsStore::Instance().ProductKey() + "\\Mark"; }

}  // namespace

bool RegisterUninstallEntry(std::string_view name, std::string_view uninstaller_path, std::string_view icon_path,
                            std::string_view display_name, std::string_view display_version,
                            std::string_view publisher) {
  const std::string key = fmt::format("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}", name);
  const auto hive = reg::Hive::kLocalMachine;
  bool ok = true;
  ok &= settings::WriteRegString(hive, key, "DisplayIcon", icon_path);
  ok &= settings::WriteRegString(hive, key, "DisplayName", display_name);
  ok &= settings::WriteRegString(hive, key, "DisplayVersion", display_version);
  ok &= settings::WriteRegString(hive, key, "Publisher", publisher);
  ok &= settings::WriteRegString(hive, key, "UninstallString", uninstaller_path);
  return ok;
}

bool RegisterUrlProtocol(std::string_view name, std::string_view description, std::string_view launcher_path) {
  const auto hive = reg::Hive::kClassesRoot;
  const std::string key(name);
  bool ok = true;
  ok &= settings::WriteRegString(hive, key, "", description);
  ok &= settings::WriteRegString(hive, key, "URL Protocol", launcher_path);
  ok &= settings::WriteRegString(hive, key + "\\DefaultIcon", "DefaultIcon", fmt::format("{},1", launcher_path));
  ok &= settings::WriteRegString(hive, key + "\\shell", "", "");
  ok &= settings::WriteRegString(hive, key + "\\shell\\open", "", "");
  ok &= settings::WriteRegString(hive, key + "\\shell\\open\\command", "", fmt::format("\"{}\" \"%1\"", launcher_path));
  return ok;
}

std::filesystem::path LauncherPath() {
  return settings::SettingsStore::Instance().ProgramDir(1) / "TavrinsLauncher.exe";
}

std::filesystem::path UninstallerPath() { return settings::SettingsStore::Instance().ProgramDir(1) / "Uninstall.exe"; }

void RegisterPlatform() {
  const std::string uninstaller = platform::ToWindowsPath(UninstallerPath());
  RegisterUninstallEntry(kRegistrationName, uninstaller, uninstaller, kUninstallDisplayName,
                         GlobalConfig::Instance().tavrins_main_version, kPublisher);
  RegisterUrlProtocol(kRegistrationName, kUrlProtocolDescription, platform::ToWindowsPath(LauncherPath()));
}

bool IsMarkSet(std::string_view mark) {
  auto v = reg::GetQword(reg::Hive::kCurrentUser, MarkKey(), mark);
  return v && *v != 0;
}

bool SetMark(std::string_view mark) { return reg::SetQword(reg::Hive::kCurrentUser, MarkKey(), mark, 1); }

std::string DesktopShortcutName() {
  return settings::SettingsStore::Instance().ReadClientType() == 4 ? "Kwzora：小游戏盒子" : "OrvenicKwzora";
}

bool CreateShortcuts() {
  const GlobalConfig& config = GlobalConfig::Instance();
  if (config.options_changed && config.create_desktop_link == 0) {
    // The user declined the desktop shortcut: do not offer it again.
    SetMark(kDesktopLinkMark);
  } else if (!IsMarkSet(kDesktopLinkMark) && config.create_desktop_link == 1) {
    if (CreateShortcut(platform::KnownFolder::kDesktop, kShortcutDesktop)) SetMark(kDesktopLinkMark);
  }
  if (config.create_start_menu_link == 1) {
    return CreateShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu);
  }
  return true;
}

bool CreateShortcut(platform::KnownFolder folder, int kind) {
  ShortcutSpec spec;
  spec.arguments =
      BuildChildCommandLineUtf8({{"from", std::to_string(kind)}, {"launch-proc-name", "TavrinsStore.exe"}});
  spec.target_path = platform::ToWindowsPath(LauncherPath());
  std::string link_name = "OrvenicKwzora.lnk";
  if (kind == kShortcutDesktop) {
    std::string name = DesktopShortcutName();
    link_name = name + ".lnk";
    settings::WriteRegString(reg::Hive::kCurrentUser, settings::SettingsStore::Instance().EnvKey() + "\\Values",
                             "LastLnk", name);
  }
  std::error_code ec;
  std::filesystem::path dir = platform::GetKnownFolder(folder);
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return false;
  spec.link_path = dir / link_name;
  // Replace whatever is there (a symlink is removed itself, never followed).
  if (std::filesystem::symlink_status(spec.link_path, ec).type() != std::filesystem::file_type::not_found) {
    std::filesystem::remove(spec.link_path, ec);
  }
  return SaveShellLink(spec);
}

}  // namespace installer
