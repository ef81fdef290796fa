// The install window of the real installer on a real X server (Xvfb), clicked with xdotool,
// against the real local services: the whole install, a failing setup shown in place, and
// the close rules while components install.
#include <SDL.h>
#include <SDL_image.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "skin/archive.h"
#include "skin/form.h"
#include "support/temp_prefix.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Quote(const fs::path& p) { return fmt::format("'{}'", p.string()); }

bool HaveTool(const char* tool) { return Shell(fmt::format("command -v {} >/dev/null 2>&1", tool)) == 0; }

// Output of a program run with DISPLAY set (no shell).
std::string RunWithDisplay(const std::vector<std::string>& argv, const std::string& display) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

// Control positions as the skin lays them out.
std::shared_ptr<const skin::SkinArchive> Skin() {
  static auto zip = [] {
    auto z = skin::SkinArchive::FromFile(TAVRINS_SKIN_ZIP_PATH);
    return z ? std::make_shared<const skin::SkinArchive>(std::move(*z)) : nullptr;
  }();
  return zip;
}
skin::Rect ControlRect(const std::string& layout, const std::string& name,
                       const std::function<void(skin::Form&)>& prepare = {}) {
  auto form = skin::Form::Load(Skin(), layout);
  if (!form) return {};
  if (prepare) prepare(*form);
  form->DoLayout();
  auto* c = form->FindControl(name);
  return c ? c->pos() : skin::Rect{};
}

struct Geometry {
  int x = -1, y = -1, w = 0, h = 0;
};

class WindowE2eTest : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "scrot"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    // A display number of its own: Xvfb picks a free one and tells it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb_pid_ = fork();
    if (xvfb_pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string num;
    char ch;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(fds[0], &ch, 1) == 1 && ch != '\n') num += ch;
    close(fds[0]);
    ASSERT_FALSE(num.empty()) << "Xvfb did not start";
    display_ = ":" + num;
  }

  void TearDown() override {
    if (installer_pid_ > 0) {
      kill(installer_pid_, SIGKILL);
      waitpid(installer_pid_, nullptr, 0);
    }
    if (services_pid_ > 0) {
      kill(services_pid_, SIGTERM);
      waitpid(services_pid_, nullptr, 0);
    }
    if (xvfb_pid_ > 0) {
      kill(xvfb_pid_, SIGTERM);
      waitpid(xvfb_pid_, nullptr, 0);
    }
  }

  fs::path Bin(const std::string& name) const { return testsupport::BinDir() / name; }

  void StartServices(const std::string& variant = "", const std::vector<std::string>& extra = {}) {
    ASSERT_EQ(Shell(fmt::format("{} {} {} >/dev/null", Quote(Bin("demo-platform/make-catalog")), Quote(state_.path()),
                                variant)),
              0);
    std::vector<std::string> argv = {Bin("tavrins-services").string(), "--state", state_.path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string log = (state_.path() / "services.log").string();
      freopen(log.c_str(), "a", stdout);
      freopen(log.c_str(), "a", stderr);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    services_pid_ = pid;
    for (int i = 0; i < 200 && !fs::exists(state_.path() / "env"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(state_.path() / "env")) << ReadFile(state_.path() / "services.log");
    std::istringstream env(ReadFile(state_.path() / "env"));
    for (std::string line; std::getline(env, line);) {
      auto eq = line.find('=');
      if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
      std::string name = line.substr(7, eq - 7);
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }

  // The installer stamped for a person's run (install_mode 0), started on our display.
  void StartInstaller(const std::string& display) {
    json config = {{"channel_id", 2001}, {"install_mode", 0}, {"pullup_type", 1}};
    fs::path json_file = state_.path() / "config.json";
    std::ofstream(json_file) << config.dump();
    fs::path installer = state_.path() / "TavrinsInstaller-window";
    ASSERT_EQ(Shell(fmt::format("{} --config {} --in {} --out {} >/dev/null", Quote(Bin("tavrins-stamp")),
                                Quote(json_file), Quote(Bin("TavrinsInstaller")), Quote(installer))),
              0);
    std::string path = Bin("").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    installer_pid_ = fork();
    if (installer_pid_ == 0) {
      std::string out = (state_.path() / "installer.out").string();
      freopen(out.c_str(), "a", stdout);
      freopen(out.c_str(), "a", stderr);
      if (display.empty()) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("SDL_VIDEODRIVER", "x11", 1);
      } else {
        setenv("DISPLAY", display.c_str(), 1);
      }
      execl(installer.c_str(), installer.c_str(), "--engine-type", "1", "--disable-self-update", "1", nullptr);
      _exit(127);
    }
  }

  int WaitInstaller() {
    int status = 0;
    waitpid(installer_pid_, &status, 0);
    installer_pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunWithDisplay(argv, display_);
  }

  // The first visible window of `window_class`, waiting for it to appear.
  std::string FindWindow(const std::string& window_class) {
    for (int i = 0; i < 300; ++i) {
      std::istringstream ids(Xdo({"search", "--onlyvisible", "--class", window_class}));
      std::string id;
      ids >> id;
      if (!id.empty()) return id;
      if (installer_pid_ > 0 && waitpid(installer_pid_, nullptr, WNOHANG) == installer_pid_) {
        installer_pid_ = -1;
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

  Geometry WindowGeometry(const std::string& id) {
    Geometry g;
    std::istringstream lines(Xdo({"getwindowgeometry", "--shell", id}));
    for (std::string l; std::getline(lines, l);) {
      if (l.rfind("X=", 0) == 0) g.x = std::stoi(l.substr(2));
      if (l.rfind("Y=", 0) == 0) g.y = std::stoi(l.substr(2));
      if (l.rfind("WIDTH=", 0) == 0) g.w = std::stoi(l.substr(6));
      if (l.rfind("HEIGHT=", 0) == 0) g.h = std::stoi(l.substr(7));
    }
    return g;
  }

  void ClickAt(const Geometry& g, const skin::Rect& r) {
    const int cx = g.x + (r.left + r.right) / 2, cy = g.y + (r.top + r.bottom) / 2;
    Xdo({"mousemove", "--sync", std::to_string(cx), std::to_string(cy)});
    Xdo({"click", "1"});
  }

  std::string Log() const {
    for (const auto& e : fs::recursive_directory_iterator(prefix_.path())) {
      if (e.path().filename() == "tavrins_install.log") return ReadFile(e.path());
    }
    return {};
  }

  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 1200; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      if (installer_pid_ > 0 && waitpid(installer_pid_, nullptr, WNOHANG) == installer_pid_) {
        installer_pid_ = -1;
        return Log().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Events of `code` the report server decoded whose dump holds every text of `parts`.
  std::vector<json> Events(const std::string& code, const std::vector<std::string>& parts = {},
                           size_t at_least = 1) const {
    std::vector<json> found;
    for (int i = 0; i < 100; ++i) {
      found.clear();
      std::istringstream lines(ReadFile(state_.path() / "events.jsonl"));
      for (std::string line; std::getline(lines, line);) {
        json e = json::parse(line, nullptr, false);
        if (e.is_discarded()) continue;
        std::string dump = e.dump();
        bool all = dump.find("\"" + code + "\"") != std::string::npos;
        for (const auto& p : parts) all = all && dump.find("\"" + p + "\"") != std::string::npos;
        if (all) found.push_back(e);
      }
      if (found.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return found;
  }

  // A screenshot of the display as ARGB (null when none could be taken).
  SDL_Surface* Screenshot(const std::string& name) {
    fs::path shot = state_.path() / (name + ".png");
    RunWithDisplay({"scrot", "-o", shot.string()}, display_);
    SDL_Surface* raw = IMG_Load(shot.c_str());
    if (!raw) return nullptr;
    SDL_Surface* s = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(raw);
    return s;
  }

  std::string Diagnostics() const {
    return "installer log:\n" + Log() + "\ninstaller output:\n" + ReadFile(state_.path() / "installer.out") +
           "\nservices:\n" + ReadFile(state_.path() / "services.log");
  }

  // Accepts the agreement and starts the install in the window.
  void ClickThrough(const std::string& id) {
    Geometry g = WindowGeometry(id);
    ASSERT_EQ(g.w, 664);
    ASSERT_EQ(g.h, 480);
    ClickAt(g, ControlRect("tavrin_install_ui.xml", "authorize_option"));
    ASSERT_TRUE(WaitForLog("click authorize_option")) << Diagnostics();
    ClickAt(g, ControlRect("tavrin_install_ui.xml", "install_btn", [](skin::Form& f) {
      f.FindControl("install_btn")->SetEnabled(true);
    }));
  }

  testsupport::TempDir state_;
  std::string display_;
  pid_t xvfb_pid_ = -1, services_pid_ = -1, installer_pid_ = -1;
};

TEST_F(WindowE2eTest, ClickingThroughInstallsAndStartsTheStore) {
  StartServices();
  StartInstaller(display_);
  std::string id = FindWindow("tavrins_install");
  ASSERT_FALSE(id.empty()) << Diagnostics();
  ClickThrough(id);
  ASSERT_EQ(WaitInstaller(), 0) << Diagnostics();

  fs::path install = prefix_.path() / "drive_c/Program Files/Orvenic/Tavrins";
  EXPECT_TRUE(fs::exists(install / "5.1.0.7" / "TavrinsStore.exe"));
  std::string store;
  for (int i = 0; i < 50 && store.empty(); ++i) {
    store = ReadFile(install / "5.1.0.7" / "store-received.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(store.find("tavrins://client/windowActive?kwz_downloader_channel_id=2001"), std::string::npos) << store;

  EXPECT_FALSE(Events("dt_imp", {"install_start_card", "popup_install", "install_btn"}).empty());
  EXPECT_FALSE(Events("dt_clck", {"install_start_card", "authorize_option", "enable"}).empty());
  EXPECT_FALSE(Events("dt_clck", {"install_start_card", "install_btn"}).empty());
  EXPECT_FALSE(Events("dt_imp", {"installing_card", "feedback_icon"}).empty());
  EXPECT_FALSE(Events("dt_imp_end", {"installing_card", "feedback_icon"}).empty());
  EXPECT_FALSE(Events("dt_imp", {"install_complete_card", "complete_btn"}).empty());
  EXPECT_FALSE(Events("dt_clck", {"install_complete_card", "complete_btn"}).empty());
  const std::string log = Log();
  EXPECT_NE(log.find("card install_start_card -> installing_card"), std::string::npos) << log;
  EXPECT_NE(log.find("card installing_card -> install_complete_card"), std::string::npos) << log;
}

TEST_F(WindowE2eTest, FailingSetupIsShownInRedAndTheQuitBoxEndsTheRun) {
  StartServices("setup-fails");
  StartInstaller(display_);
  std::string id = FindWindow("tavrins_install");
  ASSERT_FALSE(id.empty()) << Diagnostics();
  ClickThrough(id);
  ASSERT_TRUE(WaitForLog("installing_precent_label: 安装失败，请重试")) << Diagnostics();

  Geometry g = WindowGeometry(id);
  skin::Rect label = ControlRect("tavrin_install_ui.xml", "installing_precent_label", [](skin::Form& f) {
    f.FindControl("install_start_card")->SetVisible(false);
    f.FindControl("main_display_card")->SetVisible(false);
    f.FindControl("installing_display_card")->SetVisible(true);
    f.FindControl("installing_card")->SetVisible(true);
  });
  ASSERT_GT(label.Width(), 0);
  bool red = false;
  for (int attempt = 0; attempt < 30 && !red; ++attempt) {
    if (SDL_Surface* s = Screenshot("failed")) {
      for (int y = g.y + label.top; y < g.y + label.bottom && !red; ++y)
        for (int x = g.x + label.left; x < g.x + label.left + 200 && !red; ++x) {
          uint32_t px = static_cast<const uint32_t*>(s->pixels)[y * (s->pitch / 4) + x];
          int r = (px >> 16) & 255, gr = (px >> 8) & 255, b = px & 255;
          red = r > 240 && gr < 20 && std::abs(b - 0x55) < 16;
        }
      SDL_FreeSurface(s);
    }
    if (!red) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(red) << "no pixel of 0xFFFF0055 in the progress text";

  // The close button works again: it asks first.
  ClickAt(g, ControlRect("tavrin_install_ui.xml", "close_btn"));
  std::string box = FindWindow("tavrins_install_messagebox");
  ASSERT_FALSE(box.empty()) << Diagnostics();
  Geometry bg = WindowGeometry(box);
  ClickAt(bg, ControlRect("tavrin_install_messagebox.xml", "confirm_btn"));
  EXPECT_EQ(WaitInstaller(), 3) << Diagnostics();
  EXPECT_FALSE(Events("dt_error", {"installing_card"}).empty());
  EXPECT_FALSE(Events("dt_clck", {"installing_card", "close_btn"}).empty());
}

TEST_F(WindowE2eTest, CloseIsLockedWhileComponentsInstallAndAsksOtherwise) {
  // Slow enough that the click lands while the store client (460 kB) downloads.
  StartServices("", {"--throttle", "50000"});
  StartInstaller(display_);
  std::string id = FindWindow("tavrins_install");
  ASSERT_FALSE(id.empty()) << Diagnostics();
  ClickThrough(id);
  ASSERT_TRUE(WaitForLog("start download Tavrins")) << Diagnostics();
  // While downloading the close asks; "cancel" keeps the install going.
  Geometry g = WindowGeometry(id);
  ClickAt(g, ControlRect("tavrin_install_ui.xml", "close_btn"));
  std::string box = FindWindow("tavrins_install_messagebox");
  ASSERT_FALSE(box.empty()) << Diagnostics();
  ClickAt(WindowGeometry(box), ControlRect("tavrin_install_messagebox.xml", "cancel_btn"));
  EXPECT_EQ(WaitInstaller(), 0) << Diagnostics();
  const std::string log = Log();
  // The install stage hid the close button and showed it again when the components were in.
  size_t locked = log.find("close locked");
  size_t unlocked = log.find("close unlocked", locked == std::string::npos ? 0 : locked);
  ASSERT_NE(locked, std::string::npos) << log;
  EXPECT_NE(unlocked, std::string::npos) << log;
  EXPECT_EQ(log.find("close refused"), std::string::npos) << log;
  EXPECT_EQ(Events("dt_clck", {"installing_card", "close_btn"}).size(), 1u);
  EXPECT_FALSE(Events("dt_imp", {"quit_install_card", "cancel_btn"}).empty());
}

TEST_F(WindowE2eTest, WithoutADisplayTheRunFailsWithCode106) {
  StartServices();
  StartInstaller("");
  EXPECT_EQ(WaitInstaller(), 106) << Diagnostics();
  EXPECT_NE(Log().find("install window cannot open"), std::string::npos) << Log();
  EXPECT_NE(ReadFile(state_.path() / "installer.out").find("--mode 2"), std::string::npos);
}

}  // namespace
