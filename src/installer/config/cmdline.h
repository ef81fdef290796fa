// Long options ("--name=value" or "--name value") and the child command-line builder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

class CmdLine {
 public:
  enum class Kind { kInt32, kUint64, kString };

  // Registers a long option; every option takes a value.
  void Add(std::string name, Kind kind);
  // Parses the arguments (without argv[0]). Errors are collected, never fatal: an
  // unknown name, a missing value or a malformed number leaves the option absent.
  void Parse(const std::vector<std::string>& args);

  bool Exist(std::string_view name) const;
  bool IsRegistered(std::string_view name) const { return options_.find(name) != options_.end(); }
  std::optional<int32_t> GetInt(std::string_view name) const;
  std::optional<uint64_t> GetUint64(std::string_view name) const;
  std::optional<std::string> GetString(std::string_view name) const;

  const std::vector<std::string>& errors() const { return errors_; }

 private:
  struct Option {
    Kind kind = Kind::kString;
    std::optional<std::string> value;
  };
  void Set(const std::string& name, const std::string& value);
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> errors_;
};

// The installer's options, registered in this order.
void RegisterInstallerOptions(CmdLine& cmd);

// True when the arguments (without argv[0]) ask for the usage: "--help", "-h" or "/?" as an
// argument of its own, not as the value of an option.
bool WantsHelp(const std::vector<std::string>& args);
// The usage: every option on one line, then the exit codes.
std::string InstallerUsage();

// Command line for a child process: "--name \"value\" " per entry in byte order of the
// names, quoted so that the Windows argument rules give back each value exactly.
std::string BuildChildCommandLineUtf8(const std::map<std::string, std::string>& options);
std::u16string BuildChildCommandLine(const std::map<std::string, std::string>& options);

}  // namespace installer
