#include "installer/boot/crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/thread_id.h"
#include "logger/logger.h"

namespace installer::crash_handler {
namespace {

// Prepared before any crash: the handler may not allocate, take locks or read the time
// zone (localtime_r and snprintf are not async-signal-safe).
char g_log_path[4096];
long g_utc_offset_seconds = 0;

unsigned long long FaultAddress(void* context) {
#if defined(__x86_64__)
  auto* uc = static_cast<ucontext_t*>(context);
  return static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
  return 0;
#endif
}

// Appends text to a fixed buffer; nothing here allocates or locks.
struct LineBuffer {
  char data[512];
  size_t size = 0;
  void Text(const char* s) {
    while (*s != '\0' && size < sizeof(data)) data[size++] = *s++;
  }
  // Decimal, zero-padded to `width` digits.
  void Decimal(unsigned long long v, int width = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0 && size < sizeof(data)) data[size++] = digits[--n];
  }
  void Hex(unsigned long long v) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0 && size < sizeof(data)) data[size++] = digits[--n];
  }
};

// Month and day of a day count since 1970-01-01 (proleptic Gregorian calendar).
void MonthDay(long long days, unsigned& month, unsigned& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
}

// The writer thread will not run again once we die, so the line goes straight to the
// file with plain system calls.
void Handler(int sig, siginfo_t* /*info*/, void* context) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  const long long local = static_cast<long long>(ts.tv_sec) + g_utc_offset_seconds;
  const long long days = (local >= 0 ? local : local - 86399) / 86400;
  const long long secs = local - days * 86400;
  unsigned month = 0, day = 0;
  MonthDay(days, month, day);
  LineBuffer line;
  line.Text("[");
  line.Decimal(month, 2);
  line.Text("-");
  line.Decimal(day, 2);
  line.Text(" ");
  line.Decimal(static_cast<unsigned long long>(secs / 3600), 2);
  line.Text(":");
  line.Decimal(static_cast<unsigned long long>(secs / 60 % 60), 2);
  line.Text(":");
  line.Decimal(static_cast<unsigned long long>(secs % 60), 2);
  line.Text(".");
  line.Decimal(static_cast<unsigned long long>(ts.tv_nsec / 1000000), 3);
  line.Text("] [");
  line.Decimal(base::CurrentThreadId());
  line.Text(".");
  line.Decimal(static_cast<unsigned long long>(getpid()));
  line.Text("][ExceptionHandler]: Crash!!!, exception code: ");
  line.Decimal(ExceptionCodeOf(sig));
  line.Text(", exception address: 0x");
  line.Hex(FaultAddress(context));
  line.Text("\n");
  if (g_log_path[0] != '\0') {
    int fd = open(g_log_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t ignored = write(fd, line.data, line.size);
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
  const size_t n = std::min(path.size(), sizeof(g_log_path) - 1);
  std::memcpy(g_log_path, path.data(), n);
  g_log_path[n] = '\0';
  // The time zone's offset now: the handler cannot read the zone itself.
  time_t now = time(nullptr);
  struct tm tm {};
  if (localtime_r(&now, &tm) != nullptr) g_utc_offset_seconds = tm.tm_gmtoff;
  struct sigaction sa {};
  sa.sa_sigaction = Handler;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace installer::crash_handler
