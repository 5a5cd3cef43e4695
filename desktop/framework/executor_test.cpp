/*
 * Drives the executor through its public calls, on real threads except where a manual base clock
 * replaces time. Threads are ordered by gates, promises and joins instead of sleeps, so a broken
 * guarantee can show up as a test that hangs as well as one that fails. Locals that work captures
 * by reference are declared after the executor and so destroyed before it; the tests call stop()
 * first, which joins the threads still using them.
 */
#include "desktop/framework/executor.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tw::framework {
namespace {

using namespace std::chrono_literals;

// A gate the test opens once; work waits on it instead of on time.
class Gate {
 public:
  void open() {
    std::lock_guard lk(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // The flag stays set once opened, so a wait that begins after open() returns at once and the
  // order of the two calls does not matter.
  void wait() {
    std::unique_lock lk(lock_);
    changed_.wait(lk, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// What the executor reports of work that threw.
class RecordedFailures final : public WorkFailureSink {
 public:
  // Pool and service threads may report at the same moment, hence the lock. The views are copied
  // because the exception's text need not outlive the call.
  void work_failed(std::string_view work, std::string_view what) noexcept override {
    std::lock_guard lk(lock_);
    seen_.push_back(std::string(work) + ": " + std::string(what));
    changed_.notify_all();
  }
  // Returns a copy of the list once it holds at least `n` reports. There is no timeout: a report
  // that never comes leaves the test waiting.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lk(lock_);
    changed_.wait(lk, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

TEST(Executor, WorkThatThrowsEndsAloneIsReportedAndItsThreadGoesOn) {
  Executor executor(ExecutorSettings{.blocking_threads = 1});
  auto failures = std::make_shared<RecordedFailures>();
  executor.report_failures_to(failures);
  // One pool thread: the item after the one that throws runs on the same thread.
  std::promise<void> after;
  ASSERT_TRUE(executor.spawn_blocking([] { throw std::runtime_error("pool item failed"); }).has_value());
  // An int carries no what(), so the report has to fall back to the "unknown exception" text
  // compared below.
  ASSERT_TRUE(executor.spawn_blocking([] { throw 42; }).has_value());
  ASSERT_TRUE(executor.spawn_blocking([&after] { after.set_value(); }).has_value());
  // Once this returns, the single worker has finished both throwing items, so their reports
  // precede the service thread's and the expected order is fixed.
  after.get_future().get();
  // A service thread whose body throws ends as if it had returned; the next one starts.
  ASSERT_TRUE(executor.start_service_thread("tw-throws", [](std::stop_token) {
    throw std::logic_error("service body failed");
  }).has_value());
  auto seen = failures->wait_for(3);
  std::promise<void> next;
  ASSERT_TRUE(executor.start_service_thread("tw-next", [&next](std::stop_token) { next.set_value(); }).has_value());
  next.get_future().get();
  executor.stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"blocking pool: pool item failed", "blocking pool: unknown exception",
                                            "tw-throws: service body failed"}));
}

TEST(Executor, PoolWorkThatWaitsOnLaterWorkStillRuns) {
  // Each item waits for the next one: a pool that handed the later items to a busy worker would
  // never finish.
  Executor executor(ExecutorSettings{.blocking_threads = 8});
  constexpr int kItems = 6;
  // One gate more than items: item i waits on gate i + 1 and opens gate i. Item 5 waits on gate 6,
  // which the test opens, and the chain then runs down to gate 0. All six items can be blocked at
  // once, which fits within the eight threads.
  std::vector<Gate> gates(kItems + 1);
  std::atomic<int> done{0};
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(executor.spawn_blocking([&, i] {
      gates[static_cast<std::size_t>(i) + 1].wait();
      // Counted before the gate opens, so an open gate 0 means that all six items are counted.
      ++done;
      gates[static_cast<std::size_t>(i)].open();
    }).has_value());
  }
  gates[kItems].open();
  gates[0].wait();
  executor.stop();
  EXPECT_EQ(done.load(), kItems);
}

TEST(Executor, ThePoolIsBoundedAndQueuedWorkRunsBeforeTheJoinEnds) {
  Executor executor(ExecutorSettings{.blocking_threads = 2});
  Gate release;
  std::mutex lock;
  std::set<pthread_t> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(executor.spawn_blocking([&] {
      release.wait();
      {
        std::lock_guard lk(lock);
        threads.insert(pthread_self());
      }
      ++done;
    }).has_value());
  }
  release.open();
  // With two threads held at the gate, eight of the ten items are still queued just before it
  // opens; a count of 10 shows that the stop ran them instead of dropping them.
  executor.stop();
  EXPECT_EQ(done.load(), 10);
  // Read without the lock, since the join has ended every writer. Two is the upper bound, not a
  // promise that both threads got work.
  EXPECT_LE(threads.size(), 2u);
  EXPECT_FALSE(executor.spawn_blocking([] {}).has_value());
}

TEST(Executor, ServiceThreadsAreNamedAndEndAtTheStopSignal) {
  Executor executor;
  std::promise<std::string> name;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(executor
                  .start_service_thread("a-name-longer-than-fifteen",
                                        [&](std::stop_token stop) {
                                          // Larger than any thread name, so the cut to 15
                                          // characters seen below is not made by this buffer.
                                          char buffer[32] = {};
                                          pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                                          name.set_value(buffer);
                                          // A wait of an hour that the stop ends.
                                          (void)executor.clock().wait_for(1h, stop);
                                          ended = true;
                                        })
                  .has_value());
  EXPECT_EQ(name.get_future().get(), "a-name-longer-t");
  EXPECT_FALSE(ended.load());
  executor.stop();
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(executor.stop_requested());
  EXPECT_FALSE(executor.start_service_thread("late", [](std::stop_token) {}).has_value());
}

TEST(Executor, WorkStartedDuringTheStopIsJoinedToo) {
  // A service that hands work to the pool as it ends, and pool work that starts a service.
  Executor executor;
  std::atomic<int> ran{0};
  ASSERT_TRUE(executor
                  .start_service_thread("hands-over",
                                        [&](std::stop_token stop) {
                                          // Returns only at the stop signal, so the hand-over
                                          // below happens while stop() is already under way.
                                          executor.clock().sleep_for(24h);
                                          EXPECT_TRUE(stop.stop_requested());
                                          (void)executor.spawn_blocking([&] {
                                            ++ran;
                                            (void)executor.start_service_thread("last", [&](std::stop_token) { ++ran; });
                                          });
                                        })
                  .has_value());
  // The pool item adds one and the service it starts adds the other. Joining the services once and
  // then the pool could miss that last service.
  executor.stop();
  EXPECT_EQ(ran.load(), 2);
}

TEST(Executor, TheStoppingClockObservesEitherSignal) {
  struct Case {
    const char* name;
    bool stop_executor;
    bool stop_caller;
    bool slept_whole;
  };
  const Case cases[] = {
      {"neither", false, false, true},
      {"the executor's", true, false, false},
      {"the caller's", false, true, false},
  };
  for (const auto& c : cases) {
    // Declared before the executor, whose clock keeps a reference to it.
    ManualClock base;
    Executor executor(ExecutorSettings{}, base);
    std::stop_source caller;
    if (c.stop_executor) executor.request_stop();
    if (c.stop_caller) caller.request_stop();
    const auto before = base.now();
    EXPECT_EQ(executor.clock().wait_for(5s, caller.get_token()), c.slept_whole) << c.name;
    // The manual clock moves only when a wait runs its course: by 5 s with neither signal, by
    // nothing when one was given beforehand.
    EXPECT_EQ(base.now() - before, c.slept_whole ? Clock::Duration(5s) : Clock::Duration::zero()) << c.name;
    EXPECT_EQ(executor.clock().stop_requested(), c.stop_executor) << c.name;
  }
}

TEST(Executor, PollingEndsAtTheStopInsteadOfSpinningToTheDeadline) {
  Executor executor;
  int calls = 0;
  std::thread stopper;
  const auto outcome = poll_until(executor.clock(), executor.clock().now() + 24h, 1h, [&] {
    // The stop arrives while the poll pauses for an hour.
    if (++calls == 1) stopper = std::thread([&] { executor.request_stop(); });
    return false;
  });
  stopper.join();
  // The stop is reported as a timeout although the 24 hours have not passed.
  EXPECT_EQ(outcome, PollOutcome::timed_out);
  EXPECT_GE(calls, 2);
}

}  // namespace
}  // namespace tw::framework
