// tavrins-skin-view as a program: off-screen shots with changes and clicks, and a real
// window of the main skin under Xvfb, found by class, screenshotted and clicked with xdotool.
#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "skin_fixture.h"
#include "support/temp_prefix.h"

namespace {

// A child process with its stdout readable line by line.
class Child {
 public:
  // Runs argv[0], looked up through PATH, with its stdout on a pipe; stderr stays that of the
  // test. The env entries are NAME=value strings set in the child only, on top of the environment
  // it inherits.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      // putenv keeps the pointer rather than a copy, so the strings have to live until the exec
      // below.
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when exec fails. _exit skips the exit handlers and unflushed output copied
      // from the test process, and 127 is the shell's status for a command not found.
      _exit(127);
    }
    // The parent has to drop its write end, or read would not report end of output once the child
    // is gone and ReadLine would sit out its timeout.
    close(out[1]);
    fd_ = out[0];
  }
  // Stops a child that has not been waited for and reaps it, so no zombie stays behind. After a
  // successful Wait pid_ is -1, which keeps the signal from a process number the system may have
  // reused.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // The next line, or empty after `wait_ms` without one (or at end of output).
  std::string ReadLine(int wait_ms = 20000) {
    while (true) {
      // One read can bring several lines. The surplus stays in buf_, so two events arriving
      // together are handed out by two calls, the second without polling.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      // The limit applies to each poll, so it starts afresh when bytes arrive without a newline.
      if (poll(&p, 1, wait_ms) <= 0) return {};
      char tmp[512];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return {};
      buf_.append(tmp, size_t(n));
    }
  }
  // Waits for the exit status.
  int Wait() {
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) pid_ = -1;
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// Reads the output before waiting, since a child blocked on a full pipe would not exit. An empty
// line stops the reading just as end of output does.
std::string RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* status = nullptr) {
  Child c(argv, env);
  std::string all, line;
  while (!(line = c.ReadLine()).empty()) all += line + "\n";
  int st = c.Wait();
  if (status) *status = st;
  return all;
}

std::string SkinView() { return (testsupport::BinDir() / "tavrins-skin-view").string(); }

bool HaveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(SkinView, RendersEachSkinWithChangesAndClicks) {
  testsupport::TempDir dir;
  for (const char* layout : {"tavrin_install_ui.xml", "tavrin_install_sdk_ui.xml", "tavrin_install_messagebox.xml",
                             "tavrin_install_feedback_box.xml"}) {
    SCOPED_TRACE(layout);
    const auto out = dir.path() / (std::string(layout) + ".png");
    int st = -1;
    RunProgram({SkinView(), layout, "--out", out.string()}, {}, &st);
    EXPECT_EQ(st, 0);
    SDL_Surface* s = IMG_Load(out.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_GT(s->w, 400);
    SDL_FreeSurface(s);
  }
  // Enable the button, tick the agreement: the clicks are reported, the shot shows the state.
  const auto out = dir.path() / "changed.png";
  int st = -1;
  // The button starts disabled and clicking a disabled control fails the run, so --set has to
  // enable it for the second click.
  std::string printed = RunProgram({SkinView(), "tavrin_install_ui.xml", "--out", out.string(), "--set",
                             "install_btn.enabled=true", "--click", "authorize_option", "--click", "install_btn"},
                            {}, &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(printed.find("click authorize_option"), std::string::npos) << printed;
  EXPECT_NE(printed.find("selectchanged authorize_option"), std::string::npos);
  EXPECT_NE(printed.find("click install_btn"), std::string::npos);
  SDL_Surface* raw = IMG_Load(out.c_str());
  ASSERT_NE(raw, nullptr);
  // Pixel reads 32-bit ARGB values, while IMG_Load picks a format to suit the file.
  SDL_Surface* s = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(raw);
  // The same layout loaded in this process supplies the control positions to probe in the shot.
  auto f = skintest::LoadSkin("tavrin_install_ui.xml");
  const skin::Rect btn = f->FindControl("install_btn")->pos(), opt = f->FindControl("authorize_option")->pos();
  // The pointer still rests on the clicked button: its hover picture shows.
  EXPECT_TRUE(skintest::Near(skintest::Pixel(s, btn.left + 30, btn.top + 4), 0xFF55ABFF));
  EXPECT_TRUE(skintest::Near(skintest::Pixel(s, opt.left + 2, opt.top + 8), 0xFF0080FF, 30));
  SDL_FreeSurface(s);
}

TEST(SkinView, RefusesBadRequests) {
  testsupport::TempDir dir;
  const std::string out = (dir.path() / "x.png").string();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 stands for an incomplete command line, here --out or its value left out; status 1 for
  // a complete request that could not be carried out.
  const Case cases[] = {
      {{"tavrin_install_ui.xml"}, 2},
      {{"tavrin_install_ui.xml", "--out"}, 2},
      {{"missing.xml", "--out", out}, 1},
      {{"tavrin_install_ui.xml", "--out", out, "--click", "install_btn"}, 1},  // disabled
      {{"tavrin_install_ui.xml", "--out", out, "--set", "ghost.text=x"}, 1},
      {{"tavrin_install_ui.xml", "--out", out, "--skin", "/nonexistent.zip"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{SkinView()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    int st = -1;
    RunProgram(argv, {}, &st);
    EXPECT_EQ(st, c.status) << c.args.front() << " " << c.args.size();
  }
}

class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs, with xvfb_pid_ at -1 and so
    // nothing to stop.
    for (const char* tool : {"Xvfb", "xdotool", "scrot"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb_pid_ = fork();
    if (xvfb_pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      // With -displayfd the server picks a free display number itself and writes it, with a
      // newline, to the inherited pipe once it accepts connections. Parallel runs thus need no
      // agreed number.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    // With this copy closed, a server that dies early ends the read loop below at once instead of
    // after 20 seconds.
    close(fds[1]);
    std::string num;
    char ch;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(fds[0], &ch, 1) == 1 && ch != '\n') num += ch;
    close(fds[0]);
    ASSERT_FALSE(num.empty()) << "Xvfb did not start";
    display_ = "DISPLAY=:" + num;
  }
  void TearDown() override {
    if (xvfb_pid_ > 0) {
      kill(xvfb_pid_, SIGTERM);
      waitpid(xvfb_pid_, nullptr, 0);
    }
  }
  std::string Xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {display_});
  }
  pid_t xvfb_pid_ = -1;
  std::string display_;
};

TEST_F(XvfbTest, MainSkinWindowIsFoundByClassShotAndClicked) {
  Child view({SkinView(), "tavrin_install_ui.xml", "--window", "--set", "install_btn.enabled=true"}, {display_});
  ASSERT_EQ(view.ReadLine(), "ready");

  std::string id;
  // The window may be mapped a little after the program reports ready, so the search is repeated
  // up to 100 times, 100 ms apart. Only the first id printed is kept.
  for (int i = 0; i < 100 && id.empty(); ++i) {
    std::istringstream ids(Xdo({"search", "--onlyvisible", "--class", "tavrins_install"}));
    ids >> id;
    if (id.empty()) usleep(100000);
  }
  ASSERT_FALSE(id.empty()) << "no window of class tavrins_install";
  std::string geo = Xdo({"getwindowgeometry", "--shell", id});
  int x = -1, y = -1, w = 0, h = 0;
  std::istringstream lines(geo);
  for (std::string l; std::getline(lines, l);) {
    // rfind with position 0 matches only at the start of the line, and substr drops the key:
    // "WIDTH=664" gives 664.
    if (l.rfind("X=", 0) == 0) x = std::stoi(l.substr(2));
    if (l.rfind("Y=", 0) == 0) y = std::stoi(l.substr(2));
    if (l.rfind("WIDTH=", 0) == 0) w = std::stoi(l.substr(6));
    if (l.rfind("HEIGHT=", 0) == 0) h = std::stoi(l.substr(7));
  }
  EXPECT_EQ(w, 664);
  EXPECT_EQ(h, 480);
  // Centred on the screen (the work area of a bare X server).
  EXPECT_NEAR(x, (1024 - 664) / 2, 2);
  // On the 1024 x 768 screen the expected origin is (180, 144), give or take 2 pixels.
  EXPECT_NEAR(y, (768 - 480) / 2, 2);

  auto f = skintest::LoadSkin("tavrin_install_ui.xml");
  const skin::Rect btn = f->FindControl("install_btn")->pos();
  testsupport::TempDir dir;
  const auto shot = dir.path() / "screen.png";
  bool blue = false;
  for (int i = 0; i < 50 && !blue; ++i) {
    // Removing the last shot means a failed scrot leaves nothing to load, rather than an old
    // picture to judge again.
    std::filesystem::remove(shot);
    RunProgram({"scrot", "-o", shot.string()}, {display_});
    if (SDL_Surface* raw = IMG_Load(shot.c_str())) {
      SDL_Surface* s = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_ARGB8888, 0);
      // The enabled button's normal picture (a blue gradient), not the grey disabled one.
      blue = skintest::Near(skintest::Pixel(s, x + btn.left + 30, y + btn.top + 4), 0xFF2E96FF);
      SDL_FreeSurface(s);
      SDL_FreeSurface(raw);
    }
    if (!blue) usleep(100000);
  }
  EXPECT_TRUE(blue) << "the enabled install button is not on the screen";

  // Layout positions are relative to the window, so its origin is added to the control's centre.
  // --sync holds the click back until the pointer has moved.
  auto click = [&](const char* name) {
    const skin::Rect r = f->FindControl(name)->pos();
    Xdo({"mousemove", "--sync", std::to_string(x + (r.left + r.right) / 2), std::to_string(y + (r.top + r.bottom) / 2),
         "click", "1"});
  };
  click("authorize_option");
  // Lines are consumed strictly in order, so a missing, extra or swapped event fails here or at a
  // later read.
  EXPECT_EQ(view.ReadLine(), "click authorize_option 0");
  EXPECT_EQ(view.ReadLine(), "selectchanged authorize_option 0");
  click("close_btn");
  EXPECT_EQ(view.ReadLine(), "click close_btn 0");
  EXPECT_EQ(view.ReadLine(), "closed 1");
  // Wait blocks until the program exits, so it comes after the close button has ended the window.
  EXPECT_EQ(view.Wait(), 0);
}

}  // namespace
