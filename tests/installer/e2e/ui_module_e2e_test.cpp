// The window module of the real installer: a silent run never maps the window toolkit's
// libraries, a window run loads them with the module, and a module that does not load ends a
// window run as a missing display does while a silent run goes on without it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reported_events.h"
#include "support/installer_e2e.h"
#include "support/x_server.h"

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Libraries only the windows need; none may be in a silent run.
constexpr const char* kWindowLibraries[] = {"libSDL2-2.0", "libSDL2_ttf", "libSDL2_image", "libfontconfig",
                                            "libfreetype"};
// The module, from beside the program or the embedded copy written out.
constexpr const char* kModuleNames[] = {"tavrins-installer-ui"};

class UiModuleE2eTest : public testsupport::InstallerE2eTest {
 protected:
  // The dynamic loader's record of `run`: every library it mapped, at start or by dlopen.
  Env LoaderTrace() const { return {{"LD_DEBUG", "libs"}, {"LD_DEBUG_OUTPUT", (trace_.path() / "ld").string()}}; }
  std::string LoadedBy(const Child& run) const { return ReadFile(trace_.path() / ("ld." + std::to_string(run.pid()))); }
  // The window libraries named in a loader trace.
  static std::vector<std::string> WindowLibrariesIn(const std::string& trace) {
    std::vector<std::string> found;
    for (const char* name : kWindowLibraries)
      if (trace.find(name) != std::string::npos) found.push_back(name);
    return found;
  }
  static std::optional<int> EndOf(Child& run) {
    if (!WaitUntil([&] { return run.Ended(); })) return std::nullopt;
    return run.Wait();
  }
  // A file that is no loadable module, beside `installer`, where a packaged module would be.
  static void PutBrokenModuleBeside(const fs::path& installer) {
    std::ofstream(installer.parent_path() / "tavrins-installer-ui.so") << "not a shared object";
  }

  testsupport::TempDir trace_;
};

TEST_F(UiModuleE2eTest, ASilentInstallMapsNoWindowLibrary) {
  StartServices();
  Child run = StartInstaller(Stamp(SilentConfig()), DefaultArgs(), LoaderTrace());
  ASSERT_EQ(EndOf(run), 0) << Diagnostics();
  const std::string trace = LoadedBy(run);
  // The trace is the installer's: it names the libraries every run has.
  ASSERT_NE(trace.find("libcurl"), std::string::npos) << trace.substr(0, 2000);
  EXPECT_EQ(WindowLibrariesIn(trace), std::vector<std::string>{});
  for (const char* name : kModuleNames) EXPECT_EQ(trace.find(name), std::string::npos) << name;
}

TEST_F(UiModuleE2eTest, ASilentInstallGoesOnWhenTheModuleCannotLoad) {
  StartServices();
  const fs::path installer = Stamp(SilentConfig());
  PutBrokenModuleBeside(installer);
  Child run = StartInstaller(installer, DefaultArgs());
  EXPECT_EQ(EndOf(run), 0) << Diagnostics();
}

class UiModuleWindowE2eTest : public UiModuleE2eTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(x_.Start()); }
  testsupport::XServer x_;
};

TEST_F(UiModuleWindowE2eTest, AWindowRunLoadsTheModuleWithTheToolkit) {
  if (IsSkipped()) return;
  StartServices();
  Env env = LoaderTrace();
  env["DISPLAY"] = x_.display();
  Child run = StartInstaller(Stamp(WindowConfig()), DefaultArgs(), env);
  ASSERT_FALSE(x_.FindWindow("tavrins_install", [&] { return run.Ended(); }).empty()) << Diagnostics();
  run.Kill(SIGTERM);
  EXPECT_EQ(EndOf(run), 0) << Diagnostics();
  const std::string trace = LoadedBy(run);
  EXPECT_EQ(WindowLibrariesIn(trace),
            std::vector<std::string>(std::begin(kWindowLibraries), std::end(kWindowLibraries)));
  // A stamped copy has nothing beside it: the module embedded in the program is the one loaded.
  EXPECT_NE(trace.find("/tavrins-installer-ui-"), std::string::npos);
}

TEST_F(UiModuleWindowE2eTest, AModuleThatCannotLoadEndsAWindowRunWith106) {
  if (IsSkipped()) return;
  StartServices();
  const fs::path installer = Stamp(WindowConfig());
  PutBrokenModuleBeside(installer);
  Child run = StartInstaller(installer, DefaultArgs(), {{"DISPLAY", x_.display()}});
  EXPECT_EQ(EndOf(run), 106) << Diagnostics();
  const std::string log = Log();
  EXPECT_NE(log.find("install window cannot open: "), std::string::npos) << log;
  EXPECT_NE(log.find("tavrins-installer-ui.so"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  EXPECT_NE(ReadFile(services_.state() / "installer.out").find("--mode 2"), std::string::npos);
  EXPECT_FALSE(testsupport::ReportedEvents(services_, prefix_.path(), "dt_error", {"106"}).empty());
  EXPECT_TRUE(x_.Windows("tavrins_install").empty());
}

// The toolkit opens its font and picture libraries when the first window is prepared: one that
// loads without its functions (a stand-in first on the run's library path) ends the run as a
// module that does not load does, naming the library.
TEST_F(UiModuleWindowE2eTest, AToolkitLibraryWithoutItsFunctionsEndsAWindowRunWith106) {
  if (IsSkipped()) return;
  StartServices();
  const fs::path installer = Stamp(WindowConfig());
  for (const char* name : {"SDL2_ttf-2.0", "SDL2_image-2.0", "fontconfig"}) {
    SCOPED_TRACE(name);
    const fs::path stand_in = testsupport::StandInLibrary(name);
    ASSERT_TRUE(fs::exists(stand_in)) << stand_in;
    Child run =
        StartInstaller(installer, DefaultArgs(), {{"DISPLAY", x_.display()}, {"LD_LIBRARY_PATH", stand_in.string()}});
    EXPECT_EQ(EndOf(run), 106) << Diagnostics();
    const std::string log = Log();
    EXPECT_NE(log.find(std::string("install window cannot open: lib") + name), std::string::npos) << log;
    EXPECT_TRUE(x_.Windows("tavrins_install").empty());
  }
}

}  // namespace
