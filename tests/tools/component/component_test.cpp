// A setup program written from the README alone installs into the right folders of a
// non-default prefix, and every program the installer starts gets the prefix in use in
// TAVRINS_PREFIX, also when the installer found it by default.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/prefix.h"
#include "platform/registry.h"
#include "support/files.h"
#include "support/installer_e2e.h"
#include "support/temp_prefix.h"
#include "tools/cli/run_tool.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::reg::Hive;
using testsupport::ReadFile;
using toolstest::RunTool;

// Written to the catalog for each component, then expected back both as the store's folder name
// and as the Version value in the registry.
constexpr const char* kVersion = "5.1.0.7";

using testsupport::WriteExecutable;
using testsupport::WriteFile;

enum class PrefixChoice { kGiven, kDefault };
void PrintTo(PrefixChoice c, std::ostream* os) {
  *os << (c == PrefixChoice::kGiven ? "given prefix" : "default prefix");
}

// Each case gets its own services, catalog and folders. SetUp packs the components and starts the
// services, Install runs the installer against them, and the test then reads what was left in the
// prefix.
class ReadmeComponent : public ::testing::TestWithParam<PrefixChoice> {
 protected:
  void SetUp() override {
    // An ASSERT in a helper only leaves that helper; the wrapper makes SetUp stop as well. The
    // catalog is complete before the services start.
    ASSERT_NO_FATAL_FAILURE(BuildCatalog());
    ASSERT_NO_FATAL_FAILURE(services_.Start());
  }

  // Three components, each an archive of the README's setup program and its payload.
  void BuildCatalog() {
    const fs::path files = services_.state() / "catalog/files";
    struct Component {
      int type;
      const char* name;
    } components[] = {{1, "Tavrins"}, {2, "TavrinsBox"}, {3, "Image"}};
    json list = {{"version", kVersion}, {"components", json::array()}};
    for (const auto& c : components) {
      const fs::path dir = work_.path() / c.name;
      fs::create_directories(dir);
      fs::copy_file(COMPONENT_SETUP, dir / "Setup.exe");
      // Replaces whatever mode the copied program had, so the owner can execute it. This has to
      // come before packing, as the archive is made from these files.
      fs::permissions(dir / "Setup.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
      WriteFile(dir / "type.txt", std::to_string(c.type) + "\n");
      WriteFile(dir / "payload.txt", fmt::format("payload of {}\n", c.name));
      // Only the first component carries the launcher, uninstaller and store. The first two are
      // scripts that just succeed. The store writes to a temporary name and renames it, so
      // store-received.txt is whole as soon as it exists.
      if (c.type == 1) {
        WriteExecutable(dir / "TavrinsLauncher.exe", "#!/bin/sh\nexit 0\n");
        WriteExecutable(dir / "Uninstall.exe", "#!/bin/sh\nexit 0\n");
        WriteFile(dir / "resources/icon/apk.ico", "icon\n");
        // The store notes where it runs and what it got, then ends.
        WriteExecutable(
            dir / "TavrinsStore.exe",
            "#!/bin/sh\n{ echo \"prefix=${TAVRINS_PREFIX-<unset>}\"; for a in \"$@\"; do echo \"arg=$a\"; done; } "
            "> \"$(dirname \"$0\")/store-received.tmp\"\n"
            "mv \"$(dirname \"$0\")/store-received.tmp\" \"$(dirname \"$0\")/store-received.txt\"\n");
      }
      fs::create_directories(files);
      // Packed from inside dir, so the names in the archive start at Setup.exe and not at a folder
      // such as Tavrins/.
      auto r = RunTool({"/usr/bin/7zz", "a", "-t7z", (files / (std::string(c.name) + ".7z")).string(), "."}, {}, dir);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      // The file entry is relative to the catalog folder, where the archives lie in files/.
      list["components"].push_back(
          {{"type", c.type}, {"name", c.name}, {"version", kVersion}, {"file", fmt::format("files/{}.7z", c.name)}});
    }
    WriteFile(services_.state() / "catalog/client_update.json", list.dump(2));
  }

  // Runs the installer as the README does, from an empty working folder.
  toolstest::ToolRun Install(const std::optional<fs::path>& prefix) {
    // Starts from the services' variables; the assignments below replace entries of the same name.
    std::map<std::string, std::optional<std::string>> env(services_.env().begin(), services_.env().end());
    // nullopt makes RunTool remove the variable, so a prefix set in the test process itself does
    // not reach the installer in the default case.
    env["TAVRINS_PREFIX"] = prefix ? std::optional<std::string>(prefix->string()) : std::nullopt;
    env["XDG_DATA_HOME"] = (home_.path() / "share").string();
    env["XDG_CONFIG_HOME"] = (home_.path() / "config").string();
    env["XDG_DESKTOP_DIR"] = (home_.path() / "Desktop").string();
    env["HOME"] = home_.path().string();
    // The build's programs come first, ahead of installed ones with the same names.
    env["PATH"] = testsupport::BinDir().string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    return RunTool({testsupport::Bin("TavrinsInstaller").string(), "--mode", "2", "--engine-type", "1", "--pullup-type",
                    "1", "--disable-self-update", "1"},
                   env, cwd_.path());
  }

  testsupport::Services services_;
  testsupport::TempDir work_, home_, cwd_, given_;
};

TEST_P(ReadmeComponent, InstallsIntoTheFoldersOfThePrefixInUse) {
  const bool given = GetParam() == PrefixChoice::kGiven;
  // The default path follows from the XDG_DATA_HOME that Install sets: its share folder plus
  // tavrins/prefix. The given path is a subfolder that does not exist yet, so the installer has to
  // create it.
  const fs::path prefix = given ? given_.path() / "machine" : home_.path() / "share/tavrins/prefix";
  auto run = Install(given ? std::optional<fs::path>(prefix) : std::nullopt);
  ASSERT_EQ(run.status, 0) << run.out << run.err << services_.Log();

  // Read the machine the installer worked on.
  setenv("TAVRINS_PREFIX", prefix.c_str(), 1);
  // The registry holds a path in drive form, which HostPathOnDrive turns into a path on the host
  // before the file checks can use it.
  const auto install_path_text =
      platform::reg::GetString(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", "InstallPath");
  ASSERT_TRUE(install_path_text);
  const auto install_path = platform::HostPathOnDrive(*install_path_text);
  ASSERT_TRUE(install_path) << *install_path_text;
  // rfind with position 0 tests for a beginning. The added slash keeps a sibling such as machine2
  // from passing for machine.
  EXPECT_EQ(install_path->string().rfind(prefix.string() + "/", 0), 0u) << *install_path;

  EXPECT_TRUE(fs::is_regular_file(*install_path / "Application/TavrinsLauncher.exe"));
  EXPECT_TRUE(fs::is_regular_file(*install_path / "Application/Uninstall.exe"));
  EXPECT_TRUE(fs::is_regular_file(*install_path / kVersion / "TavrinsStore.exe"));
  EXPECT_EQ(ReadFile(*install_path / "Image/payload.txt"), "payload of Image\n");
  // TavrinsBox has its own folder under Program Files, while Image lies inside the Tavrins install
  // path.
  EXPECT_EQ(ReadFile(prefix / "drive_c/Program Files/TavrinsBox/payload.txt"), "payload of TavrinsBox\n");
  for (const char* key :
       {"SOFTWARE\\Orvenic\\Tavrins\\Tavrins", "SOFTWARE\\TavrinsBox", "SOFTWARE\\Orvenic\\Tavrins\\Image"}) {
    // A missing value fails this comparison too, so no separate check is needed.
    EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, key, "Version"), kVersion) << key;
  }
  // Nothing landed in the working folder (a mapping done wrong makes "C:\..." folders there).
  EXPECT_TRUE(fs::is_empty(cwd_.path()));

  // What each setup program received: the prefix in use, the installer's working folder and
  // the options the README lists.
  const auto data = platform::reg::GetString(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", "TavrinsData");
  ASSERT_TRUE(data);
  // Each argument has its own arg= line, in the order received. The bare "arg=" after
  // --no-create-service is an empty argument passed as that option's value.
  const std::string expected_setup = fmt::format(
      "prefix={}\ncwd={}\narg=--install\narg=1\narg=--no-create-desktop-link\narg=1\narg=--no-create-service\narg=\n"
      "arg=--no-create-start-menu-link\narg=1\n",
      prefix.string(), cwd_.path().string());
  for (const char* name : {"Tavrins", "TavrinsBox", "Image"}) {
    const auto component_dir = platform::HostPathOnDrive(*data + "\\Component\\" + name);
    ASSERT_TRUE(component_dir);
    // Each setup program left its record in its own folder below Component, so a mix-up between
    // components shows under the right name.
    std::string received = ReadFile(*component_dir / "setup-received.txt");
    // --no-create-service comes only when the configuration leaves create_service at 0.
    if (received.find("--no-create-service") == std::string::npos) {
      const std::string without = "arg=--no-create-service\narg=\n";
      std::string expected = expected_setup;
      // Takes out the option together with its empty value; the rest must still match exactly,
      // order included. The text is part of expected_setup, so find succeeds.
      expected.erase(expected.find(without), without.size());
      EXPECT_EQ(received, expected) << name;
    } else {
      EXPECT_EQ(received, expected_setup) << name;
    }
  }

  // The store the installer started works on the same machine.
  const fs::path store_record = *install_path / kVersion / "store-received.txt";
  // The store may still be running after the installer has ended, so its record is awaited for up
  // to 100 times 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && !fs::exists(store_record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string store = ReadFile(store_record);
  // Only the first line is compared. A store started without the variable would have written
  // "prefix=<unset>" and fail here.
  EXPECT_EQ(store.rfind("prefix=" + prefix.string() + "\n", 0), 0u) << store;
}

// Runs the same test for both choices, with names ending in /Given and /Default.
INSTANTIATE_TEST_SUITE_P(Prefixes, ReadmeComponent, ::testing::Values(PrefixChoice::kGiven, PrefixChoice::kDefault),
                         [](const auto& info) { return info.param == PrefixChoice::kGiven ? "Given" : "Default"; });

}  // namespace
