/*
 * Turns command-line words into typed options, prints the usage text and quotes a command line for
 * a child process. Options must be registered before Parse runs, because Parse looks each name up
 * to decide whether the next word is its value. Values are checked against their kind on the way
 * in but kept as text, so the getters convert them again on demand. Problems are gathered as
 * messages and do not stop the parse. WantsHelp applies the same word pairing to an option set of
 * its own, so it needs no parse beforehand.
 */
#include "installer/config/cmdline.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/text.h"

namespace installer {

namespace {

// A whole decimal number, optional sign, nothing else.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  // from_chars accepts no plus sign, so one is dropped here: "+5" reads as 5, while a lone "+"
  // ends up empty and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if constexpr (std::is_unsigned_v<T>) {
    if (text.front() == '-') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: 2147483648 as int32_t sets ec to out of range, while "12a" yields 12
  // without an error and shows only in `end` stopping short of the text.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Registering a name again replaces its entry, so a value parsed earlier is dropped along with the
// old kind.
void CmdLine::Add(std::string name, Kind kind) { options_[std::move(name)] = Option{kind, std::nullopt}; }

// The kind only selects the check; what gets stored is the original text. A refused value leaves
// an earlier one in force, so "--mode=1 --mode=x" keeps 1 and adds one error.
void CmdLine::Set(const std::string& name, const std::string& value) {
  auto it = options_.find(name);
  if (it == options_.end()) {
    errors_.push_back("undefined option: --" + name);
    return;
  }
  bool ok = true;
  switch (it->second.kind) {
    case Kind::kInt32: ok = ParseNumber<int32_t>(value).has_value(); break;
    case Kind::kUint64: ok = ParseNumber<uint64_t>(value).has_value(); break;
    case Kind::kString: break;
  }
  if (!ok) {
    errors_.push_back("option value is invalid: --" + name + "=" + value);
    return;
  }
  // A later occurrence wins, as users expect from repeated options.
  it->second.value = value;
}

void CmdLine::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') {
      std::string body = arg.substr(2);
      size_t eq = body.find('=');
      // The split is at the first "=", so a value may hold more of them: "--app-id=a=b" gives
      // "a=b". "--name=" passes an empty value, which a string option accepts and a numeric one
      // refuses.
      if (eq != std::string::npos) {
        Set(body.substr(0, eq), body.substr(eq + 1));
        continue;
      }
      // An unknown name does not swallow the next word: in "--foo --mode 1" the mode is still
      // read.
      if (options_.find(body) == options_.end()) {
        errors_.push_back("undefined option: --" + body);
        continue;
      }
      if (i + 1 >= args.size()) {
        errors_.push_back("option needs value: --" + body);
        continue;
      }
      // The next word is the value whatever it looks like, which lets "--mode -1" carry a negative
      // number. The increment keeps the loop from reading that word again as an option.
      Set(body, args[++i]);
    } else if (!arg.empty() && arg[0] == '-' && arg.size() > 1) {
      errors_.push_back("undefined short option: " + arg);
    }
    // Anything else is a free argument and is ignored.
  }
}

// False also for a registered option that has received no valid value; IsRegistered tells that
// case from an unknown name.
bool CmdLine::Exist(std::string_view name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.value.has_value();
}

std::optional<int32_t> CmdLine::GetInt(std::string_view name) const {
  auto it = options_.find(name);
  if (it == options_.end() || !it->second.value) return std::nullopt;
  // A 64-bit option is parsed in full and cut to its low 32 bits, so 4294967297 gives 1; parsing
  // it directly as int32_t would give nothing.
  if (it->second.kind == Kind::kUint64) {
    auto v = ParseNumber<uint64_t>(*it->second.value);
    if (!v) return std::nullopt;
    return static_cast<int32_t>(*v);
  }
  return ParseNumber<int32_t>(*it->second.value);
}

std::optional<uint64_t> CmdLine::GetUint64(std::string_view name) const {
  auto it = options_.find(name);
  if (it == options_.end() || !it->second.value) return std::nullopt;
  return ParseNumber<uint64_t>(*it->second.value);
}

// Works for every kind and returns the text as it was given, so a numeric "+5" comes back with its
// sign.
std::optional<std::string> CmdLine::GetString(std::string_view name) const {
  auto it = options_.find(name);
  if (it == options_.end() || !it->second.value) return std::nullopt;
  return it->second.value;
}

// A new option also needs a row in kOptionHelp: the usage is printed from that table, and nothing
// ties the two lists together.
void RegisterInstallerOptions(CmdLine& cmd) {
  using K = CmdLine::Kind;
  cmd.Add("force-channel", K::kUint64);
  cmd.Add("mode", K::kInt32);
  cmd.Add("pullup-type", K::kInt32);
  cmd.Add("show-install-tips", K::kInt32);
  cmd.Add("disable-self-update", K::kInt32);
  cmd.Add("full-install", K::kInt32);
  cmd.Add("auto-start-market", K::kInt32);
  cmd.Add("client-type", K::kInt32);
  cmd.Add("create-desktop-link", K::kInt32);
  cmd.Add("create-start-menu-link", K::kInt32);
  cmd.Add("show-tray-icon", K::kInt32);
  cmd.Add("engine-type", K::kInt32);
  cmd.Add("install-action", K::kInt32);
  cmd.Add("install-ui", K::kInt32);
  cmd.Add("app-install-mode", K::kInt32);
  cmd.Add("app-id", K::kString);
  cmd.Add("from-source", K::kString);
  cmd.Add("download-directory", K::kString);
  cmd.Add("pseudo-protocol", K::kString);
  cmd.Add("sdk-product", K::kString);
}

namespace {

struct OptionHelp {
  const char* name;
  const char* value;
  const char* text;
};

// In registration order.
constexpr OptionHelp kOptionHelp[] = {
    {"force-channel", "N", "use this channel id instead of the configured one"},
    {"mode", "N", "2 silent install; 1 the window installs at once; 0 the user starts it"},
    {"pullup-type", "N", "start the store afterwards: 0 no, 1 normally, 2 silently"},
    {"show-install-tips", "0|1", "show a notification when the install starts"},
    {"disable-self-update", "0|1", "skip the check for a newer installer"},
    {"full-install", "0|1", "install every component of the component list"},
    {"auto-start-market", "N", "the store's auto-start switches (non-zero: on)"},
    {"client-type", "N", "the calling client's type"},
    {"create-desktop-link", "0|1", "create the desktop shortcut"},
    {"create-start-menu-link", "0|1", "create the start-menu shortcut"},
    {"show-tray-icon", "N", "stored only"},
    {"engine-type", "N", "which engine components to keep (1: runtime box and Android subsystem)"},
    {"install-action", "N", "0 download and install; 1 download only; 2 install only"},
    {"install-ui", "N", "1 use the SDK window"},
    {"app-install-mode", "N", "how the application install is weighed against the platform's"},
    {"app-id", "NAME", "package of the application to open after the install"},
    {"from-source", "JSON", "the whole install configuration, instead of the stamped one"},
    {"download-directory", "DIR", "folder for the downloaded component archives"},
    {"pseudo-protocol", "URL", "tavrins:// link to hand to the store"},
    {"sdk-product", "NAME", "product name of the calling SDK"},
};

}  // namespace

bool WantsHelp(const std::vector<std::string>& args) {
  CmdLine known;
  RegisterInstallerOptions(known);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h" || arg == "/?") return true;
    // "--name value": the value is not an argument of its own.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0 && arg.find('=') == std::string::npos &&
        known.IsRegistered(std::string_view(arg).substr(2))) {
      // The skip mirrors Parse: in "--app-id --help" the second word is a value and the answer is
      // false, but "--foo --help" asks for help because an unregistered name takes no value.
      ++i;
    }
  }
  return false;
}

std::string InstallerUsage() {
  std::string out =
      "usage: TavrinsInstaller [--OPTION VALUE | --OPTION=VALUE]...\n"
      "Installs the Tavrins platform; options override the install configuration stamped behind the program.\n"
      "The machine is the prefix $TAVRINS_PREFIX (default $XDG_DATA_HOME/tavrins/prefix).\n";
  size_t width = 0;
  // The 3 covers the two dashes and the space between name and value, so "--mode N" counts 4 + 1 +
  // 3 = 8. The longest row sets the column for all rows.
  for (const auto& o : kOptionHelp) width = std::max(width, std::strlen(o.name) + std::strlen(o.value) + 3);
  for (const auto& o : kOptionHelp) {
    std::string left = std::string("--") + o.name + " " + o.value;
    left.resize(width, ' ');
    out += "  " + left + "  " + o.text + "\n";
  }
  std::string help = "--help, -h, /?";
  help.resize(width, ' ');
  out += "  " + help + "  this text (nothing is installed)\n";
  out +=
      "Exit status: 0 success; 1 and 6 component list, 2 download, 3 setup program, 4 registry, 5 extraction,\n"
      "7 MD5, 8 extraction library, 9 missing file, 101 another installer runs, 102 stopped, 103 did not stop\n"
      "in time, 104 request body, 106 the window cannot open.\n";
  return out;
}

std::string BuildChildCommandLineUtf8(const std::map<std::string, std::string>& options) {
  std::string out;
  for (const auto& [name, value] : options) {  // std::map: ascending byte order
    out += "--";
    out += name;
    out += ' ';
    if (value.empty()) {
      out += "\"\" ";
      continue;
    }
    // Windows argument rules: back-slashes are literal unless they precede a double
    // quote, so only runs that precede a quote (or the closing quote) are doubled.
    out += '"';
    // Counts back-slashes read but not yet written, since the number to write depends on the
    // character that follows the run.
    size_t slashes = 0;
    for (char c : value) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        // One back-slash before a quote gives 1 * 2 + 1 = 3: two stand for the literal back-slash
        // and the third escapes the quote.
        out.append(slashes * 2 + 1, '\\');
      } else {
        out.append(slashes, '\\');
      }
      slashes = 0;
      out += c;
    }
    out.append(slashes * 2, '\\');
    out += "\" ";
  }
  return out;
}

std::u16string BuildChildCommandLine(const std::map<std::string, std::string>& options) {
  return platform::Utf8ToUtf16(BuildChildCommandLineUtf8(options));
}

}  // namespace installer
