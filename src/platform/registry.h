// The registry: SQLite hives <prefix>/registry/system.db (HKLM, and HKCR as
// HKLM\SOFTWARE\Classes) and user.db (HKCU). Key and value names compare without case.
// Safe across processes (WAL, busy time-out). A damaged hive gives nothing on reads and
// false on writes. The 64-bit view flag of Windows has no meaning here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::reg {

enum class Hive { kLocalMachine, kCurrentUser, kClassesRoot };

enum ValueType : uint32_t {
  kNone = 0,
  kSz = 1,
  kExpandSz = 2,
  kBinary = 3,
  kDword = 4,
  kMultiSz = 7,
  kQword = 11,
};

struct Value {
  uint32_t type = kNone;
  // Raw bytes as Windows stores them: strings are UTF-16LE with their terminating NUL,
  // DWORD 4 bytes and QWORD 8 bytes little-endian.
  std::vector<uint8_t> data;
};

// Key paths use back-slashes ("SOFTWARE\Orvenic\Tavrins"); empty = the hive's root.
bool KeyExists(Hive hive, std::string_view key);
// Creates the key and its missing parents.
bool CreateKey(Hive hive, std::string_view key);
// Sets a value, creating the key when missing (the callers' open-or-create).
bool SetValue(Hive hive, std::string_view key, std::string_view name, const Value& value);
// Empty name = the key's default value.
std::optional<Value> QueryValue(Hive hive, std::string_view key, std::string_view name);
bool DeleteValue(Hive hive, std::string_view key, std::string_view name);
// Like RegDeleteKey: fails when the key has sub-keys or does not exist.
bool DeleteKey(Hive hive, std::string_view key);
// The key with everything below it; a missing key counts as deleted.
bool DeleteTree(Hive hive, std::string_view key);
// Immediate sub-key names and value names, in creation order. Empty for a missing key.
std::vector<std::string> EnumSubKeys(Hive hive, std::string_view key);
std::vector<std::string> EnumValueNames(Hive hive, std::string_view key);

// Typed helpers. Strings are UTF-8 in and out.
Value MakeString(std::string_view utf8, uint32_t type = kSz);
Value MakeDword(uint32_t v);
Value MakeQword(uint64_t v);
bool SetString(Hive hive, std::string_view key, std::string_view name, std::string_view utf8);
bool SetDword(Hive hive, std::string_view key, std::string_view name, uint32_t v);
bool SetQword(Hive hive, std::string_view key, std::string_view name, uint64_t v);
// Absent when the value is missing or of another type (REG_SZ or REG_EXPAND_SZ for strings).
std::optional<std::string> GetString(Hive hive, std::string_view key, std::string_view name);
std::optional<uint32_t> GetDword(Hive hive, std::string_view key, std::string_view name);
std::optional<uint64_t> GetQword(Hive hive, std::string_view key, std::string_view name);

// Decodes string data (UTF-16LE, trailing NULs dropped).
std::string StringFromData(const std::vector<uint8_t>& data);

}  // namespace platform::reg
