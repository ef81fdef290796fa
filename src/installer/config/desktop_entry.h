// The host desktop's view of the platform: freedesktop .desktop entries beside the .lnk
// shortcuts and the x-scheme-handler of the URL protocol, as Windows-compatibility layers
// make them for their programs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

struct DesktopEntry {
  std::string name;
  std::vector<std::string> exec;  // program and arguments, quoted when written
  std::string exec_field_code;    // appended unquoted, e.g. "%u"
  std::string mime_type;          // "x-scheme-handler/tavrins" or empty
  bool no_display = false;
};

// $XDG_DATA_HOME/applications (~/.local/share/applications).
std::filesystem::path HostApplicationsDir();
// $XDG_DESKTOP_DIR, else the user-dirs.dirs setting, else ~/Desktop; none when that folder
// is missing or is the home folder itself (a user without a desktop gets no files there).
// A folder named by the environment is created.
std::optional<std::filesystem::path> HostDesktopDir();

// One argument of an Exec key, quoted by the Desktop Entry rules when it needs it.
std::string QuoteExecArgument(std::string_view arg);
// The file's text.
std::string DesktopEntryText(const DesktopEntry& entry);
// Writes the entry through a temporary file and a rename; mode 0755 when `executable`
// (desktop-folder launchers must be), else 0644. False when nothing was written.
bool WriteDesktopEntry(const std::filesystem::path& path, const DesktopEntry& entry, bool executable);

// "env -C <program's folder> TAVRINS_PREFIX=<prefix> ./<program's name> <args>": the program
// runs on this prefix whoever starts it. env takes every leading word holding "=" for an
// assignment, so the program is named relative to its folder: a folder or prefix holding "="
// reaches it unchanged (the name itself must hold none; "TavrinsLauncher.exe" does not).
std::vector<std::string> CommandInPrefix(const std::filesystem::path& program, const std::vector<std::string>& args);

// File name of an entry of this prefix: "<stem>.desktop" on the default prefix, else
// "<stem>-<8 hex digits>.desktop" with a stable hash of the prefix's folder, so installs into
// two prefixes never replace or remove each other's entries.
std::string EntryFileName(std::string_view stem);

// Sets `key`=`value` in `group` of a mimeapps.list text, keeping everything else.
std::string SetMimeAppsValue(std::string_view text, std::string_view group, std::string_view key,
                             std::string_view value);

// Desktop file id of the URL handler of a scheme in this prefix ("tavrins-url-handler.desktop"
// on the default prefix; see EntryFileName).
std::string UrlHandlerId(std::string_view scheme);
// Writes the handler entry (launcher with the link as its one argument) and makes it the
// default for x-scheme-handler/<scheme> in $XDG_DATA_HOME/applications/mimeapps.list. A list
// that exists but cannot be read (no regular file, unreadable, over 1 MiB) is left alone and
// the failure logged: false then, the entry itself is written.
bool RegisterUrlHandler(std::string_view scheme, const std::filesystem::path& launcher);

}  // namespace installer
