#pragma once
// For tests that run the GLib default main context on their own thread.

#include <glib.h>

#include <chrono>
#include <functional>

#include "common/clock.hpp"

namespace tw::testing {

// Runs the loop's pending work, pausing briefly between rounds, until `done` or the time is over.
inline bool pump_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return poll_until(system_clock(), system_clock().now() + limit, std::chrono::milliseconds(10), [&] {
           for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
           }
           return done();
         }) == PollOutcome::done;
}

}  // namespace tw::testing
