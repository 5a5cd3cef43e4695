#include "desktop/framework/exit_signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tw::framework {
namespace {

// In a child process, so that handlers and masks stay out of the test runner. `foreign_thread`
// plays a library thread started before the signals were blocked.
int child_exit_after_sigterm(bool foreign_thread) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::atomic<bool> stop{false};
    std::thread foreign;
    if (foreign_thread) {
      foreign = std::thread([&stop] {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    }
    block_exit_signals();
    std::atomic<bool> requested{false};
    auto watcher = start_exit_signal_watcher([&requested] { requested.store(true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 400 && !requested.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(true);
    if (foreign.joinable()) foreign.join();
    watcher.stop();
    ::_exit(requested.load() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(ExitSignals, SigtermBecomesAnExitRequestEvenWithAThreadThatNeverBlockedIt) {
  EXPECT_EQ(child_exit_after_sigterm(false), 0);
  // Without the handler, the kernel may deliver the signal to the foreign thread, whose default
  // action ends the process with 128 + 15.
  EXPECT_EQ(child_exit_after_sigterm(true), 0);
}

// In a child process as well: `count` watchers (the second waits through sigwait) stopped without
// a signal. Exit status 0: each ended and none reported a signal.
int child_stops_watchers_without_a_signal(int count) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    block_exit_signals();
    std::atomic<int> reported{0};
    std::vector<ExitSignalWatcher> watchers;
    for (int i = 0; i < count; ++i) watchers.push_back(start_exit_signal_watcher([&reported] { ++reported; }));
    for (auto& w : watchers) {
      if (!w.running()) ::_exit(4);
      w.stop();
      if (w.running()) ::_exit(5);
    }
    ::_exit(reported.load() == 0 ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(ExitSignals, AStoppedWatcherEndsWithoutReportingASignal) {
  for (int count : {1, 2}) EXPECT_EQ(child_stops_watchers_without_a_signal(count), 0) << count << " watchers";
}

}  // namespace
}  // namespace tw::framework
