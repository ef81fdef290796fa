// tavrins-reg: reg.exe's query/add/delete on the registry of $TAVRINS_PREFIX.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace reg = platform::reg;
using platform::EqualsIgnoreCase;

namespace {

// A key split into the hive for registry calls and the long hive name for output. An empty path
// means the hive itself.
struct KeyRef {
  reg::Hive hive;
  std::string long_hive;
  std::string path;  // below the hive, as typed
};

// Splits at the first backslash and matches the hive name without case, so "hklm\Software\X\"
// gives HKEY_LOCAL_MACHINE and "Software\X". Trailing backslashes are dropped; an unknown hive
// name gives nullopt.
std::optional<KeyRef> ParseKey(const std::string& text) {
  std::string hive_text = text;
  std::string rest;
  const size_t slash = text.find('\\');
  if (slash != std::string::npos) {
    hive_text = text.substr(0, slash);
    rest = text.substr(slash + 1);
  }
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  struct Name {
    const char* shorter;
    const char* longer;
    reg::Hive hive;
  };
  static const Name kHives[] = {{"HKLM", "HKEY_LOCAL_MACHINE", reg::Hive::kLocalMachine},
                                {"HKCU", "HKEY_CURRENT_USER", reg::Hive::kCurrentUser},
                                {"HKCR", "HKEY_CLASSES_ROOT", reg::Hive::kClassesRoot}};
  for (const Name& n : kHives) {
    if (EqualsIgnoreCase(hive_text, n.shorter) || EqualsIgnoreCase(hive_text, n.longer)) {
      return KeyRef{n.hive, n.longer, rest};
    }
  }
  return std::nullopt;
}

std::string FullName(const KeyRef& k) { return k.path.empty() ? k.long_hive : k.long_hive + "\\" + k.path; }

// A type outside the list is shown as REG_NONE, so the printed name does not prove that the stored
// type is kNone.
const char* TypeName(uint32_t type) {
  switch (type) {
    case reg::kSz: return "REG_SZ";
    case reg::kExpandSz: return "REG_EXPAND_SZ";
    case reg::kBinary: return "REG_BINARY";
    case reg::kDword: return "REG_DWORD";
    case reg::kMultiSz: return "REG_MULTI_SZ";
    case reg::kQword: return "REG_QWORD";
    default: return "REG_NONE";
  }
}

std::optional<uint32_t> TypeFromName(const std::string& name) {
  static const std::pair<const char*, uint32_t> kTypes[] = {
      {"REG_SZ", reg::kSz},       {"REG_EXPAND_SZ", reg::kExpandSz}, {"REG_BINARY", reg::kBinary},
      {"REG_DWORD", reg::kDword}, {"REG_MULTI_SZ", reg::kMultiSz},   {"REG_QWORD", reg::kQword},
      {"REG_NONE", reg::kNone}};
  for (const auto& [n, t] : kTypes) {
    if (EqualsIgnoreCase(name, n)) return t;
  }
  return std::nullopt;
}

std::string FormatData(const reg::Value& v) {
  switch (v.type) {
    case reg::kSz:
    case reg::kExpandSz: return reg::StringFromData(v.data);
    case reg::kDword:
    case reg::kQword: {
      uint64_t x = 0;
      // Puts the bytes together in little-endian order: 01 02 00 00 becomes 0x201. Data shorter
      // than its type counts as padded with zeros, and bytes past the eighth are ignored, which
      // keeps the shift below 64.
      for (size_t i = 0; i < v.data.size() && i < 8; ++i) x |= static_cast<uint64_t>(v.data[i]) << (8 * i);
      return fmt::format("0x{:x}", x);
    }
    case reg::kMultiSz: {
      // UTF-16 strings separated by NULs, shown joined by "\0".
      std::string all = reg::StringFromData(v.data);
      std::string out;
      // A NUL inside the text would be invisible on a terminal; the two characters written for it
      // are the separator that BuildValue splits on.
      for (char c : all) {
        if (c == '\0') {
          out += "\\0";
        } else {
          out.push_back(c);
        }
      }
      return out;
    }
    default: {
      std::string out;
      // Two digits a byte without spaces, so 0A FF prints as 0AFF, the form BuildValue reads back
      // for REG_BINARY and REG_NONE.
      for (uint8_t b : v.data) out += fmt::format("{:02X}", b);
      return out;
    }
  }
}

void PrintValue(const std::string& name, const reg::Value& v) {
  // The default value of a key has the empty string as its name.
  fmt::print("    {}    {}    {}\n", name.empty() ? "(Default)" : name, TypeName(v.type), FormatData(v));
}

int Usage() {
  fmt::print(
      "usage: tavrins-reg query KEY [/v NAME | /ve] [/s]\n"
      "       tavrins-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
      "       tavrins-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
      "  reg.exe on the registry of the prefix $TAVRINS_PREFIX. KEY starts with HKLM, HKCU, HKCR or\n"
      "  their long forms; TYPE is REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
      "  REG_BINARY or REG_NONE; /f answers yes to the overwrite and delete questions.\n"
      "Exit status: 0 done; 1 failed or cancelled (one line on stderr says why).\n");
  return 0;
}

// Returns the exit status, so that callers can write "return Fail(...)". The flush keeps earlier
// output ahead of the error when both streams go to the same place.
int Fail(const std::string& message) {
  std::fflush(stdout);
  fmt::print(stderr, "ERROR: {}\n", message);
  return 1;
}

int Syntax(const char* op) { return Fail(fmt::format("Invalid syntax. Type \"REG {} /?\" for usage.", op)); }

const char* kNotFound = "The system was unable to find the specified registry key or value.";

// The question ends without a newline, so it has to be flushed to be seen before the read blocks.
// Just the first character decides, without case; an empty line or the end of input counts as No,
// so a script without input changes nothing.
bool Confirm(const std::string& question) {
  fmt::print("{} (Yes/No)? ", question);
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// A "No" to the question: nothing changed, and the caller learns it did not happen.
int Cancelled() {
  fmt::print("The operation was cancelled.\n");
  return 1;
}

struct Options {
  // Absent means that no value was named and the whole key is meant, which differs from "", the
  // default value.
  std::optional<std::string> value;  // /v NAME, or "" for /ve
  bool all_values = false;           // /va
  bool recursive = false;            // /s
  bool force = false;                // /f
  std::optional<std::string> type;   // /t
  std::optional<std::string> data;   // /d
};

// Takes both "/v" and "-V". The size test leaves a lone "/" or "-" as no switch.
bool IsSwitch(const std::string& a, const char* name) {
  return (a.size() > 1 && (a[0] == '/' || a[0] == '-')) && EqualsIgnoreCase(a.substr(1), name);
}

// Parses the switches after the key; false on a syntax error.
bool ParseOptions(const std::vector<std::string>& args, size_t from, Options& o, const std::string& allowed) {
  // The list is padded with blanks so that whole names match: " v " is not found inside " ve ". A
  // switch the operation does not allow falls through to the last branch and is a syntax error.
  auto allow = [&](const char* s) { return allowed.find(std::string(" ") + s + " ") != std::string::npos; };
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (IsSwitch(a, "v") && allow("v")) {
      if (o.value || i + 1 >= args.size()) return false;
      // The next argument is taken whatever it looks like, so "/v /f" names a value "/f" and does
      // not set force.
      o.value = args[++i];
    } else if (IsSwitch(a, "ve") && allow("ve")) {
      if (o.value) return false;
      // /v and /ve fill the same field, so giving both, or one of them twice, is a syntax error.
      o.value = "";
    } else if (IsSwitch(a, "va") && allow("va")) {
      o.all_values = true;
    } else if (IsSwitch(a, "s") && allow("s")) {
      o.recursive = true;
    } else if (IsSwitch(a, "f") && allow("f")) {
      o.force = true;
    } else if (IsSwitch(a, "t") && allow("t")) {
      if (o.type || i + 1 >= args.size()) return false;
      o.type = args[++i];
    } else if (IsSwitch(a, "d") && allow("d")) {
      if (o.data || i + 1 >= args.size()) return false;
      o.data = args[++i];
    } else if (IsSwitch(a, "reg:64") || IsSwitch(a, "reg:32")) {
      // Views do not exist here.
    } else {
      return false;
    }
  }
  // Tested after the loop, so the conflict is found in whichever order the switches came.
  if (o.all_values && o.value) return false;
  return true;
}

// Stored name of a value (names compare without case); absent when missing.
std::optional<std::string> StoredValueName(const KeyRef& k, const std::string& name) {
  // Callers use the spelling found here for reading, printing and deleting, so "/v path" reaches a
  // value stored as "Path".
  for (const std::string& n : reg::EnumValueNames(k.hive, k.path)) {
    if (EqualsIgnoreCase(n, name)) return n;
  }
  return std::nullopt;
}

// Prints the key with its values, then its subkeys: just their names, or with recursive set each
// one in full, depth first. The shown text grows in step with the path of the child key.
void PrintKey(const KeyRef& k, const std::string& shown, bool recursive) {
  fmt::print("{}\n", shown);
  for (const std::string& n : reg::EnumValueNames(k.hive, k.path)) {
    // A value that can be listed but not read is left out of the output.
    if (auto v = reg::QueryValue(k.hive, k.path, n)) PrintValue(n, *v);
  }
  fmt::print("\n");
  for (const std::string& sub : reg::EnumSubKeys(k.hive, k.path)) {
    // Below the hive itself the path is empty, and joining it would give a leading backslash:
    // "\Software" instead of "Software".
    KeyRef child{k.hive, k.long_hive, k.path.empty() ? sub : k.path + "\\" + sub};
    if (recursive) {
      PrintKey(child, shown + "\\" + sub, true);
    } else {
      fmt::print("{}\n", shown + "\\" + sub);
    }
  }
}

int Query(const std::vector<std::string>& args) {
  if (args.size() < 2) return Syntax("QUERY");
  const auto key = ParseKey(args[1]);
  if (!key) return Fail("Invalid key name.");
  Options o;
  if (!ParseOptions(args, 2, o, " v ve s f ")) return Syntax("QUERY");
  if (!reg::KeyExists(key->hive, key->path)) return Fail(kNotFound);
  fmt::print("\n");
  // Without /v or /ve the query covers the whole key, and /s matters in this case alone.
  if (!o.value) {
    PrintKey(*key, FullName(*key), o.recursive);
    return 0;
  }
  const std::optional<std::string> stored = StoredValueName(*key, *o.value);
  if (!stored) {
    // A default value that was not set is reported as such with status 0, while a missing named
    // value is an error.
    if (o.value->empty()) {
      fmt::print("{}\n    (Default)    REG_SZ    (value not set)\n\n", FullName(*key));
      return 0;
    }
    return Fail(kNotFound);
  }
  const auto v = reg::QueryValue(key->hive, key->path, *stored);
  if (!v) return Fail(kNotFound);
  fmt::print("{}\n", FullName(*key));
  PrintValue(*stored, *v);
  fmt::print("\n");
  return 0;
}

// Reads a decimal number, or a hexadecimal one after 0x, up to max inclusive. Empty text, a sign,
// a blank or any other foreign character gives nullopt.
std::optional<uint64_t> ParseNumber(const std::string& s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  size_t pos = 0;
  int base = 10;
  // "0x" without digits stays decimal and then fails on the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  uint64_t v = 0;
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    // Tests v * base + d > max by division, because the product itself could wrap. With max 0xFF,
    // base 16 and d 15 the limit is (255 - 15) / 16 = 15: v = 15 passes and gives 255, v = 16 is
    // refused. The subtraction needs max to be at least 15, which both integer types and the byte
    // case fulfil.
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * base + static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<reg::Value> BuildValue(uint32_t type, const std::string& data) {
  switch (type) {
    case reg::kSz:
    case reg::kExpandSz: return reg::MakeString(data, type);
    case reg::kDword: {
      // Empty data, as when /d is not given, counts as 0; without this ParseNumber would refuse
      // it.
      auto n = ParseNumber(data.empty() ? "0" : data, 0xFFFFFFFFull);
      if (!n) return std::nullopt;
      return reg::MakeDword(static_cast<uint32_t>(*n));
    }
    case reg::kQword: {
      auto n = ParseNumber(data.empty() ? "0" : data, ~0ull);
      if (!n) return std::nullopt;
      return reg::MakeQword(*n);
    }
    case reg::kMultiSz: {
      // Items separated by the two characters "\0".
      std::string joined;
      size_t start = 0;
      while (true) {
        const size_t sep = data.find("\\0", start);
        // Each item gets its own NUL. For the four characters a\0b the separator is at 1, so "a"
        // is added, start moves to 3, and "b" follows as the last item.
        joined += data.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        joined.push_back('\0');
        if (sep == std::string::npos) break;
        start = sep + 2;
      }
      reg::Value v = reg::MakeString(joined, reg::kMultiSz);  // adds the final NUL
      return v;
    }
    case reg::kBinary:
    case reg::kNone: {
      // Two hex digits make one byte, so an odd count cannot be split.
      if (data.size() % 2 != 0) return std::nullopt;
      reg::Value v;
      v.type = type;
      for (size_t i = 0; i < data.size(); i += 2) {
        // The prefix makes ParseNumber read the pair as hexadecimal: "1F" becomes 31, while a pair
        // such as "G0" refuses the whole value.
        auto b = ParseNumber("0x" + data.substr(i, 2), 0xFF);
        if (!b) return std::nullopt;
        v.data.push_back(static_cast<uint8_t>(*b));
      }
      return v;
    }
    default: return std::nullopt;
  }
}

int Add(const std::vector<std::string>& args) {
  if (args.size() < 2) return Syntax("ADD");
  const auto key = ParseKey(args[1]);
  if (!key) return Fail("Invalid key name.");
  Options o;
  if (!ParseOptions(args, 2, o, " v ve t d f ")) return Syntax("ADD");
  // Without a value name the command just creates the key, so a type or data would have nothing to
  // apply to.
  if (!o.value) {
    if (o.type || o.data) return Syntax("ADD");
    if (!reg::CreateKey(key->hive, key->path)) return Fail("Access is denied.");
    fmt::print("The operation completed successfully.\n");
    return 0;
  }
  const auto type = TypeFromName(o.type.value_or("REG_SZ"));
  if (!type) return Fail("Invalid syntax.");
  // Built before the question below, so unusable data fails without asking the user anything.
  const auto value = BuildValue(*type, o.data.value_or(""));
  if (!value) return Fail("Invalid syntax.");
  // The lookup ignores case, so "/v path" also asks when "Path" is stored.
  if (!o.force && StoredValueName(*key, *o.value)) {
    if (!Confirm(fmt::format("Value {} exists, overwrite", o.value->empty() ? "(Default)" : *o.value))) {
      return Cancelled();
    }
  }
  if (!reg::SetValue(key->hive, key->path, *o.value, *value)) return Fail("Access is denied.");
  fmt::print("The operation completed successfully.\n");
  return 0;
}

int Delete(const std::vector<std::string>& args) {
  if (args.size() < 2) return Syntax("DELETE");
  const auto key = ParseKey(args[1]);
  if (!key) return Fail("Invalid key name.");
  Options o;
  if (!ParseOptions(args, 2, o, " v ve va f ")) return Syntax("DELETE");
  if (!reg::KeyExists(key->hive, key->path)) return Fail(kNotFound);
  if (o.value) {
    const auto stored = StoredValueName(*key, *o.value);
    // A missing value is reported before the question and also with /f.
    if (!stored) return Fail(kNotFound);
    if (!o.force && !Confirm(fmt::format("Delete the registry value {}", o.value->empty() ? "(Default)" : *o.value))) {
      return Cancelled();
    }
    if (!reg::DeleteValue(key->hive, key->path, *stored)) return Fail("Access is denied.");
  } else if (o.all_values) {
    if (!o.force && !Confirm(fmt::format("Delete all values under the registry key {}", FullName(*key)))) return Cancelled();
    for (const std::string& n : reg::EnumValueNames(key->hive, key->path)) {
      // Stops at the first failure; values deleted up to then stay deleted.
      if (!reg::DeleteValue(key->hive, key->path, n)) return Fail("Access is denied.");
    }
  } else {
    // A hive itself cannot be deleted, not even with /f; this must come before DeleteTree, which
    // would otherwise get an empty path.
    if (key->path.empty()) return Fail("Access is denied.");
    if (!o.force && !Confirm(fmt::format("Permanently delete the registry key {}", FullName(*key)))) return Cancelled();
    if (!reg::DeleteTree(key->hive, key->path)) return Fail("Access is denied.");
  }
  fmt::print("The operation completed successfully.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name, so args[0] is the operation, args[1] the key, and the switches begin
  // at 2, as the handlers expect.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Fail("Invalid syntax. Type \"REG /?\" for usage.");
  const std::string& op = args[0];
  if (op == "/?" || op == "-h" || op == "--help") return Usage();
  if (EqualsIgnoreCase(op, "query")) return Query(args);
  if (EqualsIgnoreCase(op, "add")) return Add(args);
  if (EqualsIgnoreCase(op, "delete")) return Delete(args);
  return Fail("Invalid syntax. Type \"REG /?\" for usage.");
}
