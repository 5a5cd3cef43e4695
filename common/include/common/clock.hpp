#pragma once
// The one clock code that waits or polls reads. Production code receives `system_clock()`; tests
// pass a `ManualClock`, whose sleeps move its time forward at once, so that deadlines of seconds or
// minutes are checked without waiting for them.

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

namespace tw {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual void sleep_for(Duration d) const = 0;
  // Sleeps like `sleep_for`, but wakes as soon as `stop` is requested; false when it did.
  virtual bool wait_for(Duration d, const std::stop_token& stop) const;
  // True once the stop signal this clock's waits observe was given (a plain clock has none).
  virtual bool stop_requested() const { return false; }
};

// The machine's clocks; stateless, shared by every caller.
const Clock& system_clock();

// A clock that moves only when told to, or when something sleeps on it.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void sleep_for(Duration d) const override;
  void advance(Duration d) const;
  // Total time spent in sleep_for since construction.
  Duration slept() const;

 private:
  mutable std::mutex lock_;
  mutable TimePoint now_;
  mutable std::chrono::system_clock::time_point wall_;
  mutable Duration slept_{};
};

enum class PollOutcome { done, timed_out };

// Calls `done` until it returns true or `deadline` passes, pausing `interval` between calls (the
// last pause is cut to the deadline). `done` is always called at least once, and once more at the
// deadline, so a condition that becomes true during the last pause is not missed. A clock whose
// stop was requested ends the polling as timed out, without a pause.
PollOutcome poll_until(const Clock& clock, Clock::TimePoint deadline, Clock::Duration interval,
                       const std::function<bool()>& done);

}  // namespace tw
