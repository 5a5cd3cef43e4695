#include "desktop/framework/exit_signals.hpp"

#include <fcntl.h>
#include <poll.h>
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

ExitSignalWatcher::ExitSignalWatcher(ExitSignalWatcher&& other) noexcept { *this = std::move(other); }

ExitSignalWatcher& ExitSignalWatcher::operator=(ExitSignalWatcher&& other) noexcept {
  if (this != &other) {
    stop();
    thread_ = std::move(other.thread_);
    wake_read_ = std::move(other.wake_read_);
    wake_fd_ = std::move(other.wake_fd_);
    stopping_ = std::move(other.stopping_);
    through_sigwait_ = other.through_sigwait_;
  }
  return *this;
}

ExitSignalWatcher::~ExitSignalWatcher() { stop(); }

void ExitSignalWatcher::stop() {
  if (thread_.joinable()) {
    stopping_->store(true);
    if (through_sigwait_) {
      // The signal goes to this thread alone, which has it blocked: sigwait takes it and, seeing
      // the stop, does not report it. Nothing is terminated, so the check against killing a
      // thread with SIGTERM does not apply.
      ::pthread_kill(thread_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
    } else if (wake_fd_) {
      const unsigned char byte = 0;
      [[maybe_unused]] auto written = ::write(wake_fd_.get(), &byte, 1);
    }
    thread_.join();
  }
  wake_fd_.reset();
  wake_read_.reset();
}

ExitSignalWatcher start_exit_signal_watcher(std::function<void()> on_signal) {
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
  ExitSignalWatcher watcher;
  watcher.stopping_ = std::make_shared<std::atomic<bool>>(false);
  int wake[2] = {-1, -1};
  if (read_fd < 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
    watcher.through_sigwait_ = true;
  } else {
    watcher.wake_read_ = UniqueFd(wake[0]);
    watcher.wake_fd_ = UniqueFd(wake[1]);
  }
  watcher.thread_ = std::thread([read_fd, wake_read = wake[0], through_sigwait = watcher.through_sigwait_,
                                 stopping = watcher.stopping_, on_signal = std::move(on_signal)] {
    const sigset_t set = exit_signal_set();
    if (through_sigwait) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && !stopping->load()) on_signal();
      return;
    }
    // This thread takes the signals too, so that they arrive while every other thread of ours
    // keeps them blocked.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pollfd waits[2] = {{read_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    bool signalled = false;
    for (;;) {
      const int ready = ::poll(waits, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || waits[1].revents != 0) break;
      unsigned char byte = 0;
      const auto n = ::read(read_fd, &byte, 1);
      if (n == 1) {
        signalled = true;
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (signalled) on_signal();
  });
  return watcher;
}

}  // namespace tw::framework
