#include "installer/boot/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/jobs.h"

namespace installer::boot {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Short waits for the signals, the stop seen between them.
void TimedWaits(const base::StopToken& stop, const std::function<void(int)>& on_signal) {
  const sigset_t set = StopSignals();
  const timespec step{0, 50'000'000};
  while (!stop.stop_requested()) {
    const int sig = sigtimedwait(&set, nullptr, &step);
    if (sig > 0) on_signal(sig);
  }
}

// The blocked stop signals as a descriptor, beside one the job's stop makes readable: the
// watcher sleeps until either, so the shutdown never waits for it. False when the
// descriptors cannot be made or waited on (the caller then takes the signals in timed waits).
bool Watch(const base::StopToken& stop, const std::function<void(int)>& on_signal) {
  const sigset_t set = StopSignals();
  const int signals = signalfd(-1, &set, SFD_CLOEXEC);
  const int wake = eventfd(0, EFD_CLOEXEC);
  bool ok = signals >= 0 && wake >= 0;
  if (ok) {
    // Unregistered before the descriptor it writes is closed.
    base::StopCallback on_stop(stop, [wake] {
      const uint64_t one = 1;
      while (write(wake, &one, sizeof one) < 0 && errno == EINTR) {
      }
    });
    while (ok && !stop.stop_requested()) {
      pollfd fds[2] = {{signals, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        ok = errno == EINTR;
        continue;
      }
      if (fds[1].revents != 0) break;
      signalfd_siginfo info;
      if ((fds[0].revents & POLLIN) != 0 && read(signals, &info, sizeof info) == sizeof info) {
        on_signal(static_cast<int>(info.ssi_signo));
      }
    }
  }
  if (signals >= 0) close(signals);
  if (wake >= 0) close(wake);
  return ok;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WatchStopSignals(std::function<void(int signal)> on_signal) {
  return base::JobRunner::Process().Start(
      "signal watcher", [on_signal = std::move(on_signal)](const base::StopToken& stop) {
        if (!Watch(stop, on_signal)) TimedWaits(stop, on_signal);
      });
}

}  // namespace installer::boot
