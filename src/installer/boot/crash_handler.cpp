#include "installer/boot/crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/thread_id.h"
#include "logger/logger.h"

namespace installer::crash_handler {
namespace {

// Prepared before any crash: the handler may not allocate.
char g_log_path[4096];

unsigned long long FaultAddress(void* context) {
#if defined(__x86_64__)
  auto* uc = static_cast<ucontext_t*>(context);
  return static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
  return 0;
#endif
}

// The writer thread will not run again once we die, so the line goes straight to the
// file with plain system calls.
void Handler(int sig, siginfo_t* /*info*/, void* context) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  char line[512];
  int n = snprintf(line, sizeof(line),
                   "[%02d-%02d %02d:%02d:%02d.%03ld] [%ld.%d][ExceptionHandler]: Crash!!!, exception code: %lu, "
                   "exception address: 0x%llx\n",
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000,
                   static_cast<long>(base::CurrentThreadId()), static_cast<int>(getpid()), ExceptionCodeOf(sig),
                   FaultAddress(context));
  if (g_log_path[0] != '\0' && n > 0) {
    int fd = open(g_log_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t ignored = write(fd, line, static_cast<size_t>(n < static_cast<int>(sizeof(line)) ? n : sizeof(line) - 1));
      (void)ignored;
      close(fd);
    }
  }
  // Continue the search: the default action ends the process as it would have.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

unsigned long ExceptionCodeOf(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return 0xC0000005UL;  // access violation
    case SIGBUS: return 0x80000002UL;   // data type misalignment
    case SIGFPE: return 0xC0000094UL;   // integer divide by zero
    case SIGILL: return 0xC000001DUL;   // illegal instruction
    case SIGABRT: return 0x40000015UL;  // fatal application exit
    default: return 0xE0000000UL | static_cast<unsigned long>(signal_number);
  }
}

void Install() {
  std::string path = logger::Logger::Instance().path().string();
  snprintf(g_log_path, sizeof(g_log_path), "%s", path.c_str());
  struct sigaction sa {};
  sa.sa_sigaction = Handler;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace installer::crash_handler
