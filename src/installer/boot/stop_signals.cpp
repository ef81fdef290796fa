/*
 * Blocks the stop signals and collects them on a job instead. BlockStopSignals has to come first:
 * sigtimedwait takes signals that are pending, and an unblocked one would get its default action.
 */
#include "installer/boot/stop_signals.h"

#include <signal.h>

#include <ctime>

#include "base/jobs.h"

namespace installer::boot {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WatchStopSignals(std::function<void(int signal)> on_signal) {
  return base::JobRunner::Process().Start("signal watcher",
                                          [on_signal = std::move(on_signal)](const base::StopToken& stop) {
                                            const sigset_t set = StopSignals();
                                            // Short waits, so that the shutdown's stop is seen soon.
                                            const timespec step{0, 50'000'000};
                                            while (!stop.stop_requested()) {
                                              // Returns -1 when 50 ms pass without a signal, which
                                              // leads back to the stop check. The callback runs on
                                              // this thread, so a further signal stays pending
                                              // until it returns.
                                              const int sig = sigtimedwait(&set, nullptr, &step);
                                              if (sig > 0) on_signal(sig);
                                            }
                                          });
}

}  // namespace installer::boot
