// The feedback box of the real installer on a real X server (Xvfb), clicked with xdotool,
// against the real local services: after a failed install a person opens the box from the
// window, joins the group and goes to the support page. The links reach a stand-in
// xdg-open, the diagnosis note is read back with xclip, and the uploaded package with 7zz.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reported_events.h"
#include "skin/form.h"
#include "support/installer_e2e.h"
#include "support/x_server.h"

namespace fs = std::filesystem;
using testsupport::ControlRect;
using testsupport::Geometry;
using testsupport::ReadFile;

namespace {

constexpr const char* kSupportHost = "https://support.example.test";
// The group tavrins-services answers the recall with.
constexpr const char* kServedGroupNumber = "123456789";
constexpr const char* kServedGroupLink = "https://127.0.0.1/join-feedback-group";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The file name tavrins-services keeps an upload under: the remote path with every
// character outside [A-Za-z0-9._-] turned into '_'.
std::string UploadName(const std::string& remote_path) {
  std::string out;
  for (char c : remote_path) {
    const bool safe = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    out += safe ? c : '_';
  }
  return out;
}

// Decodes %XX; nullopt when a value holds anything but unreserved characters and %XX
// (a space, a quote, '|', '&' or a raw UTF-8 byte would break the address).
std::optional<std::string> DecodeStrict(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '%') {
      if (i + 2 >= v.size() || !std::isxdigit(static_cast<unsigned char>(v[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(v[i + 2])))
        return std::nullopt;
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

class FeedbackE2eTest : public testsupport::InstallerE2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(x_.Start());
    if (IsSkipped()) return;
    if (!testsupport::HaveTool("xclip") || !testsupport::HaveTool("7zz")) GTEST_SKIP() << "xclip or 7zz missing";
    // A stand-in browser first on the installer's PATH: it records what it is asked to open.
    stub_bin_ = stub_.path() / "bin";
    opened_ = stub_.path() / "opened.txt";
    fs::create_directories(stub_bin_);
    {
      std::ofstream s(stub_bin_ / "xdg-open");
      s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    }
    fs::permissions(stub_bin_ / "xdg-open", fs::perms::owner_all);
  }

  void StartInstaller() {
    const fs::path installer = Stamp(WindowConfig());
    const std::string path = stub_bin_.string() + ":" + testsupport::BinDir().string() + ":" +
                             (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    installer_ = InstallerE2eTest::StartInstaller(
        installer, DefaultArgs(), {{"DISPLAY", x_.display()}, {"PATH", path}, {"TAVRINS_SUPPORT_URL", kSupportHost}});
  }

  bool WaitForLog(const std::string& text) { return InstallerE2eTest::WaitForLog(text, installer_); }

  std::string FindWindow(const std::string& window_class) {
    return x_.FindWindow(window_class, [this] { return installer_.Ended(); });
  }

  // What the stand-in browser was asked to open, in order.
  std::vector<std::string> Opened() const { return Lines(ReadFile(opened_)); }
  // Waits until the browser was asked `count` times; the requests.
  std::vector<std::string> WaitOpened(size_t count) const {
    testsupport::WaitUntil([&] { return Opened().size() >= count; });
    return Opened();
  }

  std::string Clipboard() const { return x_.Run({"timeout", "20", "xclip", "-o", "-selection", "clipboard"}); }

  // The window once its install, started with services of `variant` and `extra` options, has
  // logged `reached`, with the feedback group the services answered.
  void ClickInstall(const std::string& variant, const std::vector<std::string>& extra, const std::string& reached) {
    StartServices(variant, extra);
    StartInstaller();
    window_ = FindWindow("tavrins_install");
    ASSERT_FALSE(window_.empty()) << Diagnostics();
    const Geometry g = x_.WindowGeometry(window_);
    x_.ClickAt(g, ControlRect("tavrin_install_ui.xml", "authorize_option"));
    ASSERT_TRUE(WaitForLog("click authorize_option")) << Diagnostics();
    x_.ClickAt(g, ControlRect("tavrin_install_ui.xml", "install_btn",
                              [](skin::Form& f) { f.FindControl("install_btn")->SetEnabled(true); }));
    ASSERT_TRUE(WaitForLog(reached)) << Diagnostics();
    ASSERT_TRUE(WaitForLog(std::string("feedback_label: 加群反馈：") + kServedGroupNumber)) << Diagnostics();
  }
  // The failed install's window.
  void FailAnInstall() { ClickInstall("setup-fails", {}, "installing_precent_label: 安装失败，请重试"); }
  // The window on its installing card while the store client's download is held at its middle.
  void HoldAnInstall() { ClickInstall("", {"--hold", "Tavrins.7z"}, "start download Tavrins"); }

  // Opens the feedback box from the window's feedback icon; its window id.
  std::string OpenFeedbackBox() {
    const Geometry g = x_.WindowGeometry(window_);
    x_.ClickAt(g, ControlRect("tavrin_install_ui.xml", "feedback_icon", [](skin::Form& f) {
                 f.FindControl("install_start_card")->SetVisible(false);
                 f.FindControl("main_display_card")->SetVisible(false);
                 f.FindControl("installing_display_card")->SetVisible(true);
                 f.FindControl("installing_card")->SetVisible(true);
               }));
    return FindWindow("tavrins_install_feedback_box");
  }

  // Ends the run through the quit box: `code` is its exit code.
  void Quit(int code) {
    x_.ClickAt(x_.WindowGeometry(window_), ControlRect("tavrin_install_ui.xml", "close_btn"));
    const std::string box = FindWindow("tavrins_install_messagebox");
    ASSERT_FALSE(box.empty()) << Diagnostics();
    x_.ClickAt(x_.WindowGeometry(box), ControlRect("tavrin_install_messagebox.xml", "confirm_btn"));
    ASSERT_EQ(installer_.Wait(), code) << Diagnostics();
  }

  // The run's events, delivered or parked: asked once the run has ended.
  std::vector<nlohmann::json> Events(const std::string& code, const std::vector<std::string>& parts,
                                     size_t at_least = 1) const {
    return testsupport::ReportedEvents(services_, prefix_.path(), code, parts, at_least);
  }

  // The folder the installer keeps its temporary files in (where its log is).
  fs::path ProductTempDir() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(prefix_.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "tavrins_install.log") return it->path().parent_path();
    return {};
  }

  // Checks the package kept under `remote_path`: a 7z whose diagnosis.log 7zz reads.
  void ExpectUploaded(const std::string& remote_path) {
    SCOPED_TRACE(remote_path);
    const fs::path kept = services_.state() / "uploads" / UploadName(remote_path);
    ASSERT_TRUE(fs::is_regular_file(kept)) << Diagnostics();
    const std::string listing = x_.Run({"7zz", "l", "-ba", kept.string()});
    EXPECT_NE(listing.find(" diagnosis.log"), std::string::npos) << listing;
    // This run's own log, collected from the product temp folder under its tag.
    EXPECT_NE(listing.find("[temp-install]tavrins_install.log"), std::string::npos) << listing;
    const std::vector<std::string> summary = Lines(x_.Run({"7zz", "e", "-so", kept.string(), "diagnosis.log"}));
    ASSERT_FALSE(summary.empty()) << listing;
    // Its items in order, starting with the processor.
    std::vector<std::string> firsts;
    for (const auto& line : summary)
      for (const char* item : {"CPU: ", "windows version: ", "GPU: ", "MainVersion: ", "GUID: ", "ChannelId: ",
                               "env detect desc: ", "system cpu usage:"})
        if (line.rfind(item, 0) == 0) firsts.push_back(item);
    EXPECT_EQ(firsts, (std::vector<std::string>{"CPU: ", "windows version: ", "GPU: ", "MainVersion: ", "GUID: ",
                                                "ChannelId: ", "env detect desc: ", "system cpu usage:"}));
    EXPECT_EQ(summary.front().rfind("CPU: ", 0), 0u) << summary.front();
  }

  testsupport::XServer x_;
  testsupport::Child installer_;
  testsupport::TempDir stub_;
  fs::path stub_bin_, opened_;
  std::string window_;
};

// The remote path in a diagnosis note ("Diagnosis Path: …" on its first line); checks the
// rest of the note.
std::string NotePath(const std::string& note) {
  const std::vector<std::string> lines = Lines(note);
  EXPECT_EQ(lines.size(), 3u) << note;
  if (lines.size() != 3) return {};
  EXPECT_EQ(lines[1].rfind("Channel Id: ", 0), 0u) << note;
  // The failed setup's error code and its details.
  EXPECT_EQ(lines[2].rfind("code-3-d0-", 0), 0u) << note;
  const std::string prefix = "Diagnosis Path: tavrins/diagnosis/";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << note;
  if (lines[0].rfind(prefix, 0) != 0) return {};
  const std::string path = lines[0].substr(std::string("Diagnosis Path: ").size());
  EXPECT_GT(path.size(), 3u);
  EXPECT_EQ(path.substr(path.size() - 3), ".7z") << path;
  return path;
}

TEST_F(FeedbackE2eTest, JoinAndForumButtonsOpenTheirPagesAndUploadTheDiagnosisPackage) {
  ASSERT_NO_FATAL_FAILURE(FailAnInstall());

  // Join: the served group's link; the note names the package.
  std::string box = OpenFeedbackBox();
  ASSERT_FALSE(box.empty()) << Diagnostics();
  const Geometry bg = x_.WindowGeometry(box);
  EXPECT_EQ(bg.w, 474);
  EXPECT_EQ(bg.h, 220);
  // Centred on the window that opened it.
  const Geometry owner = x_.WindowGeometry(window_);
  EXPECT_LE(std::abs((bg.x + bg.w / 2) - (owner.x + owner.w / 2)), 1) << bg.x << " " << owner.x;
  EXPECT_LE(std::abs((bg.y + bg.h / 2) - (owner.y + owner.h / 2)), 1) << bg.y << " " << owner.y;
  x_.ClickAt(bg, ControlRect("tavrin_install_feedback_box.xml", "joinkc_btn"));
  std::vector<std::string> opened = WaitOpened(1);
  ASSERT_EQ(opened.size(), 1u) << Diagnostics();
  EXPECT_EQ(opened[0], kServedGroupLink);
  // Served while the installer runs; copied just after the page was asked for.
  std::string join_note;
  testsupport::WaitUntil([&] { return !(join_note = Clipboard()).empty(); });
  const std::string join_path = NotePath(join_note);
  ASSERT_FALSE(join_path.empty()) << Diagnostics();

  // Forum: the support page, every value percent-encoded, the package's path in it.
  box = OpenFeedbackBox();
  ASSERT_FALSE(box.empty()) << Diagnostics();
  x_.ClickAt(x_.WindowGeometry(box), ControlRect("tavrin_install_feedback_box.xml", "forum_btn"));
  opened = WaitOpened(2);
  ASSERT_EQ(opened.size(), 2u) << Diagnostics();
  const std::string& url = opened[1];
  const std::string page = std::string(kSupportHost) + "/product/";
  ASSERT_EQ(url.rfind(page, 0), 0u) << url;
  const size_t query_at = url.find('?');
  ASSERT_NE(query_at, std::string::npos) << url;
  EXPECT_TRUE(DecodeStrict(url.substr(page.size(), query_at - page.size())).has_value()) << url;
  std::map<std::string, std::string> values;
  std::istringstream query(url.substr(query_at + 1));
  for (std::string pair; std::getline(query, pair, '&');) {
    const size_t eq = pair.find('=');
    ASSERT_NE(eq, std::string::npos) << pair;
    auto decoded = DecodeStrict(pair.substr(eq + 1));
    ASSERT_TRUE(decoded.has_value()) << "not percent-encoded: " << pair;
    values[pair.substr(0, eq)] = *decoded;
  }
  std::set<std::string> keys;
  for (const auto& [k, v] : values) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"nickname", "avatar", "openid", "clientInfo", "clientVersion", "osVersion",
                                         "customInfo"}));
  const std::string& id = values["openid"];
  ASSERT_GE(id.size(), 4u);
  EXPECT_EQ(values["nickname"], "隐士" + id.substr(id.size() - 4));
  EXPECT_EQ(values["avatar"], std::string("\"") + kSupportHost + "/static/desktop/img/products/def-product-logo.png\"");
  EXPECT_EQ(values["osVersion"].rfind("windows|", 0), 0u) << values["osVersion"];
  EXPECT_EQ(std::count(values["clientInfo"].begin(), values["clientInfo"].end(), '|'), 2) << values["clientInfo"];
  EXPECT_FALSE(values["clientVersion"].empty());
  const std::string custom = values["customInfo"];
  const std::string custom_head = "tavrins-install|tavrins/diagnosis/";
  const size_t path_at = std::string("tavrins-install|").size();
  const std::string custom_tail = "|null|null|null|0";
  ASSERT_EQ(custom.rfind(custom_head, 0), 0u) << custom;
  ASSERT_GT(custom.size(), custom_head.size() + custom_tail.size());
  ASSERT_EQ(custom.substr(custom.size() - custom_tail.size()), custom_tail) << custom;
  const std::string forum_path = custom.substr(path_at, custom.size() - path_at - custom_tail.size());
  // Both are the device's packages.
  EXPECT_NE(join_path.find("/" + id + "/"), std::string::npos) << join_path;
  EXPECT_NE(forum_path.find("/" + id + "/"), std::string::npos) << forum_path;

  // Both packages reach the services while the installer runs. (The exit gives a package still
  // being made only a short while, and a loaded machine makes one for longer than that.)
  const size_t packages = forum_path == join_path ? 1 : 2;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return services_.Requests("POST /upload/callback_log 200") >= packages; }))
      << Diagnostics();

  // The note outlives the installer: read after its exit, it is the forum click's.
  ASSERT_NO_FATAL_FAILURE(Quit(3));
  EXPECT_EQ(NotePath(Clipboard()), forum_path) << Diagnostics();

  // Both are with the services, none is left here.
  ExpectUploaded(join_path);
  if (forum_path != join_path) ExpectUploaded(forum_path);
  const fs::path temp = ProductTempDir();
  ASSERT_FALSE(temp.empty());
  for (const auto& e : fs::directory_iterator(temp))
    EXPECT_NE(e.path().filename().string().rfind("TavrinsDiagnosis", 0), 0u) << e.path();
  EXPECT_EQ(Log().find("upload diagnosis fail"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("diagnosis pack fail"), std::string::npos) << Log();

  EXPECT_FALSE(Events("dt_imp", {"install_feedback_tip_card", "installing_card"}).empty());
  EXPECT_FALSE(Events("dt_clck", {"install_feedback_tip_card", "joinkc_btn", "enable"}).empty());
  EXPECT_FALSE(Events("dt_clck", {"install_feedback_tip_card", "forum_btn", "enable"}).empty());
}

// Keys pressed in the boxes, as a person at the keyboard presses them while the install runs:
// Enter never joins the group, goes to the forum, uploads a package or overwrites the
// clipboard; in the quit box it keeps the install running. Esc closes either box.
TEST_F(FeedbackE2eTest, KeysInTheBoxes) {
  ASSERT_NO_FATAL_FAILURE(HoldAnInstall());
  // The test's own text on the clipboard; no key may replace it.
  // (xclip stays to serve it, so it runs with its output to a file: a pipe would never end.)
  testsupport::Child::Start({"/bin/sh", "-c", "printf 'the test owns this' | xclip -selection clipboard"},
                            {{"DISPLAY", x_.display()}}, stub_.path() / "xclip.out")
      .Wait();
  ASSERT_EQ(Clipboard(), "the test owns this");

  constexpr const char* kFeedbackBox = "tavrins_install_feedback_box";
  constexpr const char* kQuitBox = "tavrins_install_messagebox";
  struct KeyCase {
    const char* name;
    const char* box;
    const char* key;
    // The button the key pressed (its click report); nullptr: the key did nothing and the box
    // stays open (Esc then closes it).
    const char* pressed;
  };
  const KeyCase cases[] = {
      {"feedback box, Enter", kFeedbackBox, "Return", nullptr},
      {"feedback box, keypad Enter", kFeedbackBox, "KP_Enter", nullptr},
      {"feedback box, Esc", kFeedbackBox, "Escape", "close_btn"},
      {"quit box, Enter keeps installing", kQuitBox, "Return", "cancel_btn"},
      {"quit box, keypad Enter keeps installing", kQuitBox, "KP_Enter", "cancel_btn"},
      {"quit box, Esc", kQuitBox, "Escape", "close_btn"},
  };
  std::map<std::pair<std::string, std::string>, size_t> clicks;  // (box card, button) -> count
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool feedback = std::string(c.box) == kFeedbackBox;
    std::string box;
    if (feedback) {
      box = OpenFeedbackBox();
    } else {
      x_.ClickAt(x_.WindowGeometry(window_), ControlRect("tavrin_install_ui.xml", "close_btn"));
      box = FindWindow(kQuitBox);
    }
    ASSERT_FALSE(box.empty()) << Diagnostics();
    // Keys go to the window with the input focus (there is no window manager to give it).
    x_.Run({"timeout", "10", "xdotool", "windowfocus", "--sync", box});
    x_.Xdo({"key", c.key});
    // Keys are taken in order: once Esc closed the box, the key before it was handled.
    if (!c.pressed) x_.Xdo({"key", "Escape"});
    ASSERT_TRUE(testsupport::WaitUntil([&] { return x_.Windows(c.box).empty(); })) << Diagnostics();
    const std::string card = feedback ? "install_feedback_tip_card" : "quit_install_card";
    ++clicks[{card, c.pressed ? c.pressed : "close_btn"}];
    EXPECT_FALSE(installer_.Ended()) << Diagnostics();
    EXPECT_FALSE(x_.Windows("^tavrins_install$").empty());
  }
  ASSERT_NO_FATAL_FAILURE(Quit(102));  // stopped on request
  ++clicks[{"quit_install_card", "confirm_btn"}];

  // After the exit (which waits for uploads and hands the clipboard on): no page was opened,
  // nothing uploaded, the clipboard is the test's.
  EXPECT_TRUE(Opened().empty()) << testing::PrintToString(Opened());
  std::error_code ec;
  EXPECT_FALSE(fs::exists(services_.state() / "uploads") && !fs::is_empty(services_.state() / "uploads", ec));
  EXPECT_EQ(Clipboard(), "the test owns this");
  for (const char* button : {"joinkc_btn", "forum_btn"})
    EXPECT_TRUE(Events("dt_clck", {"install_feedback_tip_card", button}, 0).empty()) << button;
  for (const auto& [key, count] : clicks) {
    SCOPED_TRACE(key.first + " " + key.second);
    const auto events = Events("dt_clck", {key.first, key.second}, count);
    EXPECT_EQ(events.size(), count);
  }
}

}  // namespace

namespace {

// The exit waits for a diagnosis package still being made, but no longer than its bound: the
// package is held at its journal export (a stand-in journalctl that never ends by itself) and
// the window is closed; the end abandons the package instead of waiting for the journal.
TEST_F(FeedbackE2eTest, TheExitWaitsForAPackageBeingMadeOnlyUpToItsBound) {
  const fs::path journal = stub_.path() / "journal.pid";
  {
    std::ofstream s(stub_bin_ / "journalctl");
    s << "#!/bin/sh\necho $$ > '" << journal.string() << ".tmp'\nmv '" << journal.string() << ".tmp' '"
      << journal.string() << "'\nexec sleep 3600\n";
  }
  fs::permissions(stub_bin_ / "journalctl", fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(HoldAnInstall());

  // Join: the package is begun and held at the journal.
  const std::string box = OpenFeedbackBox();
  ASSERT_FALSE(box.empty()) << Diagnostics();
  x_.ClickAt(x_.WindowGeometry(box), ControlRect("tavrin_install_feedback_box.xml", "joinkc_btn"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(journal); })) << Diagnostics();
  const pid_t journal_pid = std::stoi(ReadFile(journal));
  ASSERT_EQ(WaitOpened(1).size(), 1u) << Diagnostics();

  x_.ClickAt(x_.WindowGeometry(window_), ControlRect("tavrin_install_ui.xml", "close_btn"));
  const std::string quit = FindWindow("tavrins_install_messagebox");
  ASSERT_FALSE(quit.empty()) << Diagnostics();
  x_.ClickAt(x_.WindowGeometry(quit), ControlRect("tavrin_install_messagebox.xml", "confirm_btn"));
  const auto quit_at = std::chrono::steady_clock::now();
  const bool ended = testsupport::WaitUntil([&] { return installer_.Ended(); });
  const auto took = std::chrono::steady_clock::now() - quit_at;
  if (!ended) ::kill(journal_pid, SIGKILL);
  ASSERT_TRUE(ended) << "the exit waits for the journal\n" << Diagnostics();
  EXPECT_EQ(installer_.Wait(), 102) << Diagnostics();  // stopped on request
  // It gave the package its while: the exit could not end sooner, the package never finishes.
  EXPECT_GE(took, std::chrono::seconds(2));
  // And then stopped it: well before the journal's own limit of a minute.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(testsupport::MissingLogLines(
                Log(), {{"Shutdown", "diagnosis package abandoned at exit"},
                        {"MakeAndUploadDiagnosis", "diagnosis package abandoned at exit: tavrins/diagnosis/"}}),
            "")
      << Log();
  // The journal export was ended with it, nothing was sent and nothing is left.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ::kill(journal_pid, 0) != 0; }));
  if (::kill(journal_pid, 0) == 0) ::kill(journal_pid, SIGKILL);
  EXPECT_EQ(services_.Requests("POST /upload/callback_log"), 0u) << services_.Log();
  const fs::path temp = ProductTempDir();
  ASSERT_FALSE(temp.empty());
  for (const auto& e : fs::directory_iterator(temp))
    EXPECT_NE(e.path().filename().string().rfind("TavrinsDiagnosis", 0), 0u) << e.path();
}

}  // namespace
