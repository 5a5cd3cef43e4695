/*
 * Checks polling and the manual clock without real waiting. Each case builds its own ManualClock,
 * runs against it, then reads back the outcome, the number of calls and the recorded sleep.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(PollUntil, StopsAtTheFirstTrueAndChecksOnceMoreAtTheDeadline) {
  struct Row {
    int true_from_call;  // 0: never
    PollOutcome outcome;
    int calls;
    std::chrono::milliseconds slept;
  };
  // Deadline 1000 ms, interval 300 ms: calls at 0, 300, 600, 900 and 1000 ms.
  const Row rows[] = {
      {1, PollOutcome::done, 1, 0ms},
      {3, PollOutcome::done, 3, 600ms},
      {5, PollOutcome::done, 5, 1000ms},
      {0, PollOutcome::timed_out, 5, 1000ms},
  };
  for (const auto& row : rows) {
    ManualClock clock;
    int calls = 0;
    // The lambda counts its own calls. In the rows that reach the deadline the sleeps are 300 +
    // 300 + 300 + 100 ms, the last one cut short.
    const auto outcome = poll_until(clock, clock.now() + 1000ms, 300ms, [&] {
      ++calls;
      return row.true_from_call != 0 && calls >= row.true_from_call;
    });
    EXPECT_EQ(outcome, row.outcome) << row.true_from_call;
    EXPECT_EQ(calls, row.calls) << row.true_from_call;
    EXPECT_EQ(clock.slept(), row.slept) << row.true_from_call;
  }
}

TEST(PollUntil, PastDeadlineStillAsksOnce) {
  ManualClock clock;
  int calls = 0;
  // The condition would turn true only on a sixth call, so a count of one shows that nothing was
  // retried.
  EXPECT_EQ(poll_until(clock, clock.now() - 1s, 10ms, [&] { return ++calls > 5; }), PollOutcome::timed_out);
  EXPECT_EQ(calls, 1);
}

TEST(ManualClock, WallTimeMovesWithSleeps) {
  ManualClock clock;
  const auto wall = clock.wall_now();
  clock.sleep_for(2500ms);
  clock.advance(500ms);
  EXPECT_EQ(clock.wall_now() - wall, std::chrono::duration_cast<std::chrono::system_clock::duration>(3s));
  EXPECT_EQ(clock.slept(), 2500ms);
}

}  // namespace
}  // namespace tw
