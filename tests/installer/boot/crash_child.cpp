// A program that starts the installer's log and crash handler, then dies the way its first
// argument names. It prints the address of the crashing function first ("fn=<hex>"), so the
// test can check the address the handler logs.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "installer/boot/crash_handler.h"
#include "logger/logger.h"

namespace {

volatile int g_zero = 0;
// Not null itself, so a sanitizer's null check does not end the program before the fault.
volatile uintptr_t g_unmapped = 16;

__attribute__((noinline)) void WriteToUnmapped() { *reinterpret_cast<volatile int*>(g_unmapped) = 1; }
__attribute__((noinline)) void DivideByZero() {
#if defined(__x86_64__)
  // The processor's own division: a sanitizer's check would report before it faults.
  int zero = g_zero;
  asm volatile("movl $1, %%eax\n\tcltd\n\tidivl %0" : : "r"(zero) : "eax", "edx");
#else
  g_zero = 1 / g_zero;
#endif
}
__attribute__((noinline)) void Trap() { __builtin_trap(); }
__attribute__((noinline)) void Abort() { abort(); }
// A page of a file that has no bytes behind it: reading it is a bus error.
__attribute__((noinline)) void ReadPastFile() {
  char name[] = "/tmp/tavrins-crash-XXXXXX";
  int fd = mkstemp(name);
  unlink(name);
  auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  if (page == MAP_FAILED) _exit(3);
  g_zero = page[0];
}

struct Case {
  const char* name;
  void (*crash)();
};
constexpr Case kCases[] = {{"segv", WriteToUnmapped}, {"fpe", DivideByZero}, {"ill", Trap},
                           {"abort", Abort},           {"bus", ReadPastFile}};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string name = argv[1];
  bool on_thread = argc > 2 && std::strcmp(argv[2], "thread") == 0;
  // No core file from the crash on purpose.
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  logger::Logger::Instance().Start("crash_child");
  installer::crash_handler::Install();
  for (const auto& c : kCases) {
    if (name != c.name) continue;
    std::printf("log=%s\nfn=%llx\npid=%d\n", logger::Logger::Instance().path().c_str(),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(c.crash)), static_cast<int>(getpid()));
    std::fflush(stdout);
    if (on_thread) {
      std::thread(c.crash).join();
    } else {
      c.crash();
    }
    return 4;  // not reached when the crash happened
  }
  return 2;
}
