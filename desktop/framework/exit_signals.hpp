#pragma once
// SIGINT and SIGTERM as an exit request. The signals are blocked in our threads, but a library may
// start threads of its own before they are blocked (the web engine does, at load time): there the
// default action would end the process on the spot. So a handler is installed as well, and
// whichever thread the kernel picks only writes to a pipe that the watcher reads.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "common/unique_fd.hpp"

namespace tw::framework {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the mask.
void block_exit_signals();

// The thread that calls `on_signal` once, on the first SIGINT or SIGTERM; it ends there, or when
// the watcher is stopped, which joins it.
class ExitSignalWatcher {
 public:
  ExitSignalWatcher() = default;
  ExitSignalWatcher(ExitSignalWatcher&& other) noexcept;
  ExitSignalWatcher& operator=(ExitSignalWatcher&& other) noexcept;
  ~ExitSignalWatcher();
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  friend ExitSignalWatcher start_exit_signal_watcher(std::function<void()> on_signal);
  std::thread thread_;
  // The pipe that ends the thread's wait on the signal pipe; both ends are closed after the join.
  UniqueFd wake_read_;
  UniqueFd wake_fd_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  bool through_sigwait_ = false;
};

ExitSignalWatcher start_exit_signal_watcher(std::function<void()> on_signal);

}  // namespace tw::framework
