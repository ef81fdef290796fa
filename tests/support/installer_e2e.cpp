#include "support/installer_e2e.h"

#include "api_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace testsupport {
namespace {

int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Quote(const fs::path& p) { return fmt::format("'{}'", p.string()); }

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// When each step of the harness began, from the fixture's start: where a slow or stuck test
// spent its time. Printed as they come when TAVRINS_E2E_STEPS is set.
struct Steps {
  std::mutex mutex;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string text;
};
Steps& TheSteps() {
  static Steps steps;
  return steps;
}
std::string StepsText() {
  Steps& s = TheSteps();
  std::lock_guard lock(s.mutex);
  return s.text;
}
void Step(const std::string& what) {
  Steps& s = TheSteps();
  std::lock_guard lock(s.mutex);
  const std::string line = fmt::format(
      "{:8.2f} s  {}\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count(), what);
  s.text += line;
  if (getenv("TAVRINS_E2E_STEPS") != nullptr) fprintf(stderr, "step %s", line.c_str());
}

// What a build product is, for a cache key: its size and change time (0s when missing).
std::string Identity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "0.0";
  return fmt::format("{}.{}.{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string Key(const std::string& text) { return fmt::format("{:016x}", std::hash<std::string>{}(text)); }

// The work every test would repeat the same way (the demo catalog, the stamped installers,
// the services' test CA) is made once per build and copied from <build>/test-cache/<kind>/.
// Entries live in a folder named after the key of their inputs; one of another key (an
// earlier build) is removed when a new one is made. Tests of other processes may ask for
// the same entry at once: `make` runs under a lock of the kind, into a temporary folder
// that is renamed into place, so an entry is either whole or absent.
class BuildCache {
 public:
  BuildCache(const std::string& kind, const std::string& key)
      : dir_(BinDir().parent_path() / "test-cache" / kind), key_(key) {}

  // The entry `name` (a file or folder below the key's folder), made by `make(path)` unless
  // present; empty when `make` failed.
  fs::path Get(const std::string& name, const std::function<bool(const fs::path&)>& make) {
    const fs::path entry = dir_ / key_ / name;
    std::error_code ec;
    if (fs::exists(entry, ec)) return entry;
    fs::create_directories(dir_, ec);
    const int lock = open((dir_ / "lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) flock(lock, LOCK_EX);
    fs::path result;
    if (fs::exists(entry, ec)) {
      result = entry;
    } else {
      for (const auto& other : fs::directory_iterator(dir_, ec)) {
        if (other.is_directory() && other.path().filename() != key_) fs::remove_all(other.path(), ec);
      }
      fs::create_directories(entry.parent_path(), ec);
      const fs::path tmp = entry.string() + fmt::format(".making-{}", getpid());
      fs::remove_all(tmp, ec);
      if (make(tmp)) {
        fs::rename(tmp, entry, ec);
        if (!ec) result = entry;
      }
      fs::remove_all(tmp, ec);
    }
    if (lock >= 0) close(lock);  // also lets go of the lock
    return result;
  }

 private:
  fs::path dir_;
  std::string key_;
};

// Copies the folder `from` to `to` (made, or merged into).
bool CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace

fs::path Bin(const std::string& name) { return BinDir() / name; }

bool HaveTool(const char* tool) { return Shell(fmt::format("command -v {} >/dev/null 2>&1", tool)) == 0; }

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    Sleep(50);
  }
  return done();
}

// --- Services ---

Services::~Services() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    Step("services stopped");
  }
}

void Services::MakeDemoCatalog(const std::string& variant, const std::function<void(json&)>& edit) {
  Step("catalog " + variant);
  // make-catalog's inputs: itself, the setup program and the store stand-in it packs.
  const std::string inputs = Identity(Bin("demo-platform/make-catalog")) + Identity(Bin("demo-platform/Setup.exe")) +
                             Identity(Bin("TavrinsStore.exe"));
  const fs::path made =
      BuildCache("catalogs", Key(inputs)).Get(variant.empty() ? "plain" : variant, [&](const fs::path& to) {
        return Shell(fmt::format("{} {} {} >/dev/null", Quote(Bin("demo-platform/make-catalog")), Quote(to),
                                 variant)) == 0;
      });
  ASSERT_FALSE(made.empty()) << "make-catalog failed for \"" << variant << "\"";
  ASSERT_TRUE(CopyTree(made / "catalog", state() / "catalog"));
  if (edit) {
    json manifest = json::parse(ReadFile(state() / "catalog/client_update.json"));
    edit(manifest);
    std::ofstream(state() / "catalog/client_update.json") << manifest.dump(2);
  }
}

void Services::Start(const std::vector<std::string>& extra) {
  Step("services start");
  // The test CA the services make in <state>/tls when it is missing: one for the build.
  const fs::path ca = BuildCache("tls", Key(Identity(Bin("tavrins-services")))).Get("ca", [](const fs::path& to) {
    services::TlsFiles files;
    return services::EnsureTls(to, &files, nullptr);
  });
  ASSERT_FALSE(ca.empty()) << "no test CA";
  ASSERT_TRUE(CopyTree(ca / "tls", state() / "tls"));
  std::vector<std::string> argv = {Bin("tavrins-services").string(), "--state", state().string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string log = (state() / "services.log").string();
    freopen(log.c_str(), "a", stdout);
    freopen(log.c_str(), "a", stderr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  for (int i = 0; i < 200 && !fs::exists(state() / "env"); ++i) Sleep(50);
  ASSERT_TRUE(fs::exists(state() / "env")) << Log();
  Step("services up");
  // "export NAME='value'" lines, as a shell would source them.
  env_.clear();
  std::istringstream env(ReadFile(state() / "env"));
  for (std::string line; std::getline(env, line);) {
    auto eq = line.find('=');
    if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    env_[line.substr(7, eq - 7)] = value;
  }
}

void Services::Release() {
  Step("services release");
  ASSERT_GT(pid_, 0);
  ASSERT_EQ(kill(pid_, SIGUSR1), 0);
  ASSERT_TRUE(WaitUntil([this] { return Log().find("held transfers released") != std::string::npos; })) << Log();
}

void Services::ExportEnv() const {
  for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
}

uint16_t Services::ApiPort() const {
  auto it = env_.find("TAVRINS_API_URL");
  if (it == env_.end()) return 0;
  const std::string& api = it->second;
  auto colon = api.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(api.substr(colon + 1)));
}

size_t Services::Requests(const std::string& path_part) const {
  const std::string log = Log();
  size_t n = 0;
  for (size_t p = log.find(path_part); p != std::string::npos; p = log.find(path_part, p + 1)) ++n;
  return n;
}

std::vector<json> Services::Events(const std::string& code, const std::vector<std::string>& parts,
                                   size_t at_least) const {
  std::vector<json> found;
  for (int i = 0; i < 100; ++i) {
    found.clear();
    std::istringstream lines(ReadFile(state() / "events.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      json e = json::parse(line, nullptr, false);
      if (e.is_discarded()) continue;
      std::string dump = e.dump();
      bool all = dump.find("\"" + code + "\"") != std::string::npos;
      for (const auto& p : parts) all = all && dump.find("\"" + p + "\"") != std::string::npos;
      if (all) found.push_back(e);
    }
    if (found.size() >= at_least) break;
    Sleep(100);
  }
  return found;
}

// --- Child ---

Child::~Child() {
  if (pid_ > 0 && !code_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), code_(o.code_) { o.pid_ = -1; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = o.pid_;
    code_ = o.code_;
    o.pid_ = -1;
  }
  return *this;
}

Child Child::Start(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                   const fs::path& output) {
  Child child;
  child.pid_ = fork();
  if (child.pid_ == 0) {
    if (!output.empty()) {
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return child;
}

static int CodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

bool Child::Ended() {
  if (code_) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  code_ = CodeOf(status);
  Step(fmt::format("child {} ended: {}", pid_, *code_));
  return true;
}

int Child::Wait() {
  if (!code_ && pid_ > 0) {
    int status = 0;
    code_ = waitpid(pid_, &status, 0) == pid_ ? CodeOf(status) : -1;
    Step(fmt::format("child {} ended: {}", pid_, *code_));
  }
  return code_.value_or(-1);
}

void Child::Kill(int sig) {
  if (pid_ > 0 && !code_) kill(pid_, sig);
}

// --- InstallerE2eTest ---

void InstallerE2eTest::StartServices(const std::string& variant, const std::vector<std::string>& extra) {
  ASSERT_NO_FATAL_FAILURE(services_.MakeDemoCatalog(variant, edit_manifest_));
  ASSERT_NO_FATAL_FAILURE(services_.Start(extra));
  services_.ExportEnv();
}

InstallerE2eTest::InstallerE2eTest() {
  Steps& s = TheSteps();
  std::lock_guard lock(s.mutex);
  s.start = std::chrono::steady_clock::now();
  s.text.clear();
}

fs::path InstallerE2eTest::Stamp(const json& config) {
  Step("stamp");
  fs::path json_file = services_.state() / "config.json";
  std::ofstream(json_file) << config.dump();
  fs::path out = services_.state() / fmt::format("TavrinsInstaller-{}", ++copies_);
  // A stamped copy per configuration and build, linked into each test's folder (a copy where
  // no link can be made): the test may remove it or put files beside it, not write into it.
  // A hundred megabytes copied per run was written back to the disk for every test.
  const std::string inputs = Identity(Bin("TavrinsInstaller")) + Identity(Bin("tavrins-stamp"));
  const fs::path stamped = BuildCache("stamped", Key(inputs)).Get(Key(config.dump()), [&](const fs::path& to) {
    return Shell(fmt::format("{} --config {} --in {} --out {} >/dev/null", Quote(Bin("tavrins-stamp")),
                             Quote(json_file), Quote(Bin("TavrinsInstaller")), Quote(to))) == 0;
  });
  EXPECT_FALSE(stamped.empty()) << "tavrins-stamp failed for " << config.dump();
  std::error_code ec;
  fs::remove(out, ec);
  fs::create_hard_link(stamped, out, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(stamped, out, fs::copy_options::overwrite_existing, ec);
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

Child InstallerE2eTest::StartInstaller(const fs::path& installer, const std::vector<std::string>& args,
                                       const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> argv = {installer.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto with_path = env;
  if (!with_path.count("TAVRINS_WAIT_SCALE")) with_path["TAVRINS_WAIT_SCALE"] = kWaitScale;
  if (!with_path.count("PATH")) {
    with_path["PATH"] = BinDir().string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  }
  Child child = Child::Start(argv, with_path, services_.state() / "installer.out");
  Step(fmt::format("installer {} started", child.pid()));
  return child;
}

std::string InstallerE2eTest::Log() const {
  // Found once: the waits read the log every 50 ms, and a walk of an installed prefix is long.
  std::error_code ec;
  if (!log_path_.empty() && fs::exists(log_path_, ec)) return ReadFile(log_path_);
  for (auto it = fs::recursive_directory_iterator(prefix_.path(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "tavrins_install.log") {
      log_path_ = it->path();
      return ReadFile(log_path_);
    }
  }
  return {};
}

bool InstallerE2eTest::WaitForLog(const std::string& text, Child& installer) const {
  for (int i = 0; i < 1200; ++i) {
    if (Log().find(text) != std::string::npos) return true;
    if (installer.Ended()) return Log().find(text) != std::string::npos;
    Sleep(50);
  }
  return false;
}

std::string InstallerE2eTest::WaitForStoreReceived() const {
  std::string store;
  for (int i = 0; i < 50 && store.empty(); ++i) {
    store = ReadFile(StoreReceivedPath());
    if (store.empty()) Sleep(100);
  }
  return store;
}

std::string InstallerE2eTest::Diagnostics() const {
  return "installer log:\n" + Log() + "\ninstaller output:\n" + ReadFile(services_.state() / "installer.out") +
         "\nservices:\n" + services_.Log() + "\nsteps:\n" + StepsText();
}

std::string MissingLogLines(const std::string& log, const std::vector<LogLine>& expected) {
  std::string missing;
  for (const auto& line : expected) {
    std::string text = fmt::format("][{}]: {}", line.function, line.message_start);
    if (log.find(text) == std::string::npos) missing += text + "\n";
  }
  return missing;
}

}  // namespace testsupport
