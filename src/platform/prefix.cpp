/*
 * Maps Windows paths to host paths and back, with a prefix directory standing in for the machine.
 * Nothing is cached: each lookup starts from Prefix(), which rereads the environment and creates
 * the directory when needed. DriveRoot turns a letter into a host directory, and DriveOf goes the
 * other way by trying the existing drives. Both mapping directions and the known folders are built
 * on these. File system errors are mostly swallowed, so a returned path may not exist.
 */
#include "platform/prefix.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/text.h"

namespace platform {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The link name uses the lower-case letter, so 'D' and 'd' both give "d:". The arithmetic needs a
// letter; DriveRoot checks that first.
fs::path DosDeviceLink(char letter) {
  std::string name(1, static_cast<char>(Upper(letter) - 'A' + 'a'));
  name += ':';
  return Prefix() / "dosdevices" / name;
}

// Splits a Windows path tail into components, resolving "." and ".." the way Windows
// does: ".." never climbs above the root.
std::vector<std::string> WindowsComponents(std::string_view tail) {
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    // Empty pieces come from leading or doubled separators. For example "\a\\b\..\c" gives a, c,
    // and "\..\a" gives just a.
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (char c : tail) {
    if (c == '\\' || c == '/') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  // The last component has no separator after it, so it is still in cur here.
  flush();
  return parts;
}

// True when `p` lies at or below `root` (both lexically normal); gives the rest.
bool UnderRoot(const fs::path& p, const fs::path& root, fs::path& rest) {
  // Compares whole components, not characters, so /p/drive_cx is not under /p/drive_c. On a
  // mismatch rest keeps its old value.
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // trailing separator
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  // Stays empty when p is the root itself.
  rest.clear();
  for (; pi != p.end(); ++pi) {
    if (!pi->empty()) rest /= *pi;
  }
  return true;
}

// The effective user's passwd entry field, by getpwuid_r: UserName runs on the probe thread and
// the main thread at once, and getpwuid's static record would be shared.
enum class PasswdField { kName, kHome };

std::optional<std::string> OwnPasswdField(PasswdField field) {
  // sysconf may return -1 for no limit known, and its value is only a hint, so the buffer doubles
  // on ERANGE until it would pass 1 MiB.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
  constexpr size_t kMaxBuffer = 1 << 20;
  while (size <= kMaxBuffer) {
    std::vector<char> buf(size);
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    const char* v = field == PasswdField::kName ? pw.pw_name : pw.pw_dir;
    if (v == nullptr) return std::nullopt;
    // pw's strings point into buf, which dies with this iteration, so the text is copied out.
    return std::string(v);
  }
  return std::nullopt;
}

fs::path Normal(const fs::path& p) {
  // lexically_normal keeps a trailing slash; "/a/b/" has to become "/a/b" so that the root lengths
  // compared in DriveOf are not off by one. "/" itself stays.
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

fs::path DefaultPrefix() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "tavrins" / "prefix";
  const char* env_home = std::getenv("HOME");
  std::optional<std::string> home;
  if (env_home != nullptr) home = env_home;
  // An empty HOME counts as unset here, so the passwd entry gets its turn.
  if (!home || home->empty()) {
    if (auto pw_home = OwnPasswdField(PasswdField::kHome)) home = std::move(pw_home);
  }
  return fs::path(home.value_or("/tmp")) / ".local" / "share" / "tavrins" / "prefix";
}

fs::path Prefix() {
  const char* env = std::getenv("TAVRINS_PREFIX");
  const fs::path p = env != nullptr && *env != '\0' ? fs::path(env) : DefaultPrefix();
  std::error_code ec;
  // create_directories returns true only when it made the directory, so the block runs once for a
  // new prefix and not on later calls.
  if (fs::create_directories(p / "drive_c", ec)) {
    // A new prefix gets the usual layout's z: link, so programs that list dosdevices see it.
    // Older prefixes are not written to: DriveRoot maps Z: without the link.
    fs::create_directories(p / "dosdevices", ec);
    fs::create_directory_symlink("/", p / "dosdevices" / "z:", ec);
  }
  return p;
}

fs::path DriveRoot(char letter) {
  if (!IsLetter(letter)) return {};
  letter = Upper(letter);
  if (letter == 'C') return Prefix() / "drive_c";
  const fs::path link = DosDeviceLink(letter);
  std::error_code ec;
  // Follows the link, so a dangling one counts as no drive.
  const bool is_dir = fs::is_directory(link, ec);
  if (letter == kHostRootDrive) {
    // Resolved to "/" so Windows paths on Z: give plain host paths.
    if (!is_dir) return "/";
    std::error_code ec2;
    // Tells a z: link to the host root from one to another directory. In the second case the link
    // path itself is returned below.
    const fs::path target = fs::canonical(link, ec2);
    if (ec2 || target == "/") return "/";
  }
  if (!is_dir) return {};
  return link;
}

std::optional<char> DriveOf(const fs::path& host_path) {
  if (host_path.empty()) return std::nullopt;
  std::error_code ec;
  fs::path abs = host_path.is_absolute() ? host_path : fs::absolute(host_path, ec);
  // Both spellings are tried because either the path or a drive root may run through symlinks.
  // weakly_canonical also accepts a path whose tail does not exist yet.
  const fs::path lexical = Normal(abs);
  const fs::path canonical = Normal(fs::weakly_canonical(abs, ec));

  std::optional<char> best;
  size_t best_len = 0;
  const uint32_t drives = LogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((drives & (1u << i)) == 0) continue;
    const char letter = static_cast<char>('A' + i);
    const fs::path root = DriveRoot(letter);
    if (root.empty()) continue;
    std::error_code ec2;
    const fs::path roots[] = {Normal(root), Normal(fs::weakly_canonical(root, ec2))};
    for (const fs::path& r : roots) {
      fs::path rest;
      const size_t len = r.string().size();
      // The longest root wins: <prefix>/drive_c/x lies under both Z:'s "/" (length 1) and C:'s
      // longer root, so it gets C. The strict comparison gives a tie to the earlier letter.
      if ((UnderRoot(lexical, r, rest) || UnderRoot(canonical, r, rest)) && len > best_len) {
        best = letter;
        best_len = len;
      }
    }
  }
  return best;
}

uint32_t LogicalDrives() {
  // Bits 2 and 25, so the mask starts as 0x2000004.
  uint32_t mask = (1u << 2) | (1u << (kHostRootDrive - 'A'));  // C: and Z: always exist
  std::error_code ec;
  const fs::path dir = Prefix() / "dosdevices";
  // The error_code forms do not throw; a missing dosdevices folder sets ec and the loop ends at
  // once, leaving C: and Z:.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 2 || name[1] != ':' || !IsLetter(name[0])) continue;
    std::error_code ec2;
    if (fs::is_directory(it->path(), ec2)) mask |= 1u << (Upper(name[0]) - 'A');
  }
  return mask;
}

namespace {

std::optional<fs::path> MapFromWindows(std::string_view p) {
  // "\\?\C:\..." long-path form.
  if (p.size() >= 4 && (p.substr(0, 4) == "\\\\?\\" || p.substr(0, 4) == "\\??\\")) p.remove_prefix(4);
  // "C:" alone means the drive's root, but "C:foo", which Windows takes relative to the drive's
  // current folder, is not matched.
  if (p.size() >= 2 && IsLetter(p[0]) && p[1] == ':' && (p.size() == 2 || p[2] == '\\' || p[2] == '/')) {
    const fs::path root = DriveRoot(p[0]);
    if (!root.empty()) {
      fs::path out = root;
      // Parts hold no slash, so appending cannot replace the root as an absolute path would.
      // "C:\a\..\b" ends as <prefix>/drive_c/b.
      for (const std::string& part : WindowsComponents(p.substr(2))) out /= part;
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> MapToWindows(const fs::path& host_path) {
  const std::optional<char> letter = DriveOf(host_path);
  if (!letter) return std::nullopt;
  std::error_code ec;
  const fs::path abs = host_path.is_absolute() ? host_path : fs::absolute(host_path, ec);
  const fs::path lexical = Normal(abs);
  const fs::path canonical = Normal(fs::weakly_canonical(abs, ec));
  const fs::path root = DriveRoot(*letter);
  std::error_code ec2;
  fs::path rest;
  bool found = false;
  for (const fs::path& r : {Normal(root), Normal(fs::weakly_canonical(root, ec2))}) {
    // Repeats the tests of DriveOf, this time to obtain the remainder. The || stops at the first
    // match, so rest belongs to the spelling that matched.
    if (UnderRoot(lexical, r, rest) || UnderRoot(canonical, r, rest)) {
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  std::string out(1, *letter);
  // The root itself comes out as "C:\" and <prefix>/drive_c/a/b as "C:\a\b", with separators only
  // between parts.
  out += ":\\";
  bool first = true;
  for (const auto& part : rest) {
    if (!first) out += '\\';
    out += part.string();
    first = false;
  }
  return out;
}

}  // namespace

fs::path FromWindowsPath(std::string_view windows_path) {
  // The fallback accepts other text too: "a\b" becomes the relative host path a/b.
  if (auto mapped = MapFromWindows(windows_path)) return *mapped;
  std::string s(windows_path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return fs::path(s);
}

std::string ToWindowsPath(const fs::path& host_path) {
  return MapToWindows(host_path).value_or(host_path.generic_string());
}

std::optional<fs::path> HostPathOnDrive(std::string_view windows_path) { return MapFromWindows(windows_path); }

std::optional<std::string> WindowsPathOnDrive(const fs::path& host_path) {
  if (host_path.empty()) return std::nullopt;
  return MapToWindows(host_path);
}

void ExportPrefix() {
  std::error_code ec;
  fs::path p = Prefix();
  // A relative prefix would mean another directory to a child started elsewhere. If the conversion
  // fails, the path is exported as it was.
  fs::path abs = fs::absolute(p, ec);
  if (!ec) p = abs.lexically_normal();
  setenv("TAVRINS_PREFIX", p.c_str(), 1);
}

std::string UserName() {
  // The passwd entry of the effective user comes before USER, so changing that variable does not
  // normally move the users/<login> tree.
  if (auto name = OwnPasswdField(PasswdField::kName); name && !name->empty()) return *name;
  if (const char* u = std::getenv("USER")) {
    if (*u != '\0') return u;
  }
  return "user";
}

fs::path GetKnownFolder(KnownFolder folder) {
  const fs::path c = DriveRoot('C');
  const fs::path user = c / "users" / UserName();
  fs::path p;
  switch (folder) {
    case KnownFolder::kProgramFiles: p = c / "Program Files"; break;
    case KnownFolder::kCommonPrograms:
      p = c / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs";
      break;
    case KnownFolder::kRoamingAppData: p = user / "AppData" / "Roaming"; break;
    case KnownFolder::kTemp: p = user / "AppData" / "Local" / "Temp"; break;
    case KnownFolder::kDesktop: p = user / "Desktop"; break;
  }
  std::error_code ec;
  // A failure is not reported: the caller gets the path all the same and meets the error when
  // using it.
  fs::create_directories(p, ec);
  return p;
}

fs::path TempPath() { return GetKnownFolder(KnownFolder::kTemp); }

}  // namespace platform
