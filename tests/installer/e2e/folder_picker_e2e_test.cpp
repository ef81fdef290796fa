// The install window's browse button in the real installer on a real X server (Xvfb), clicked
// with xdotool: the folder dialog asked through a stand-in desktop portal on a private session
// bus, and, with no dialog program that can show itself, the message box that says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "skin/form.h"
#include "support/installer_e2e.h"
#include "support/x_server.h"

namespace fs = std::filesystem;
using testsupport::ControlRect;
using testsupport::Geometry;
using testsupport::ReadFile;

namespace {

constexpr const char* kLayout = "tavrin_install_ui.xml";

class FolderPickerE2eTest : public testsupport::InstallerE2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(x_.Start());
    if (IsSkipped()) return;
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon missing";
    const fs::path empty = dir_.path() / "empty";
    fs::create_directories(empty);
    // A bus of the test's own that starts nothing on demand (a real portal could be).
    const fs::path out = dir_.path() / "bus.out";
    bus_ = testsupport::Child::Start({"/usr/bin/dbus-daemon", "--session", "--print-address", "--nofork"},
                                     {{"XDG_DATA_DIRS", empty.string()}, {"XDG_DATA_HOME", empty.string()}}, out);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ReadFile(out).find('\n') != std::string::npos; }));
    address_ = ReadFile(out).substr(0, ReadFile(out).find('\n'));
    // Dialog programs that cannot show a dialog, first on the installer's PATH.
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    for (const char* name : {"zenity", "kdialog"}) {
      std::ofstream(bin_ / name) << "#!/bin/sh\necho \"$0 $*\" >> '" << (dir_.path() / "programs").string()
                                 << "'\nexit 255\n";
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
  }

  void StartPortal(const std::string& uri) {
    const fs::path ready = dir_.path() / "ready";
    portal_ = testsupport::Child::Start(
        {STAND_IN_PORTAL, "--ready", ready.string(), "--record", Record().string(), "--response", "0", "--uri", uri},
        {{"DBUS_SESSION_BUS_ADDRESS", address_}}, dir_.path() / "portal.out");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(ready) || portal_.Ended(); }));
    ASSERT_TRUE(fs::exists(ready)) << ReadFile(dir_.path() / "portal.out");
  }
  fs::path Record() const { return dir_.path() / "portal.record"; }

  // The window on its custom card, then browse_btn clicked.
  void StartAndBrowse() {
    const std::string path = bin_.string() + ":" + testsupport::BinDir().string() + ":" +
                             (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    installer_ = StartInstaller(Stamp(WindowConfig()), DefaultArgs(),
                                {{"DISPLAY", x_.display()},
                                 {"PATH", path},
                                 {"DBUS_SESSION_BUS_ADDRESS", address_},
                                 {"XDG_RUNTIME_DIR", (dir_.path() / "empty").string()}});
    window_ = x_.FindWindow("^tavrins_install$", [this] { return installer_.Ended(); });
    ASSERT_FALSE(window_.empty()) << Diagnostics();
    x_.ClickAt(x_.WindowGeometry(window_), ControlRect(kLayout, "expand_btn"));
    ASSERT_TRUE(WaitForLog("click expand_btn", installer_)) << Diagnostics();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return x_.WindowGeometry(window_).h == 580; }));
    x_.ClickAt(x_.WindowGeometry(window_), ControlRect(kLayout, "browse_btn", [](skin::Form& f) {
                 f.FindControl("custom_install_card")->SetVisible(true);
               }));
    ASSERT_TRUE(WaitForLog("click browse_btn", installer_)) << Diagnostics();
  }

  testsupport::XServer x_;
  testsupport::TempDir dir_;
  testsupport::Child bus_, portal_, installer_;
  std::string address_, window_;
  fs::path bin_;
};

TEST_F(FolderPickerE2eTest, ThePortalsFolderIsTaken) {
  StartServices();
  const fs::path games = prefix_.path() / "drive_c" / "Games und mehr";
  fs::create_directories(games);
  ASSERT_NO_FATAL_FAILURE(StartPortal("file://" + prefix_.path().string() + "/drive_c/Games%20und%20mehr"));
  ASSERT_NO_FATAL_FAILURE(StartAndBrowse());
  ASSERT_TRUE(WaitForLog("folder picker: chosen via portal", installer_)) << Diagnostics();
  ASSERT_TRUE(WaitForLog("install_path_edit: C:\\Games und mehr\\Tavrins", installer_)) << Diagnostics();
  EXPECT_NE(ReadFile(Record()).find("OpenFile title= directory=true"), std::string::npos) << ReadFile(Record());
  EXPECT_TRUE(ReadFile(dir_.path() / "programs").empty());  // the portal answered: no other program
  installer_.Kill(SIGTERM);
  installer_.Wait();
}

TEST_F(FolderPickerE2eTest, WithNoDialogToShowAMessageBoxSaysSo) {
  StartServices();
  ASSERT_NO_FATAL_FAILURE(StartAndBrowse());  // no portal on the bus; both programs fail
  const std::string box = x_.FindWindow("tavrins_install_messagebox", [this] { return installer_.Ended(); });
  ASSERT_FALSE(box.empty()) << Diagnostics();
  EXPECT_NE(ReadFile(dir_.path() / "programs").find("zenity --file-selection --directory"), std::string::npos);
  EXPECT_NE(ReadFile(dir_.path() / "programs").find("kdialog --getexistingdirectory"), std::string::npos);
  ASSERT_TRUE(WaitForLog("folder picker: no picker via none", installer_)) << Diagnostics();
  ASSERT_TRUE(WaitForLog("message box folder_picker_tip_card", installer_)) << Diagnostics();
  const Geometry bg = x_.WindowGeometry(box);
  // The box's text drawn (dark pixels in its content row), saved to look at.
  const skin::Rect content = ControlRect("tavrin_install_messagebox.xml", "content_label");
  auto shot = x_.ScreenshotWhen(services_.state() / "no-folder-dialog.png", [&](const testsupport::Image& i) {
    for (int x = bg.x + content.left; x < bg.x + content.right; ++x)
      if ((i.At(x, bg.y + content.top + 10) & 0xFFFFFF) < 0x808080) return true;
    return false;
  });
  ASSERT_TRUE(shot.has_value());
  if (const char* dir = std::getenv("TAVRINS_E2E_SHOTS"); dir && *dir) {
    std::error_code ec;
    fs::copy_file(services_.state() / "no-folder-dialog.png", fs::path(dir) / "no-folder-dialog.png",
                  fs::copy_options::overwrite_existing, ec);
  }
  // One button: moved right, where the pair ended.
  x_.ClickAt(bg, ControlRect("tavrin_install_messagebox.xml", "confirm_btn", [](skin::Form& f) {
               f.FindControl("cancel_btn")->SetVisible(false);
               f.FindControl("confirm_btn")->SetPadding({130, 0, 0, 0});
             }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return x_.Windows("tavrins_install_messagebox").empty(); }));
  EXPECT_FALSE(installer_.Ended());  // the window stays, its path unchanged
  installer_.Kill(SIGTERM);
  installer_.Wait();
}

}  // namespace
