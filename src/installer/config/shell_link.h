// Shell Link (.lnk) files in the documented binary format: header, LinkInfo with the
// target's local path, and the string data (description, arguments, icon location).
#pragma once

#include <filesystem>
#include <string>

namespace installer {

struct ShortcutSpec {
  std::string target_path;          // Windows path text of the target ("C:\...\x.exe")
  std::filesystem::path link_path;  // host path of the .lnk file
  std::string arguments;
  std::string description;
  std::string icon_location;
};

// The file's bytes for `spec` (link_path is not used).
std::string BuildShellLink(const ShortcutSpec& spec);
// Writes the link file; false when it cannot be written (nothing is left behind).
bool SaveShellLink(const ShortcutSpec& spec);

}  // namespace installer
