// Registration with the system: the uninstall entry, the tavrins URL protocol and the
// desktop and start-menu shortcuts of the store's launcher.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "installer/config/install_choices.h"
#include "platform/prefix.h"

namespace installer {

// Key name of the uninstall entry and of the URL protocol.
inline constexpr const char* kRegistrationName = "Tavrins";
inline constexpr const char* kUninstallDisplayName = "OrvenicKwzora";
inline constexpr const char* kPublisher = "Orvenic科技(深圳)有限公司";
inline constexpr const char* kUrlProtocolDescription = "Tavrins class";
inline constexpr const char* kDesktopLinkMark = "pckwz.sdk.desktop_link.mark";

// Shortcut kinds, also the store's --from value.
inline constexpr int kShortcutDesktop = 2;
inline constexpr int kShortcutStartMenu = 4;

// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<name>; true when all five
// values were written.
bool RegisterUninstallEntry(std::string_view name, std::string_view uninstaller_path, std::string_view icon_path,
                            std::string_view display_name, std::string_view display_version,
                            std::string_view publisher);
// HKCR\<name> with "URL Protocol", DefaultIcon and shell\open\command.
bool RegisterUrlProtocol(std::string_view name, std::string_view description, std::string_view launcher_path);
// The install stage's registration: uninstall entry, then URL protocol, then the host's
// x-scheme-handler for it (results ignored). `version` is the platform version installed.
void RegisterPlatform(const std::string& version);

// The store-client programs (host paths) under ProgramDir(1).
std::filesystem::path LauncherPath();
std::filesystem::path UninstallerPath();

// One-time flags under HKCU product key\Mark (a non-zero QWORD).
bool IsMarkSet(std::string_view mark);
bool SetMark(std::string_view mark);

// Desktop shortcut name by the stored client type (without ".lnk").
std::string DesktopShortcutName();

// The shortcut step of the front-ends, driven by the user's shortcut choices; nothing after
// a failed run (RunOutcome).
bool CreateShortcuts(const InstallChoices& choices);
// One shortcut of `kind` (kShortcutDesktop in kDesktop, kShortcutStartMenu in
// kCommonPrograms) to the launcher, with its host desktop entry: a desktop shortcut's in the
// host desktop folder, a start-menu shortcut's in $XDG_DATA_HOME/applications.
bool CreateShortcut(platform::KnownFolder folder, int kind);
// Removes that shortcut and its desktop entry.
void RemoveShortcut(platform::KnownFolder folder, int kind);

// The link file name of a shortcut kind ("OrvenicKwzora.lnk", or by client type on the desktop).
std::string ShortcutFileName(int kind);
// Where the host desktop entry of a shortcut goes; none when the host has no such folder.
std::optional<std::filesystem::path> ShortcutEntryPath(int kind, std::string_view link_name);

}  // namespace installer
