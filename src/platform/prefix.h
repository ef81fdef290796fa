// The prefix directory is the machine: drive C is <prefix>/drive_c, drive Z is the host's root
// (so every host folder has a Windows path), further drives are symlinks
// <prefix>/dosdevices/d: ... Paths inside the program are host paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace fs = std::filesystem;

// The drive that is the whole host ("/"), not a disk of its own.
inline constexpr char kHostRootDrive = 'Z';

// $TAVRINS_PREFIX, else $XDG_DATA_HOME/tavrins/prefix (~/.local/share/tavrins/prefix).
// Read on every call so tests can point each case at its own prefix. Created on use, with the
// link dosdevices/z: -> "/" in a new prefix.
fs::path Prefix();
// Where the prefix is when $TAVRINS_PREFIX is not set (not created).
fs::path DefaultPrefix();

// Host directory of a drive letter ('C' = <prefix>/drive_c, others from dosdevices/x:).
// Z: is "/" unless dosdevices/z: is a directory other than the host root; a prefix made
// without the z: link maps Z: all the same. Empty when the drive does not exist. Letters are
// accepted in either case.
fs::path DriveRoot(char letter);

// Letter of the drive holding a host path (longest matching drive root); absent only for an
// empty path or when Z: is mapped elsewhere and no drive holds the path.
std::optional<char> DriveOf(const fs::path& host_path);

// Bit mask of existing drives, bit 0 = A (GetLogicalDrives); C: and Z: are always there.
uint32_t LogicalDrives();

// "C:\Program Files\X" <-> <prefix>/drive_c/Program Files/X. A Windows path on an
// unknown drive or a relative text maps with back-slashes turned into slashes.
fs::path FromWindowsPath(std::string_view windows_path);
// Host path -> "X:\..." text; a path on no drive gives its generic string unchanged.
std::string ToWindowsPath(const fs::path& host_path);

// The strict forms for programs that must not guess: empty when the text is not an
// absolute path on an existing drive ("X:\...", "X:", "\\?\X:\...") or the host path lies
// on no drive of the prefix. A relative host path is taken from the working directory.
std::optional<fs::path> HostPathOnDrive(std::string_view windows_path);
std::optional<std::string> WindowsPathOnDrive(const fs::path& host_path);

// Sets TAVRINS_PREFIX to the prefix in use (absolute, also when it came from the default)
// so every program started later works on the same machine. Call before threads start.
void ExportPrefix();

enum class KnownFolder {
  kProgramFiles,    // drive_c/Program Files
  kCommonPrograms,  // drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs
  kRoamingAppData,  // drive_c/users/<login>/AppData/Roaming
  kTemp,            // drive_c/users/<login>/AppData/Local/Temp
  kDesktop,         // drive_c/users/<login>/Desktop
};

// The folder, created (with parents) on first use.
fs::path GetKnownFolder(KnownFolder folder);

// The temporary directory (GetTempPath), the same as KnownFolder::kTemp.
fs::path TempPath();

// Login name of the current user (for the users/<login> tree).
std::string UserName();

}  // namespace platform
