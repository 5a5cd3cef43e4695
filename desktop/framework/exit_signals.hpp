#pragma once
// SIGINT and SIGTERM as an exit request. The signals are blocked in our threads, but a library may
// start threads of its own before they are blocked (the web engine does, at load time): there the
// default action would end the process on the spot. So a handler is installed as well, and
// whichever thread the kernel picks only writes to a pipe that the watcher reads.

#include <functional>
#include <thread>

namespace tw::framework {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the mask.
void block_exit_signals();

// Starts the thread that calls `on_signal` once, on the first SIGINT or SIGTERM.
std::thread start_exit_signal_watcher(std::function<void()> on_signal);

}  // namespace tw::framework
