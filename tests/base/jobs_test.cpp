/*
 * Runs base::JobRunner with real threads that block in WaitFor, in poll or on a future, then stops
 * them or waits for them against a deadline. Jobs report through atomics captured by reference,
 * which the tests read after StopAll, Wait or the runner's destructor has returned. Sleepers ask
 * for one hour while the deadlines are ten seconds at the longest, so a sleeper that ends in time
 * was woken by a stop.
 */
#include "base/jobs.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(JobRunnerTest, StopAllWakesSleepingJobsAndJoinsThem) {
  base::JobRunner runner;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runner.Start("sleeper", [&](const base::StopToken& stop) {
      // WaitFor returns true for a stop and false for a timeout, so only woken jobs are counted.
      if (stop.WaitFor(1h)) ++woke;
    }));
  }
  EXPECT_EQ(runner.Running().size(), 3u);
  EXPECT_TRUE(runner.StopAll(base::DeadlineIn(10s)).empty());
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(runner.Running().empty());
  // A stopped runner starts nothing more.
  bool ran = false;
  EXPECT_FALSE(runner.Start("late", [&](const base::StopToken&) { ran = true; }));
  EXPECT_FALSE(ran);
}

// A job blocked in poll, which WaitFor cannot reach, is woken by its stop callback; one
// made after the stop runs at once, and a removed one never runs.
TEST(JobRunnerTest, StopCallbacksWakeJobsBlockedOutsideWaitFor) {
  base::JobRunner runner;
  std::promise<void> blocked;
  ASSERT_TRUE(runner.Start("poller", [&](const base::StopToken& stop) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
      // The inner scope removes the callback before the descriptors are closed, so it cannot write
      // to a closed one.
      base::StopCallback wake(stop, [&] { EXPECT_EQ(write(fds[1], "x", 1), 1); });
      // Signalled once the callback is registered. If the stop comes before poll, the byte waits
      // in the pipe and poll returns at once.
      blocked.set_value();
      pollfd p{fds[0], POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 10000), 1);  // bounded: a lost wake fails, not hangs
    }
    close(fds[0]);
    close(fds[1]);
  }));
  blocked.get_future().wait();
  bool removed_ran = false;
  base::StopToken token;
  { base::StopCallback removed(token, [&] { removed_ran = true; }); }
  token.RequestStop();
  EXPECT_FALSE(removed_ran);
  bool late_ran = false;
  base::StopCallback late(token, [&] { late_ran = true; });
  EXPECT_TRUE(late_ran);
  EXPECT_TRUE(runner.StopAll(base::DeadlineIn(10s)).empty());
}

TEST(JobRunnerTest, StopAllNamesTheJobsThatOutliveTheDeadline) {
  base::JobRunner runner;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(runner.Start("stubborn", [released](const base::StopToken&) { released.wait(); }));
  ASSERT_TRUE(runner.Start("polite", [](const base::StopToken& stop) { stop.WaitFor(1h); }));
  // The polite job leaves on the stop; the stubborn one ignores its token, so it alone is named
  // after 100 ms.
  EXPECT_EQ(runner.StopAll(base::DeadlineIn(100ms)), std::vector<std::string>{"stubborn"});
  release.set_value();
  EXPECT_TRUE(runner.StopAll(base::DeadlineIn(10s)).empty());
}

TEST(JobRunnerTest, WaitByNameLeavesOtherJobsRunningAndAsksNoStop) {
  base::JobRunner runner;
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(runner.Start("report", [&](const base::StopToken& stop) {
    // Keeps the job alive while Wait is under way, so a stop asked by Wait would show in the flag.
    std::this_thread::sleep_for(50ms);
    saw_stop = stop.stop_requested();
  }));
  ASSERT_TRUE(runner.Start("watcher", [](const base::StopToken& stop) { stop.WaitFor(1h); }));
  EXPECT_TRUE(runner.Wait("report", base::DeadlineIn(10s)));
  EXPECT_FALSE(saw_stop.load());
  EXPECT_EQ(runner.Running(), std::vector<std::string>{"watcher"});
  EXPECT_FALSE(runner.Wait("watcher", base::DeadlineIn(20ms)));
  // An empty name waits for all jobs, and the watcher is still asleep.
  EXPECT_FALSE(runner.Wait("", base::DeadlineIn(20ms)));
}

TEST(JobRunnerTest, JobsMayStartJobsAndFinishedOnesAreJoinedAsNewOnesStart) {
  base::JobRunner runner;
  std::atomic<int> count{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(runner.Start("outer", [&](const base::StopToken&) {
      ++count;
      // Started before the outer job returns, so the runner is not empty in between and Wait sees
      // all 50 + 50 jobs.
      runner.Start("inner", [&](const base::StopToken&) { ++count; });
    }));
  }
  EXPECT_TRUE(runner.Wait("", base::DeadlineIn(10s)));
  EXPECT_EQ(count.load(), 100);
  EXPECT_TRUE(runner.Running().empty());
}

TEST(JobRunnerTest, DestroyingARunnerStopsAndJoinsItsJobs) {
  std::atomic<bool> finished{false};
  {
    base::JobRunner runner;
    runner.Start("sleeper", [&](const base::StopToken& stop) {
      stop.WaitFor(1h);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

TEST(StopTokenTest, CopiesShareTheStop) {
  base::StopToken a;
  base::StopToken b = a;
  EXPECT_FALSE(b.WaitFor(1ms));
  a.RequestStop();
  EXPECT_TRUE(b.stop_requested());
  EXPECT_TRUE(b.WaitFor(1h));
}

}  // namespace
