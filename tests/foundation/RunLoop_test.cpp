/*
 * Drives the main run loop with real child processes, pipes, threads and timers. A test registers
 * or posts a callback, turns the loop through waitUntil, runOnce or runFor, and then checks what
 * the callback wrote into the test's local variables. Those locals are captured by reference, so a
 * callback must have run or been cancelled before the test returns. The tests share one main loop,
 * and a registration left active would reach into the next test; the signal cases run in child
 * processes because their effect lasts.
 */
#include "Foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

using kt::RunLoop;
using kt::test::hangGuard;
using kt::test::waitUntil;

// Forks a child that ends the way `body` says, for watchChild to reap.
pid_t forkChild(void (*body)()) {
  // The child leaves through _exit even when `body` returns, so it never goes back into the test
  // run it was forked from and runs no exit handlers of the parent. The parent gets the pid, or -1
  // if fork failed, which callers must check.
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

// Asks without changing anything: WNOHANG returns at once for a child still running, and WNOWAIT
// leaves an exited one as a zombie for the loop to reap. Only ECHILD, which means the pid is no
// longer a child of this process to wait for, gives false; another error counts as still ours.
bool isOurChild(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

TEST(RunLoopTest, PostedWorkRunsInOrderOnTheMainThread) {
  ASSERT_TRUE(RunLoop::isMainThread());
  std::vector<int> order;
  bool allOnMain = true;
  for (int i = 0; i < 5; ++i) {
    // `i` is captured by value because the loop variable is gone by the time the task runs.
    RunLoop::main().post([&, i] {
      order.push_back(i);
      allOnMain = allOnMain && RunLoop::isMainThread();
    });
  }
  EXPECT_TRUE(order.empty()) << "posted work runs later, never inside post()";
  ASSERT_TRUE(waitUntil([&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(allOnMain);
}

TEST(RunLoopTest, PostFromAnotherThreadWakesTheLoop) {
  std::atomic<bool> ran{false};
  std::thread poster([&] { RunLoop::main().post([&] { ran = true; }); });
  // One turn with a long wait: only the wake-up can end it early, so a lost wake-up shows as a hang.
  auto started = RunLoop::Clock::now();
  // The loop's condition covers a turn that ends before the post has arrived. If the post comes
  // before runOnce is entered, the work is already queued and the turn must not sleep on it.
  while (!ran && RunLoop::Clock::now() - started < hangGuard()) {
    RunLoop::main().runOnce(hangGuard());
  }
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_LT(RunLoop::Clock::now() - started, hangGuard()) << "the post did not wake the loop";
}

TEST(RunLoopTest, WorkFromManyThreadsKeepsEachThreadsOrder) {
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Four threads post, but the push_back itself runs on the main thread, so `seen` needs no
        // lock. Order is promised only within one thread, which is why each thread has a list of
        // its own.
        RunLoop::main().post([&, t, i] { seen[t].push_back(i); });
      }
    });
  }
  auto total = [&] {
    std::size_t n = 0;
    for (const auto& s : seen) {
      n += s.size();
    }
    return n;
  };
  // EXPECT rather than ASSERT, so that the joins below run even if the wait fails: destroying a
  // thread that is still joinable ends the process.
  EXPECT_TRUE(waitUntil([&] { return total() == kThreads * kPerThread; }));
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
  }
}

TEST(RunLoopTest, WorkPostedFromATaskRunsOnALaterTurn) {
  std::vector<std::string> events;
  RunLoop::main().post([&] {
    events.push_back("first");
    RunLoop::main().post([&] { events.push_back("nested"); });
  });
  RunLoop::main().post([&] { events.push_back("second"); });

  // The wait is over once one task has run, yet both outer tasks are expected. They were queued
  // before the turn began and belong to it, while "nested" joined the queue during the turn and
  // has to wait for the next.
  ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
  EXPECT_EQ(events, (std::vector<std::string>{"first", "second"})) << "the nested task ran in the same turn";
  ASSERT_TRUE(waitUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events.back(), "nested");
}

TEST(RunLoopTest, WatchChildReapsAndReportsTheStatus) {
  struct Case {
    const char* what;
    void (*body)();
    bool exited;
    int code;  // exit code or signal
  };
  // The two ways a process ends are encoded differently in the wait status, so the raw status must
  // reach the callback for WIFEXITED and WIFSIGNALED to tell them apart.
  const Case cases[] = {
      {"exit code", [] { ::_exit(7); }, true, 7},
      {"killed by a signal", [] { ::raise(SIGKILL); }, false, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = forkChild(c.body);
    ASSERT_GT(pid, 0);
    std::optional<int> status;
    ASSERT_TRUE(RunLoop::main().watchChild(pid, [&](int s) { status = s; }));
    ASSERT_TRUE(waitUntil([&] { return status.has_value(); }));
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), c.code);
    } else {
      ASSERT_TRUE(WIFSIGNALED(*status));
      EXPECT_EQ(WTERMSIG(*status), c.code);
    }
    EXPECT_FALSE(isOurChild(pid)) << "the child was left as a zombie";
  }
}

TEST(RunLoopTest, WatchChildOfAChildThatHasAlreadyExited) {
  pid_t pid = forkChild([] { ::_exit(3); });
  ASSERT_GT(pid, 0);
  siginfo_t info{};
  // WEXITED without WNOHANG blocks until the child has ended, and WNOWAIT keeps its status unread.
  // The watch therefore starts after the exit and must still deliver code 3.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // a zombie now

  std::optional<int> status;
  ASSERT_TRUE(RunLoop::main().watchChild(pid, [&](int s) { status = s; }));
  ASSERT_TRUE(waitUntil([&] { return status.has_value(); }));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
  EXPECT_FALSE(isOurChild(pid));
}

TEST(RunLoopTest, WatchChildWithoutACallbackStillReaps) {
  pid_t pid = forkChild([] { ::_exit(0); });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(RunLoop::main().watchChild(pid));
  // With no callback to report the end, the pid ceasing to be our child is the only sign that the
  // loop reaped it.
  EXPECT_TRUE(waitUntil([&] { return !isOurChild(pid); }));
}

TEST(RunLoopTest, WatchChildRefusesAProcessThatIsGone) {
  pid_t pid = forkChild([] { ::_exit(0); });
  ASSERT_GT(pid, 0);
  int status = 0;
  // This wait takes the child's status and frees the pid, so watchChild has no child left to watch
  // and must say so in its return value.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(RunLoop::main().watchChild(pid, [](int) { ADD_FAILURE() << "called for a reaped child"; }));
}

TEST(RunLoopTest, WatchReadableUntilUnwatched) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int calls = 0;
  // The handler takes one byte per call. With "ab" in the pipe, the first call leaves "b" unread,
  // the descriptor stays readable, and a second call follows without another write.
  kt::Registration watch = RunLoop::main().watchReadable(fds[0], [&] {
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ++calls;
  });
  ASSERT_EQ(::write(fds[1], "ab", 2), 2);
  EXPECT_TRUE(waitUntil([&] { return calls == 2; })) << "level-triggered: called until drained";
  watch.reset();
  ASSERT_EQ(::write(fds[1], "c", 1), 1);
  // The new byte makes the pipe readable again, so a watch that had outlived reset() would be
  // called in this turn. The descriptors are closed only after the watch has ended.
  RunLoop::main().runOnce(std::chrono::milliseconds(0));
  EXPECT_EQ(calls, 2);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Two watches readable on the same turn, each of whose handlers ends both: whichever runs first
// ends the other before its turn comes, and itself while it runs (ASan).
TEST(RunLoopTest, AHandlerMayEndItsOwnWatchAndAnotherOnTheSameTurn) {
  int fds[2][2];
  ASSERT_EQ(::pipe(fds[0]), 0);
  ASSERT_EQ(::pipe(fds[1]), 0);
  kt::Registration watches[2];
  int calls = 0;
  for (int i = 0; i < 2; ++i) {
    const int reader = fds[i][0];
    // `reader` is a copy stored in the handler itself. If reset() destroyed the handler while it
    // runs, the check after the two resets would read freed memory.
    watches[i] = RunLoop::main().watchReadable(reader, [&, reader] {
      ++calls;
      watches[0].reset();
      watches[1].reset();
      EXPECT_GE(reader, 0) << "the handler's captures live until it returns";
    });
  }
  ASSERT_EQ(::write(fds[0][1], "a", 1), 1);
  ASSERT_EQ(::write(fds[1][1], "b", 1), 1);
  RunLoop::main().runOnce(std::chrono::milliseconds(0));
  // Which of the two handlers runs first is left open; either way the count is 1.
  EXPECT_EQ(calls, 1);
  RunLoop::main().runOnce(std::chrono::milliseconds(0));
  EXPECT_EQ(calls, 1) << "neither is watched any more, though both are still readable";
  for (auto& pipe : fds) {
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
}

TEST(RunLoopTest, TimersFireOnceInTheOrderOfTheirDeadlinesAndNotBefore) {
  using std::chrono::milliseconds;
  std::vector<int> order;
  // Taken before any timer is scheduled, so the measured time can't come out shorter than a
  // timer's own delay. The checks set lower bounds only, because a busy machine may fire a timer
  // late.
  const auto start = RunLoop::Clock::now();
  std::vector<RunLoop::Clock::duration> firedAfter;
  auto record = [&](int which) {
    return [&, which] {
      order.push_back(which);
      firedAfter.push_back(RunLoop::Clock::now() - start);
    };
  };
  // Scheduled out of order, and one from inside another timer's work.
  kt::Registration late = RunLoop::main().scheduleAfter(milliseconds(60), record(3));
  kt::Registration nested;
  kt::Registration early = RunLoop::main().scheduleAfter(milliseconds(20), [&] {
    record(1)();
    // Assigned to the outer `nested`, since a registration local to this callback would cancel the
    // timer on leaving it. The timer starts at 20 ms or later and adds 10, hence the bound of 30
    // below.
    nested = RunLoop::main().scheduleAfter(milliseconds(10), record(2));
  });
  EXPECT_TRUE(early.isActive());
  ASSERT_TRUE(waitUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(firedAfter[0], milliseconds(20));
  EXPECT_GE(firedAfter[1], milliseconds(30));
  EXPECT_GE(firedAfter[2], milliseconds(60));
  EXPECT_FALSE(early.isActive());
  RunLoop::main().runFor(milliseconds(30));
  EXPECT_EQ(order.size(), 3u) << "a timer fires once";
}

TEST(RunLoopTest, ACancelledOrDroppedTimerNeverFires) {
  using std::chrono::milliseconds;
  bool cancelledFired = false, droppedFired = false, keptFired = false;
  kt::Registration cancelled = RunLoop::main().scheduleAfter(milliseconds(5), [&] { cancelledFired = true; });
  {
    kt::Registration dropped = RunLoop::main().scheduleAfter(milliseconds(5), [&] { droppedFired = true; });
  }
  // The earliest deadline goes: the timerfd must be set again for the next one.
  kt::Registration kept = RunLoop::main().scheduleAfter(milliseconds(15), [&] { keptFired = true; });
  cancelled.reset();
  EXPECT_FALSE(cancelled.isActive());
  // The kept timer is due after the other two, so once it has fired their deadlines have passed as
  // well, and the 10 ms that follow leave room for a late one.
  ASSERT_TRUE(waitUntil([&] { return keptFired; }));
  RunLoop::main().runFor(milliseconds(10));
  EXPECT_FALSE(cancelledFired);
  EXPECT_FALSE(droppedFired);
}

TEST(RunLoopTest, PendingWorkIsHeldUntilItsLastTokenGoes) {
  EXPECT_FALSE(RunLoop::main().hasPendingWork());
  RunLoop::PendingWork first = RunLoop::main().beginPendingWork();
  RunLoop::PendingWork second = RunLoop::main().beginPendingWork();
  RunLoop::PendingWork moved = std::move(first);
  EXPECT_FALSE(first.isHeld());
  // Two holds exist here, `second` and `moved`. If this call gave one up, second.release() would
  // drop the last and the check after it would find no pending work.
  first.release();  // a moved-from token holds nothing
  EXPECT_TRUE(RunLoop::main().hasPendingWork());
  // `finish` must stay in scope until the wait is over, because dropping it would cancel the timer
  // that releases the last token.
  kt::Registration finish =
      RunLoop::main().scheduleAfter(std::chrono::milliseconds(20), [&] { moved.release(); });
  second.release();
  EXPECT_TRUE(RunLoop::main().hasPendingWork());
  EXPECT_TRUE(waitUntil([] { return !RunLoop::main().hasPendingWork(); }));
}

// The earlier of two timers due on the same turn cancels the later one, which must not run.
TEST(RunLoopTest, ATimerCancelledByAnotherDueOnTheSameTurnDoesNotFire) {
  bool laterFired = false;
  // Declared before `earlier` so that its callback can refer to it, and filled in afterwards,
  // before the loop turns.
  kt::Registration later;
  kt::Registration earlier =
      RunLoop::main().scheduleAfter(std::chrono::milliseconds(1), [&] { later.reset(); });
  later = RunLoop::main().scheduleAfter(std::chrono::milliseconds(2), [&] { laterFired = true; });
  // Both are due by the time the loop next turns.
  const auto due = RunLoop::Clock::now() + std::chrono::milliseconds(5);
  // Spins instead of turning the loop: a turn in between could fire the 1 ms timer alone, and the
  // cancel would then come before the later timer was due.
  while (RunLoop::Clock::now() < due) {
  }
  RunLoop::main().runOnce(std::chrono::milliseconds(0));
  EXPECT_FALSE(earlier.isActive());
  EXPECT_FALSE(laterFired);
}

// Signal handling changes the process's signal mask, so each case runs in a child of its own.
TEST(RunLoopTest, TerminationSignalsArriveThroughTheLoop) {
  struct Case {
    const char* what;
    int signal;
    bool fromAnotherProcess;
    bool threadStartedBefore;  // a thread that existed before the signals were routed
  };
  const Case cases[] = {
      {"SIGTERM to itself", SIGTERM, false, false},
      {"SIGINT to itself", SIGINT, false, false},
      {"SIGTERM from kill(1)", SIGTERM, true, false},
      {"SIGTERM with an older thread running", SIGTERM, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kt::test::runInChild([&] {
      std::atomic<bool> stop{false};
      std::thread older;
      if (c.threadStartedBefore) {
        // A new thread inherits the signal mask of its creator, so one started before the signals
        // are routed does not have them blocked. The kernel may deliver a process-wide signal to
        // any thread that leaves it unblocked, and it must still reach the loop's handler.
        older = std::thread([&] {
          while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        });
      }
      std::vector<int> received;
      bool onMain = false;
      RunLoop::main().handleTerminationSignals([&](int signal) {
        received.push_back(signal);
        onMain = RunLoop::isMainThread();
      });
      if (c.fromAnotherProcess) {
        // The pid is taken here, in the child that runs this case, so the signal goes to it and
        // not to the test runner.
        auto result =
            kt::test::runProcess({"/bin/kill", "-s", std::to_string(c.signal), std::to_string(::getpid())});
        ASSERT_EQ(result.exitCode, 0) << result.err;
      } else {
        ASSERT_EQ(::kill(::getpid(), c.signal), 0);
      }
      EXPECT_TRUE(waitUntil([&] { return !received.empty(); }));
      EXPECT_EQ(received, std::vector<int>{c.signal});
      EXPECT_TRUE(onMain);
      // Must come before the join, or the older thread would never leave its loop.
      stop = true;
      if (older.joinable()) {
        older.join();
      }
    });
  }
}

}  // namespace
