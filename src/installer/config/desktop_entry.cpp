/*
 * Writes freedesktop launcher entries for programs of the current prefix and registers one of them
 * as the handler of a URL scheme. A command is first built as separate words that pin the prefix,
 * then quoted and escaped into the entry text, then put in place by a rename. Registering a
 * handler writes the entry first and afterwards edits the text of mimeapps.list to name it. Entry
 * names depend on the prefix, so the entry's file name and the id put into the list both come from
 * UrlHandlerId.
 */
#include "installer/config/desktop_entry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "logger/logger.h"
#include "platform/prefix.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

// Falls back to the root folder when HOME is unset or empty, so the paths built on it do not start
// with an empty component.
fs::path Home() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? fs::path(home) : fs::path("/");
}

fs::path EnvDir(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  // Relative values are invalid by the base-directory rules and are ignored.
  if (v != nullptr && *v == '/') return v;
  return fallback;
}

// XDG_DESKTOP_DIR="$HOME/Desktop" from user-dirs.dirs (the only forms the file allows:
// an absolute path or one starting with $HOME).
std::optional<fs::path> UserDirsDesktop() {
  const fs::path file = EnvDir("XDG_CONFIG_HOME", Home() / ".config") / "user-dirs.dirs";
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    // Only a line that starts with the key counts, so commented-out settings are passed over. The
    // first such line decides: if its value is malformed the function gives up and the caller uses
    // its own default.
    if (line.rfind(kKey, 0) != 0) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    // With HOME=/home/u, "$HOME/Bureau" loses its quotes and then its first 5 characters, giving
    // /home/u + /Bureau. A bare "$HOME" yields the home folder itself, which HostDesktopDir turns
    // down.
    if (value.rfind("$HOME", 0) == 0) return fs::path(Home().string() + value.substr(5));
    if (!value.empty() && value.front() == '/') return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

// The general escapes of a string value.
std::string EscapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// 1 MiB (1048576 bytes). ReadMimeApps applies it to the size reported at opening and again to the
// bytes really read.
constexpr uint64_t kMimeAppsMaxBytes = 1u << 20;

// The prefix in use, absolute and with its links resolved: one folder, one spelling.
fs::path ResolvedPrefix() {
  std::error_code ec;
  fs::path prefix = fs::absolute(platform::Prefix(), ec).lexically_normal();
  const fs::path resolved = fs::weakly_canonical(prefix, ec);
  return ec ? prefix : resolved;
}

bool SameDir(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  // Reached when the file system cannot confirm a match, for example because a folder is missing.
  // Appending an empty component adds a trailing slash, so /home/u and /home/u/ compare equal.
  return a.lexically_normal() == b.lexically_normal() || a.lexically_normal() / "" == b.lexically_normal() / "";
}

// Writes `text` to `path` through a temporary file beside it.
bool WriteFileAtomically(const fs::path& path, const std::string& text, fs::perms perms) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  // The temporary file sits in the target's own folder so that the rename stays within one file
  // system, and the process id keeps two running processes from sharing it.
  tmp += fmt::format(".tmp-{}", getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the test brings out errors that appear only when buffered data is flushed,
    // such as a full disk; the old file is then still untouched.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return false;
    }
  }
  // The mode is set before the rename, so the file never appears under its final name with the
  // temporary one's mode. A failure here is not reported, because the rename overwrites ec.
  fs::permissions(tmp, perms, ec);
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

fs::path HostApplicationsDir() { return EnvDir("XDG_DATA_HOME", Home() / ".local" / "share") / "applications"; }

std::optional<fs::path> HostDesktopDir() {
  std::error_code ec;
  const char* env = std::getenv("XDG_DESKTOP_DIR");
  // An absolute path from the environment is returned without the checks below, so it may even be
  // the home folder.
  if (env != nullptr && *env == '/') {
    fs::create_directories(env, ec);
    return fs::path(env);
  }
  const fs::path dir = UserDirsDesktop().value_or(Home() / "Desktop");
  if (!fs::is_directory(dir, ec) || SameDir(dir, Home())) return std::nullopt;
  return dir;
}

std::string QuoteExecArgument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument must be quoted too, or it would vanish between two spaces.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    // Inside quotes these four characters need a back-slash. The percent sign is doubled with or
    // without quotes: 50% off becomes "50%% off".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';  // a literal percent sign, never a field code
  }
  if (quote) out += '"';
  return out;
}

// Exec passes through two layers: each argument is quoted, then the whole line is escaped as a
// string value. One back-slash in an argument therefore ends up as four in the file, and a reader
// has to undo the layers in the reverse order.
std::string DesktopEntryText(const DesktopEntry& entry) {
  std::string exec;
  for (const std::string& arg : entry.exec) {
    if (!exec.empty()) exec += ' ';
    exec += QuoteExecArgument(arg);
  }
  // The field code must bypass QuoteExecArgument, which would double its percent sign and turn
  // "%u" into literal text.
  if (!entry.exec_field_code.empty()) exec += ' ' + entry.exec_field_code;
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + EscapeValue(entry.name) + "\n";
  text += "Exec=" + EscapeValue(exec) + "\n";
  text += "Terminal=false\n";
  if (!entry.mime_type.empty()) text += "MimeType=" + EscapeValue(entry.mime_type) + ";\n";
  if (entry.no_display) text += "NoDisplay=true\n";
  return text;
}

bool WriteDesktopEntry(const fs::path& path, const DesktopEntry& entry, bool executable) {
  using P = fs::perms;
  const P perms = executable ? P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec
                             : P::owner_read | P::owner_write | P::group_read | P::others_read;
  return WriteFileAtomically(path, DesktopEntryText(entry), perms);
}

// Both paths are made absolute because "-C" changes the working folder before the program starts;
// a relative prefix would then point somewhere else. /opt/a=b/x.exe gives env -C /opt/a=b
// TAVRINS_PREFIX=... ./x.exe.
std::vector<std::string> CommandInPrefix(const fs::path& program, const std::vector<std::string>& args) {
  std::error_code ec;
  fs::path prefix = platform::Prefix();
  const fs::path abs_prefix = fs::absolute(prefix, ec);
  if (!ec) prefix = abs_prefix.lexically_normal();
  fs::path target = fs::absolute(program, ec);
  if (ec) target = program;
  target = target.lexically_normal();
  // "-C DIR" is an option's argument and the assignment splits at its first "=", so neither
  // is changed by an "=" of its own; "./name" is the first word without one.
  std::vector<std::string> command = {"env", "-C", target.parent_path().string(), "TAVRINS_PREFIX=" + prefix.string(),
                                      "./" + target.filename().string()};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string EntryFileName(std::string_view stem) {
  const fs::path prefix = ResolvedPrefix();
  std::error_code ec;
  const fs::path default_prefix = platform::DefaultPrefix();
  // The second comparison covers a default prefix that does not exist yet, where equivalent()
  // cannot confirm a match.
  if (fs::equivalent(prefix, default_prefix, ec) || prefix == fs::absolute(default_prefix, ec).lexically_normal()) {
    return fmt::format("{}.desktop", stem);
  }
  // FNV-1a: stable across builds and machines, the same prefix always gets the same name.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : prefix.string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // The upper half is folded onto the lower by XOR, so all 64 bits influence the 8 hex digits.
  // Changing the hash would orphan entries already written under the old names.
  return fmt::format("{}-{:08x}.desktop", stem, static_cast<uint32_t>(hash ^ (hash >> 32)));
}

std::string SetMimeAppsValue(std::string_view text, std::string_view group, std::string_view key,
                             std::string_view value) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string header = fmt::format("[{}]", group);
  const std::string entry = fmt::format("{}={}", key, value);
  // The "=" is part of the match, so a key that is merely a prefix of a longer one does not hit
  // the longer one's line.
  const std::string key_eq = fmt::format("{}=", key);

  bool in_group = false;
  bool group_seen = false;
  bool done = false;
  std::vector<std::string> out;
  size_t group_end = 0;  // where a missing key goes: after the group's last entry
  for (const std::string& line : lines) {
    if (!line.empty() && line.front() == '[') {
      in_group = line == header;
      if (in_group) group_seen = true;
    } else if (in_group && !done && line.rfind(key_eq, 0) == 0) {
      out.push_back(entry);
      done = true;
      continue;
    }
    out.push_back(line);
    // Blank lines do not move the mark, so for "[A]", "x=1", "", "[B]" a new key of A goes in at
    // index 2, ahead of the blank line. The header counts as well, so in an empty group the key
    // lands right below it.
    if (in_group && !line.empty()) group_end = out.size();
  }
  if (!done) {
    if (group_seen) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(group_end), entry);
    } else {
      // A blank line sets the new group apart, except in an empty text or after a line that is
      // already blank.
      if (!out.empty() && !out.back().empty()) out.emplace_back();
      out.push_back(header);
      out.push_back(entry);
    }
  }
  std::string result;
  for (const std::string& line : out) result += line + "\n";
  return result;
}

std::string UrlHandlerId(std::string_view scheme) { return EntryFileName(fmt::format("{}-url-handler", scheme)); }

namespace {

// The text of mimeapps.list: empty when there is none, nothing when it is there but cannot be
// read whole (it is then left as it is rather than rewritten with our lines only).
std::optional<std::string> ReadMimeApps(const fs::path& list) {
  std::error_code ec;
  // The link itself is examined, not its target: a dangling link counts as present, fails to open
  // below and is left alone rather than taken for an empty list.
  if (fs::symlink_status(list, ec).type() == fs::file_type::not_found) return std::string();
  // Non-blocking: a FIFO in its place must not hold the install.
  const int fd = open(list.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    TLOG("{} not read: {}", list.string(), std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> text;
  // Checked on the open descriptor, so the answer concerns the very file that is read even if the
  // path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    TLOG("{} not read: not a regular file", list.string());
  } else if (static_cast<uint64_t>(st.st_size) > kMimeAppsMaxBytes) {
    TLOG("{} not read: {} bytes", list.string(), st.st_size);
  } else {
    std::string data;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        TLOG("{} not read: {}", list.string(), std::strerror(errno));
        break;
      }
      if (n == 0) {
        // The text is handed over only at end of file; an error or an oversize stop leaves the
        // result empty, so a partial list is never rewritten.
        text = std::move(data);
        break;
      }
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > kMimeAppsMaxBytes) {
        TLOG("{} not read: grew beyond {} bytes", list.string(), kMimeAppsMaxBytes);
        break;
      }
    }
  }
  close(fd);
  return text;
}

}  // namespace

bool RegisterUrlHandler(std::string_view scheme, const fs::path& launcher) {
  const fs::path dir = HostApplicationsDir();
  DesktopEntry entry;
  entry.name = fmt::format("{} link handler", scheme);
  entry.exec = CommandInPrefix(launcher, {});
  entry.exec_field_code = "%u";  // the whole link, one argument
  entry.mime_type = fmt::format("x-scheme-handler/{}", scheme);
  entry.no_display = true;
  const std::string id = UrlHandlerId(scheme);
  // The entry goes first, so the list does not name a handler file that failed to be written. If a
  // later step fails, the entry stays in place.
  if (!WriteDesktopEntry(dir / id, entry, false)) return false;

  fs::path list = dir / "mimeapps.list";
  std::error_code ec;
  // Renaming onto a link would replace the link with a plain file, so the path is switched to the
  // target first. If the target cannot be resolved, the read below fails and nothing is changed.
  if (fs::is_symlink(list, ec)) {
    // A list kept elsewhere (dotfiles) is updated where it lives.
    const fs::path target = fs::canonical(list, ec);
    if (!ec) list = target;
  }
  std::optional<std::string> text = ReadMimeApps(list);
  if (!text) return false;
  *text = SetMimeAppsValue(*text, "Default Applications", entry.mime_type, id + ";");
  *text = SetMimeAppsValue(*text, "Added Associations", entry.mime_type, id + ";");
  using P = fs::perms;
  // The user's own mode stays; a new list gets the usual one.
  P perms = fs::status(list, ec).permissions();
  // A missing list shows up as an error or as unknown permissions, so both are tested before the
  // mode is used.
  if (ec || perms == P::unknown) perms = P::owner_read | P::owner_write | P::group_read | P::others_read;
  return WriteFileAtomically(list, *text, perms & P::mask);
}

}  // namespace installer
