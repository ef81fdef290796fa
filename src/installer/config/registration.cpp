/*
 * Writes the installed platform into the registry and creates or removes the launcher's shortcuts.
 * RegisterPlatform covers the uninstall entry and the URL protocol; CreateShortcuts turns the
 * user's choices into CreateShortcut calls. A shortcut is a pair, a link file and a host desktop
 * entry, and both creation and removal derive the two paths through ShortcutFileName and
 * ShortcutEntryPath so that they meet the same files. A mark in the registry carries the desktop
 * shortcut's state from one run to the next.
 */
#include "installer/config/registration.h"

#include <fmt/format.h>

#include <system_error>

#include "installer/config/cmdline.h"
#include "installer/config/desktop_entry.h"
#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/config/shell_link.h"
#include "logger/logger.h"
#include "platform/process.h"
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
  // `&=` does not short-circuit, so one failed write does not keep the following values from being
  // written.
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
  // The quotes keep a launcher path with spaces in one piece; Windows puts the opened URL in place
  // of %1.
  ok &= settings::WriteRegString(hive, key + "\\shell\\open\\command", "", fmt::format("\"{}\" \"%1\"", launcher_path));
  return ok;
}

std::filesystem::path LauncherPath() {
  return settings::SettingsStore::Instance().ProgramDir(1) / "TavrinsLauncher.exe";
}

std::filesystem::path UninstallerPath() { return settings::SettingsStore::Instance().ProgramDir(1) / "Uninstall.exe"; }

void RegisterPlatform(const std::string& version) {
  // The registry gets Windows paths, while RegisterUrlHandler takes the host path. The uninstaller
  // also serves as the entry's icon.
  const std::string uninstaller = platform::ToWindowsPath(UninstallerPath());
  RegisterUninstallEntry(kRegistrationName, uninstaller, uninstaller, kUninstallDisplayName, version, kPublisher);
  RegisterUrlProtocol(kRegistrationName, kUrlProtocolDescription, platform::ToWindowsPath(LauncherPath()));
  if (!RegisterUrlHandler("tavrins", LauncherPath())) TLOG("url handler not registered with the desktop");
}

bool IsMarkSet(std::string_view mark) {
  // A value that is missing counts as not set, the same as a stored 0.
  auto v = reg::GetQword(reg::Hive::kCurrentUser, MarkKey(), mark);
  return v && *v != 0;
}

bool SetMark(std::string_view mark) { return reg::SetQword(reg::Hive::kCurrentUser, MarkKey(), mark, 1); }

std::string DesktopShortcutName() {
  // 4 is ClientType::kMiniGameBox. The stored type is read on each call, so creation and removal
  // agree on the name only while that value stays the same.
  return settings::SettingsStore::Instance().ReadClientType() == 4 ? "Kwzora：小游戏盒子" : kPlatformBrand;
}

// The result speaks for the start-menu shortcut alone: a desktop shortcut that could not be
// created does not make it false. With no start-menu link wanted it is true.
bool CreateShortcuts(const InstallChoices& choices) {
  // After a failed install the launcher they would start is not there.
  if (RunOutcome::Instance().error().code != InstallError::kNone) return false;
  // A 0 that came from the configuration, with options_changed false, sets no mark, so a later run
  // may still create the shortcut.
  if (choices.options_changed && choices.create_desktop_link == 0) {
    // The user declined the desktop shortcut: do not offer it again.
    SetMark(kDesktopLinkMark);
  } else if (!IsMarkSet(kDesktopLinkMark) && choices.create_desktop_link == 1) {
    // Marked only after success, so a failed attempt is repeated on the next run. Once marked, a
    // shortcut the user has deleted is not brought back.
    if (CreateShortcut(platform::KnownFolder::kDesktop, kShortcutDesktop)) SetMark(kDesktopLinkMark);
  }
  if (choices.create_start_menu_link == 1) {
    return CreateShortcut(platform::KnownFolder::kCommonPrograms, kShortcutStartMenu);
  }
  return true;
}

std::string ShortcutFileName(int kind) {
  return (kind == kShortcutDesktop ? DesktopShortcutName() : std::string(kPlatformBrand)) + ".lnk";
}

std::optional<std::filesystem::path> ShortcutEntryPath(int kind, std::string_view link_name) {
  std::string stem(link_name);
  // "OrvenicKwzora.lnk" becomes "OrvenicKwzora", and the start-menu entry is then named from
  // "tavrins-OrvenicKwzora". A name without the suffix is used as it is.
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".lnk") == 0) stem.resize(stem.size() - 4);
  if (kind == kShortcutDesktop) {
    auto dir = HostDesktopDir();
    if (!dir) return std::nullopt;
    return *dir / EntryFileName(stem);
  }
  return HostApplicationsDir() / EntryFileName("tavrins-" + stem);
}

namespace {

// Removes whatever is at `path` (a symlink is removed itself, never followed).
void RemoveEntry(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling symlink still counts as present and is
  // removed. Errors go into `ec`, and a failed removal is not reported.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    std::filesystem::remove(path, ec);
  }
}

}  // namespace

void RemoveShortcut(platform::KnownFolder folder, int kind) {
  const std::string link_name = ShortcutFileName(kind);
  RemoveEntry(platform::GetKnownFolder(folder) / link_name);
  if (auto entry = ShortcutEntryPath(kind, link_name)) RemoveEntry(*entry);
}

bool CreateShortcut(platform::KnownFolder folder, int kind) {
  ShortcutSpec spec;
  spec.arguments =
      BuildChildCommandLineUtf8({{"from", std::to_string(kind)}, {"launch-proc-name", "TavrinsStore.exe"}});
  spec.target_path = platform::ToWindowsPath(LauncherPath());
  const std::string link_name = ShortcutFileName(kind);
  if (kind == kShortcutDesktop) {
    settings::WriteRegString(reg::Hive::kCurrentUser, settings::SettingsStore::Instance().EnvKey() + "\\Values",
                             "LastLnk", DesktopShortcutName());
  }
  std::error_code ec;
  std::filesystem::path dir = platform::GetKnownFolder(folder);
  // Checked before RemoveShortcut, so when the folder is missing an existing desktop entry stays
  // in place.
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return false;
  spec.link_path = dir / link_name;
  // Replaced, not duplicated; the desktop entry goes with the link, so a failed save
  // leaves neither.
  RemoveShortcut(folder, kind);
  if (!SaveShellLink(spec)) return false;

  if (auto entry_path = ShortcutEntryPath(kind, link_name)) {
    DesktopEntry entry;
    // Relies on ShortcutFileName ending in the four characters of ".lnk".
    entry.name = link_name.substr(0, link_name.size() - 4);
    // The link holds its arguments as one string; split back into a list, they give the desktop
    // entry the same --from value and process name.
    entry.exec = CommandInPrefix(LauncherPath(), platform::CommandLineToArgv(spec.arguments));
    // Desktop-folder launchers must be executable to start.
    if (!WriteDesktopEntry(*entry_path, entry, kind == kShortcutDesktop)) {
      TLOG("desktop entry not written: {}", entry_path->string());
    }
  }
  return true;
}

}  // namespace installer
