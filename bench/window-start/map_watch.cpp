// map_watch CLASS TIMEOUT_MS FRAME.ppm -- PROGRAM [ARGS...]
// Starts PROGRAM and watches the X server for the first top-level window of WM_CLASS CLASS
// to be mapped. Prints one line "map_ms=… drawn_ms=… first_frame=drawn|blank":
//   map_ms     exec -> MapNotify of that window,
//   drawn_ms   exec -> the first capture of the window that shows a drawn picture (the map
//              itself when the capture taken at the map shows it),
//   first_frame whether the capture taken at the map already showed it.
// The capture taken at the map is written to FRAME.ppm. The program is then ended (SIGTERM,
// SIGKILL after 5 s). Exit status 0 when the window was mapped and drawn within TIMEOUT_MS.
// When it was not and MAP_WATCH_STACKS names a file, the program's threads (name, kernel wait
// channel and stack, and gdb's backtraces when gdb is there) are written to it first.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

bool HasClass(Display* d, Window w, const char* cls) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  const bool match = (hint.res_name && std::strcmp(hint.res_name, cls) == 0) ||
                     (hint.res_class && std::strcmp(hint.res_class, cls) == 0);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

// A drawn skin has many colours and is not mostly black (what an unpainted window shows on a
// bare X server) nor one flat colour.
struct Frame {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
};

bool Capture(Display* d, Window win, Frame& f) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, win, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, win, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  f.w = a.width;
  f.h = a.height;
  f.px.resize(size_t(f.w) * f.h);
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) f.px[size_t(y) * f.w + x] = uint32_t(XGetPixel(img, x, y)) & 0xffffff;
  XDestroyImage(img);
  return true;
}

bool Drawn(const Frame& f) {
  if (f.px.empty()) return false;
  size_t black = 0;
  std::set<uint32_t> colours;
  for (uint32_t p : f.px) {
    if (p == 0) ++black;
    if (colours.size() < 64) colours.insert(p);
  }
  return colours.size() >= 16 && black * 2 < f.px.size();
}

void WritePpm(const Frame& f, const char* path) {
  FILE* out = std::fopen(path, "wb");
  if (!out) return;
  std::fprintf(out, "P6\n%d %d\n255\n", f.w, f.h);
  for (uint32_t p : f.px) {
    const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                  static_cast<unsigned char>(p)};
    std::fwrite(rgb, 1, 3, out);
  }
  std::fclose(out);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What every thread of `pid` waits in, for a run that did not show its window in time.
void DumpStacks(pid_t pid, const char* path) {
  {
    std::ofstream out(path);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const std::string dir = task.path().string();
      out << "thread " << task.path().filename().string() << " " << ReadAll(dir + "/comm")
          << "  wchan: " << ReadAll(dir + "/wchan") << "\n"
          << ReadAll(dir + "/stack") << "\n";
    }
  }
  const std::string gdb = "command -v gdb >/dev/null && timeout 60 gdb -p " + std::to_string(pid) +
                          " -batch -ex 'thread apply all bt' >>'" + path + "' 2>&1";
  if (std::system(gdb.c_str()) != 0) std::fprintf(stderr, "map_watch: no gdb backtraces\n");
}

int EndChild(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: map_watch CLASS TIMEOUT_MS FRAME.ppm -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const char* cls = argv[1];
  const double timeout_ms = std::atof(argv[2]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "map_watch: no display\n");
    return 2;
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);

  const double start = NowMs();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ConnectionNumber(d));
    execvp(argv[5], argv + 5);
    _exit(127);
  }
  if (pid < 0) return 2;

  Window win = 0;
  double map_ms = -1, drawn_ms = -1;
  bool first_drawn = false;
  Frame first;
  while (NowMs() - start < timeout_ms && drawn_ms < 0) {
    if (win == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      if (XPending(d) == 0) poll(&p, 1, 20);
      while (XPending(d) > 0 && win == 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify && HasClass(d, ev.xmap.window, cls)) {
          win = ev.xmap.window;
          map_ms = NowMs() - start;
          if (Capture(d, win, first)) {
            first_drawn = Drawn(first);
            // The picture taken at the map shows the skin: it was there from the map on (the
            // time the capture itself took is not the program's).
            if (first_drawn) drawn_ms = map_ms;
          }
        }
      }
      if (win == 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
        std::fprintf(stderr, "map_watch: the program ended before its window was mapped\n");
        return 1;
      }
    } else {
      Frame f;
      if (Capture(d, win, f) && Drawn(f))
        drawn_ms = NowMs() - start;
      else
        usleep(2000);
    }
  }
  if (!first.px.empty()) WritePpm(first, argv[3]);
  if ((map_ms < 0 || drawn_ms < 0) && std::getenv("MAP_WATCH_STACKS")) DumpStacks(pid, std::getenv("MAP_WATCH_STACKS"));
  EndChild(pid);
  std::printf("map_ms=%.1f drawn_ms=%.1f first_frame=%s\n", map_ms, drawn_ms, first_drawn ? "drawn" : "blank");
  return (map_ms >= 0 && drawn_ms >= 0) ? 0 : 1;
}
