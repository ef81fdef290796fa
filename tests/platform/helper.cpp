// Child program for the platform tests.
//   argv ARGS...            prints each argument as <length>:<bytes>\n
//   exit N                  exits with status N
//   pwd                     prints the working directory
//   mutex NAME              takes the named mutex, prints "locked", then sleeps
//   trylock-as UID NAME     as user UID, takes the named mutex and lets it go (102: refused)
//   regwrite KEY PREFIX N   adds values PREFIX0..PREFIX(N-1) to HKLM\KEY
//   outlive spawn|pipes PIDFILE
//                           with a copy of its stderr open without O_CLOEXEC, starts a program
//                           (by Spawn or RunWithPipes) that leaves a sleeper behind, whose pid
//                           goes to PIDFILE; prints "started" and exits
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/registry.h"

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string cmd = argv[1];
  if (cmd == "argv") {
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      std::printf("%zu:%s\n", a.size(), a.c_str());
    }
    return 0;
  }
  if (cmd == "exit" && argc == 3) return std::atoi(argv[2]);
  if (cmd == "pwd") {
    char buf[4096];
    if (getcwd(buf, sizeof(buf)) == nullptr) return 101;
    std::printf("%s\n", buf);
    return 0;
  }
  if (cmd == "mutex" && argc == 3) {
    auto m = platform::NamedMutex::TryAcquire(argv[2]);
    if (!m) return 102;
    std::printf("locked\n");
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i) sleep(1);
    return 0;
  }
  if (cmd == "trylock-as" && argc == 4) {
    const auto id = static_cast<uid_t>(std::atoi(argv[2]));
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) return 104;
    return platform::NamedMutex::TryAcquire(argv[3]) ? 0 : 102;
  }
  if (cmd == "regwrite" && argc == 5) {
    const int n = std::atoi(argv[4]);
    int failed = 0;
    for (int i = 0; i < n; ++i) {
      const std::string name = std::string(argv[3]) + std::to_string(i);
      if (!platform::reg::SetDword(platform::reg::Hive::kLocalMachine, argv[2], name, static_cast<uint32_t>(i))) {
        ++failed;
      }
    }
    return failed == 0 ? 0 : 103;
  }
  if (cmd == "outlive" && argc == 4) {
    if (dup(2) < 0) return 105;  // the kind of descriptor a library leaves inheritable
    const std::string mode = argv[2];
    const std::vector<std::string> leave_sleeper = {"/bin/sh", "-c", "sleep 120 & echo $! > \"$0\"", argv[3]};
    if (mode == "spawn") {
      platform::LaunchOptions o;
      o.wait = true;
      if (!platform::Spawn(leave_sleeper, o).ok) return 106;
    } else {
      const std::string text = "clipboard text";
      if (platform::RunWithPipes(leave_sleeper, {.input = &text}) != 0) return 106;
    }
    std::printf("started\n");
    return 0;
  }
  return 100;
}
