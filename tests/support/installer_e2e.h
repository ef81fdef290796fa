// What the end-to-end tests of the installer share: the local services on a port of their
// own, a stamped copy of the real installer started as a child process, and what the run
// leaves behind (exit code, installer log, reported events).
//
// Typical use, inside a test whose fixture derives from InstallerE2eTest:
//   StartServices();                                   // demo catalog, services, environment
//   auto installer = Stamp({{"install_mode", 2}});     // a copy carrying that configuration
//   EXPECT_EQ(RunInstaller(installer, DefaultArgs()), 0) << Diagnostics();
//   EXPECT_FALSE(services_.Events("common_action").empty());
//
// Link the test with tavrins_e2e_support; the programs it starts must be built first
// (add_dependencies on TavrinsInstaller, tavrins-services, tavrins-stamp, ...).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_prefix.h"

namespace testsupport {

// A program of the build (build/bin/<name>).
std::filesystem::path Bin(const std::string& name);
// Whether `tool` is found on PATH.
bool HaveTool(const char* tool);
// Polls `done` every 50 ms for at most a minute; the last answer.
bool WaitUntil(const std::function<bool()>& done);

// tavrins-services with a state folder of its own; it listens on ephemeral ports and writes
// the environment that points a client at them to <state>/env. Stopped with the object.
class Services {
 public:
  Services() = default;
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The state folder: catalog/ (what is served), env, events.jsonl, services.log.
  const std::filesystem::path& state() const { return state_.path(); }
  // Builds the demo catalog with make-catalog (`variant` as it takes it, e.g. "setup-fails");
  // `edit` may change the component list before it is served. Fatal test failure on error.
  void MakeDemoCatalog(const std::string& variant = "", const std::function<void(nlohmann::json&)>& edit = {});
  // Starts the services on the catalog in state()/catalog with `extra` options (e.g.
  // {"--hold", "Tavrins.7z"}) and reads their environment. Fatal test failure when they do not
  // come up.
  void Start(const std::vector<std::string>& extra = {});
  // Lets the transfers held back by --hold (and --throttle) go on (SIGUSR1), once the
  // services say so. Fatal test failure when they do not.
  void Release();
  // The "export NAME='value'" lines of <state>/env, as names and values.
  const std::map<std::string, std::string>& env() const { return env_; }
  // Puts env() into this process's environment, for the children it starts.
  void ExportEnv() const;
  // The port of the API server (from TAVRINS_API_URL); 0 when unknown.
  uint16_t ApiPort() const;
  std::string Log() const { return ReadFile(state() / "services.log"); }
  // How often the services were asked for `path_part` (counted in their log).
  size_t Requests(const std::string& path_part) const;
  // Events the report server decoded whose JSON holds "code" and every "part" as strings,
  // waiting up to ten seconds until at least `at_least` are there.
  std::vector<nlohmann::json> Events(const std::string& code, const std::vector<std::string>& parts = {},
                                     size_t at_least = 1) const;

 private:
  TempDir state_;
  pid_t pid_ = -1;
  std::map<std::string, std::string> env_;
};

// A child process with its own environment changes and output file; killed (SIGKILL) and
// reaped with the object if still running.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;

  // Starts argv[0] with the arguments; `env`: a value sets the variable, nullopt removes it.
  // Standard output and error are appended to `output` (when given).
  static Child Start(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& env = {},
                     const std::filesystem::path& output = {});
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Whether it has ended (without waiting); reaps it.
  bool Ended();
  // Waits for the end: the exit code, or 128 + the signal that ended it.
  int Wait();
  // Sends `sig` when it still runs.
  void Kill(int sig = SIGKILL);

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// Fixture base: a prefix of its own (PrefixTest), the services, and the real installer.
class InstallerE2eTest : public PrefixTest {
 protected:
  InstallerE2eTest();

  static constexpr const char* kWaitScale = "0.01";

  // Demo catalog (variant as make-catalog takes it, edited by edit_manifest_ when set), the
  // services with `extra` options, and their environment exported to the children.
  void StartServices(const std::string& variant = "", const std::vector<std::string>& extra = {});

  // The installer carrying `config` as its install configuration, in the state folder: a
  // link to the build's stamped copy, so it may be removed but not written into.
  std::filesystem::path Stamp(const nlohmann::json& config);
  static nlohmann::json SilentConfig() { return {{"channel_id", 2001}, {"install_mode", 2}, {"pullup_type", 1}}; }
  static nlohmann::json WindowConfig() { return {{"channel_id", 2001}, {"install_mode", 0}, {"pullup_type", 1}}; }
  // No engine choice by the services and no self-update: the options every test run passes.
  static std::vector<std::string> DefaultArgs() { return {"--engine-type", "1", "--disable-self-update", "1"}; }

  // Starts `installer` with `args`; the setup programs find the build's tools on PATH. Output
  // goes to <state>/installer.out. The installer's own pauses (retries, file landing) are
  // shortened to a hundredth through kWaitScale unless `env` sets TAVRINS_WAIT_SCALE itself.
  Child StartInstaller(const std::filesystem::path& installer, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env = {});
  int RunInstaller(const std::filesystem::path& installer, const std::vector<std::string>& args = DefaultArgs()) {
    return StartInstaller(installer, args).Wait();
  }
  // Stamps `config` and runs it with `args`.
  int RunInstaller(const nlohmann::json& config, const std::vector<std::string>& args = DefaultArgs()) {
    return RunInstaller(Stamp(config), args);
  }

  // The installer log of this prefix (tavrins_install.log wherever the prefix holds it).
  std::string Log() const;
  // Waits until the log holds `text`; false when `installer` ended first without it.
  bool WaitForLog(const std::string& text, Child& installer) const;
  std::filesystem::path InstallPath() const { return prefix_.path() / "drive_c/Program Files/Orvenic/Tavrins"; }
  // What the demo store stand-in records about its start (written next to itself).
  std::filesystem::path StoreReceivedPath() const { return InstallPath() / "5.1.0.7" / "store-received.log"; }
  // The record of the store's start, waiting up to five seconds for it.
  std::string WaitForStoreReceived() const;
  // The log, the installer's output, the services' log and when each step of the harness
  // began, for failure messages (TAVRINS_E2E_STEPS=1 prints the steps as they come).
  std::string Diagnostics() const;

  Services services_;
  std::function<void(nlohmann::json&)> edit_manifest_;

 private:
  int copies_ = 0;
  mutable std::filesystem::path log_path_;  // where Log() found the log
};

// A log line the installer must write, and the function it must name: lines read
// "<time>[<thread>.<process>][<function>]: <message>", and readers of the log search by both.
struct LogLine {
  const char* function;
  const char* message_start;
};
// The expected lines that are missing from `log`, one per line of the result.
std::string MissingLogLines(const std::string& log, const std::vector<LogLine>& expected);

}  // namespace testsupport
