/*
 * Gives callers one notion of time with two sources: the real system clocks, and a manual clock
 * whose sleeps return at once and only move its stored times. The polling loop reads time and
 * sleeps through the clock it is handed, so the same loop runs for real or instantly. The manual
 * clock's steady time, wall time and sleep total share one mutex.
 */
#include "common/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace tw {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration d) const override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
  bool wait_for(Duration d, const std::stop_token& stop) const override {
    if (stop.stop_requested()) return false;
    if (d <= Duration::zero()) return true;
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_lock held(lock);
    return !woken.wait_for(held, stop, d, [] { return false; });
  }
};

}  // namespace

// Fallback built on sleep_for: a stop that arrives during the sleep is noticed only once the whole
// of d has passed.
bool Clock::wait_for(Duration d, const std::stop_token& stop) const {
  if (stop.stop_requested()) return false;
  sleep_for(d);
  return !stop.stop_requested();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard guard(lock_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard guard(lock_);
  return wall_;
}

void ManualClock::sleep_for(Duration d) const {
  if (d <= Duration::zero()) return;
  std::lock_guard guard(lock_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  slept_ += d;
}

// Moves both times but leaves slept_ alone, so slept() counts only what was passed to sleep_for.
void ManualClock::advance(Duration d) const {
  std::lock_guard guard(lock_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

Clock::Duration ManualClock::slept() const {
  std::lock_guard guard(lock_);
  return slept_;
}

PollOutcome poll_until(const Clock& clock, Clock::TimePoint deadline, Clock::Duration interval,
                       const std::function<bool()>& done) {
  for (;;) {
    if (done()) return PollOutcome::done;
    if (clock.stop_requested()) return PollOutcome::timed_out;
    const auto now = clock.now();
    if (now >= deadline) return PollOutcome::timed_out;
    // The cap stops a sleep from overshooting the deadline, and the loop then asks done() once
    // more before giving up.
    clock.sleep_for(std::min(interval, deadline - now));
  }
}

}  // namespace tw
