#include "desktop/framework/exit_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "common/unique_fd.hpp"

namespace tw::framework {

namespace {

// The handler can reach nothing but this descriptor; it is set once, before the handler exists.
std::atomic<int> g_signal_pipe_write{-1};

void on_exit_signal(int sig) {
  const int saved = errno;
  const int fd = g_signal_pipe_write.load();
  const auto byte = static_cast<unsigned char>(sig);
  if (fd >= 0) [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  errno = saved;
}

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_exit_signals() {
  const sigset_t set = exit_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::thread start_exit_signal_watcher(std::function<void()> on_signal) {
  int fds[2] = {-1, -1};
  const bool piped = ::pipe2(fds, O_CLOEXEC) == 0;
  if (piped) {
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // a signal storm must never block the handler
    int expected = -1;
    if (g_signal_pipe_write.compare_exchange_strong(expected, fds[1])) {
      struct sigaction action {};
      action.sa_handler = on_exit_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(SIGINT, &action, nullptr);
      ::sigaction(SIGTERM, &action, nullptr);
    } else {
      // A watcher exists already (a second backend in one process): this one waits on the same
      // signals through sigwait only.
      // Neither end is wanted: both close here.
      const UniqueFd unused[2] = {UniqueFd(std::exchange(fds[0], -1)), UniqueFd(fds[1])};
    }
  }
  const int read_fd = piped ? fds[0] : -1;
  return std::thread([read_fd, on_signal = std::move(on_signal)] {
    if (read_fd < 0) {
      const sigset_t set = exit_signal_set();
      int sig = 0;
      if (sigwait(&set, &sig) == 0) on_signal();
      return;
    }
    // This thread takes the signals too, so that they arrive while every other thread of ours
    // keeps them blocked.
    const sigset_t set = exit_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    unsigned char byte = 0;
    for (;;) {
      const auto n = ::read(read_fd, &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    on_signal();
  });
}

}  // namespace tw::framework
