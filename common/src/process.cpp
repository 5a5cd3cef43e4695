/*
 * Starts child processes with posix_spawn, waits for them or stops them, and can capture their
 * output. spawn prepares redirections, signal state, arguments and environment, and returns a
 * Child that owns the pid and the parent's pipe ends. run builds on it: it takes over those pipe
 * ends, serves them from a single poll loop under an optional time limit, then collects the exit
 * status. Child caches that status once the process is reaped, and signalling depends on it,
 * because a reaped pid may be given to another process.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

extern char** environ;

namespace tw::process {
namespace {

using Clock = std::chrono::steady_clock;

// An exit with code 3 gives code 3 and signal 0; death by SIGKILL gives code -1 and signal 9.
ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
    s.signal = 0;
  } else if (WIFSIGNALED(st)) {
    s.code = -1;
    s.signal = WTERMSIG(st);
  }
  return s;
}

// A pipe whose ends are close-on-exec and never 0, 1 or 2, so a dup2 onto a standard descriptor
// always makes a fresh, inheritable copy.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// The errno value when it fails.
tw::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tw::unexpected(errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    // pipe2 can hand out 0, 1 or 2 when this process has closed a standard descriptor.
    // F_DUPFD_CLOEXEC picks the lowest free number from 3 up and keeps close-on-exec set.
    if (end->get() <= 2) {
      const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return tw::unexpected(errno);
      end->reset(moved);
    }
  }
  return pipe;
}

// Holds what posix_spawn needs until spawn returns, on success and on early failure alike. The
// destructor destroys just the parts that were initialised, and copying is disabled because two
// owners would destroy the same structures twice.
class SpawnResources {
 public:
  SpawnResources() {
    fa_ok_ = posix_spawn_file_actions_init(&fa_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnResources() {
    if (fa_ok_) posix_spawn_file_actions_destroy(&fa_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
  bool ok() const { return fa_ok_ && attr_ok_; }
  posix_spawn_file_actions_t fa_{};
  posix_spawnattr_t attr_{};
  // Child ends to close in the parent once the child has them.
  std::vector<UniqueFd> fds_;

 private:
  bool fa_ok_ = false, attr_ok_ = false;
};

// Returns -1 where the call is missing or fails; wait_for then falls back to sleeping between
// checks.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

std::string errno_text(int err) {
  char buf[256] = {0};
  // GNU strerror_r may return a static text instead of filling buf; the XSI one returns an int.
  const auto r = ::strerror_r(err, buf, sizeof buf);
  // r is declared const, so the GNU return type appears here as char* const, not char*.
  if constexpr (std::is_same_v<decltype(r), char* const>) {
    return r != nullptr ? std::string(r) : std::string("Unknown error ") + std::to_string(err);
  } else {
    return r == 0 ? std::string(buf) : std::string("Unknown error ") + std::to_string(err);
  }
}

// Gives the symbolic name, such as ENOENT for 2, or a text like ERRNO_9999 for a number without
// one.
std::string errno_code(int err) {
  if (const char* name = ::strerrorname_np(err)) return name;
  return "ERRNO_" + std::to_string(err);
}

Error errno_error(int err) { return Error{errno_code(err), errno_text(err)}; }

// Applies to the whole process: writing to a pipe whose reader is gone then fails with EPIPE
// instead of ending the process. run depends on this when it feeds a child's input.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

bool is_secret_variable(std::string_view name) {
  return name == kTunnelTokenVariable ||
         std::find(kDevelopmentTokenVariables.begin(), kDevelopmentTokenVariables.end(), name) !=
             kDevelopmentTokenVariables.end();
}

// ---- Child ----

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      own_group_(o.own_group_),
      status_(std::exchange(o.status_, std::nullopt)) {}

// Destroys the current child first, which kills and reaps it if it is still running, and then
// moves the other one into the same storage. The self-assignment check is needed because the
// source would otherwise be destroyed before it is moved from. The move constructor is noexcept,
// so the storage cannot be left without a live object.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  if (running()) {
    // The kill comes first so that the blocking wait, which keeps the child from staying a zombie,
    // ends soon.
    signal_group(SIGKILL);
    (void)wait();
  }
  in_.reset();
  out_.reset();
  err_.reset();
}

UniqueFd Child::release_stdin() { return std::move(in_); }
UniqueFd Child::release_stdout() { return std::move(out_); }
UniqueFd Child::release_stderr() { return std::move(err_); }
void Child::close_stdin() { in_.reset(); }

Result<ExitStatus> Child::wait() {
  // A process can be reaped once, so later calls must answer from the cache rather than call
  // waitpid again.
  if (status_) return *status_;
  if (pid_ <= 0) return fail(errno_text(ECHILD));
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(errno_text(errno));
  status_ = decode_status(st);
  return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r;
  do {
    // With WNOHANG, 0 means the child is still running. That and an error both leave status_
    // empty, so the caller cannot tell them apart.
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = decode_status(st);
  return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  if (auto s = try_wait()) return s;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  const UniqueFd pfd(pidfd_open(pid_));
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto s = try_wait()) return s;
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Rounded up, because 0.4 ms cut to 0 would make poll return at once and the loop spin until
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pfd) {
      // A pidfd becomes readable when the process exits. Waits are capped at a minute, which keeps
      // the count within int; a limit of 150 s is served in rounds of 60, 60 and 30.
      pollfd p{pfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    } else {
      // Kernels without pidfd: short sleeps growing to 20 ms.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
  // One last look, for a child that exited between the check above and the deadline.
  return try_wait();
}

bool Child::signal(int sig) {
  // After reaping, the number may belong to an unrelated process, so nothing is sent.
  if (pid_ <= 0 || status_) return false;
  // A negative pid addresses a process group: with a group of its own, child 1234 is signalled as
  // -1234, which reaches its descendants in that group too.
  return ::kill(own_group_ ? -pid_ : pid_, sig) == 0;
}

bool Child::signal_group(int sig) {
  // Without a group of its own the child shares ours: signalling "the group" would hit us.
  return signal(sig);
}

// Asks with SIGTERM, waits up to grace, then uses SIGKILL and a blocking wait. A child that is no
// longer running is not signalled; its stored status is returned.
ExitStatus Child::terminate(std::chrono::milliseconds grace) {
  if (!running()) return status_.value_or(ExitStatus{});
  signal(SIGTERM);
  std::optional<ExitStatus> s = wait_for(grace);
  if (!s) {
    signal(SIGKILL);
    auto w = wait();
    s = w ? *w : ExitStatus{};
  }
  // The leader is reaped, but its group id stays reserved while members remain, so stragglers
  // that ignored TERM can still be swept.
  if (own_group_) ::kill(-pid_, SIGKILL);
  return *s;
}

// ---- spawn ----

Result<Child> spawn(const SpawnOptions& options) {
  if (options.program.empty()) return fail(errno_text(ENOENT));
  SpawnResources res;
  if (!res.ok()) return fail(errno_text(ENOMEM));

  Child child;
  int rc = 0;
  // Queues the redirection of one standard stream and returns 0 or an errno value. For a pipe, the
  // parent's end goes into the Child and the child's end into res.
  const auto setup = [&](Stdio mode, int target, UniqueFd& parent_end) -> int {
    switch (mode) {
      case Stdio::inherit:
        return 0;
      case Stdio::null:
        return posix_spawn_file_actions_addopen(&res.fa_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      case Stdio::pipe: {
        auto pipe = make_pipe();
        if (!pipe) return pipe.error();
        // Direction depends on the stream: the child reads from descriptor 0 and writes to 1 and
        // 2.
        UniqueFd& child_end = target == 0 ? pipe->read : pipe->write;
        parent_end = std::move(target == 0 ? pipe->write : pipe->read);
        const int child_fd = child_end.get();
        // Closing this copy when spawn returns matters for output: as long as the parent held a
        // write end, reading the other end would never reach end of stream.
        res.fds_.push_back(std::move(child_end));
        return posix_spawn_file_actions_adddup2(&res.fa_, child_fd, target);
      }
    }
    return EINVAL;
  };
  // File actions run in the child in the order they were added. The redirections must therefore
  // precede the closefrom below, which would otherwise close the pipe ends they copy from.
  if ((rc = setup(options.in, 0, child.in_)) != 0 || (rc = setup(options.out, 1, child.out_)) != 0 ||
      (rc = setup(options.err, 2, child.err_)) != 0) {
    return fail(errno_text(rc));
  }
  // Everything of ours is close-on-exec, but libraries may have opened descriptors without it.
  if ((rc = posix_spawn_file_actions_addclosefrom_np(&res.fa_, 3)) != 0) return fail(errno_text(rc));
  // The directory changes before the program is executed, so a relative path such as ./tool is
  // looked up from options.cwd, not from the parent's directory.
  if (options.cwd && (rc = posix_spawn_file_actions_addchdir_np(&res.fa_, options.cwd->c_str())) != 0) {
    return fail(errno_text(rc));
  }

  // The child starts with default dispositions and no blocked signals, whatever this process
  // ignores (SIGPIPE) or blocks in the spawning thread.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&res.attr_, &all);
  posix_spawnattr_setsigmask(&res.attr_, &none);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Zero makes the child the leader of a new group whose id equals its pid, which is what
    // signal() relies on when it negates the pid.
    posix_spawnattr_setpgroup(&res.attr_, 0);
  }
  posix_spawnattr_setflags(&res.attr_, flags);

  std::vector<std::string> argv_store;
  argv_store.reserve(options.args.size() + 1);
  argv_store.push_back(options.program);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  // Pointers are taken after argv_store is complete, since growing it could move the strings they
  // point into. env_store and envp below follow the same order.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  if (options.env) {
    // A full environment given by the caller is used as it stands; env_set, env_unset and the
    // withholding of secrets apply just to the inherited one.
    for (const auto& [k, v] : *options.env) env_store.push_back(k + "=" + v);
  } else {
    const auto withheld = [&options](std::string_view name) {
      return is_secret_variable(name) &&
             std::find(options.pass_secrets.begin(), options.pass_secrets.end(), name) == options.pass_secrets.end();
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      // Inherited entries that env_set replaces are dropped so that a name does not appear twice:
      // PATH=/bin with env_set PATH=/opt leaves PATH=/opt alone. A secret is dropped too, unless
      // pass_secrets names it.
      bool drop = options.env_set.contains(std::string(name)) || withheld(name);
      for (const auto& u : options.env_unset) drop = drop || u == name;
      if (!drop) env_store.emplace_back(entry);
    }
    for (const auto& [k, v] : options.env_set) env_store.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A bare name is looked up through PATH; anything with a slash is taken as it is written.
  const bool search = options.program.find('/') == std::string::npos;
  rc = search ? posix_spawnp(&pid, options.program.c_str(), &res.fa_, &res.attr_, argv.data(), envp.data())
              : posix_spawn(&pid, options.program.c_str(), &res.fa_, &res.attr_, argv.data(), envp.data());
  // posix_spawn returns its error number directly and does not report it through errno.
  if (rc != 0) return fail(errno_text(rc));
  child.pid_ = pid;
  child.own_group_ = options.new_process_group;
  return child;
}

// ---- run ----

Result<CapturedRun> run(SpawnOptions options, const RunOptions& run_options) {
  if (options.in == Stdio::pipe) ignore_sigpipe();
  auto started = spawn(options);
  if (!started) return fail(started.error());
  Child& child = *started;
  CapturedRun result;

  std::optional<Clock::time_point> deadline;
  // One deadline covers both the stream loop and the wait for exit after it.
  if (run_options.time_limit) deadline = Clock::now() + *run_options.time_limit;

  UniqueFd in = child.release_stdin();
  UniqueFd out = child.release_stdout();
  UniqueFd err = child.release_stderr();
  for (const UniqueFd* fd : {&in, &out, &err}) {
    // The loop below writes and reads until the pipe would block, which on a blocking descriptor
    // would hang there. The child's ends are separate open file descriptions and stay blocking.
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  std::size_t written = 0;
  // Closing at once lets a child that reads its input see the end of it immediately.
  if (in && run_options.input.empty()) in.reset();

  // After a kill, streams still held by a process outside the group must not hold us forever.
  std::optional<Clock::time_point> drain_until;
  const auto kill_all = [&] {
    child.signal(SIGKILL);
    result.timed_out = true;
    drain_until = Clock::now() + std::chrono::seconds(1);
  };

  char buf[65536];
  const auto pump = [&](UniqueFd& fd, std::string& sink) {
    while (true) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        // Beyond max_output, data is still read but thrown away, so the child does not stall on a
        // full pipe. With a limit of 10, 8 bytes stored and 5 read, 2 are appended and 3 dropped.
        // The inner min keeps the unsigned subtraction from wrapping.
        const std::size_t room = run_options.max_output - std::min(run_options.max_output, sink.size());
        sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of stream or a read error
      return;
    }
  };

  // All three streams are served together; writing the whole input first could deadlock with a
  // child that is itself blocked on unread output.
  while (in || out || err) {
    const auto now = Clock::now();
    if (deadline && !result.timed_out && now >= *deadline) kill_all();
    if (drain_until && now >= *drain_until) break;
    int timeout = -1;
    // After a kill the one-second drain limit replaces the deadline, which has already passed and
    // would make poll return at once.
    const auto until = drain_until ? drain_until : (result.timed_out ? std::nullopt : deadline);
    if (until) {
      timeout = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*until - now).count(), 0, 60'000));
    }
    pollfd p[3];
    nfds_t count = 0;
    if (in) p[count++] = {in.get(), POLLOUT, 0};
    if (out) p[count++] = {out.get(), POLLIN, 0};
    if (err) p[count++] = {err.get(), POLLIN, 0};
    const int r = ::poll(p, count, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Hang-up and error events count as well; the read or write that follows then meets the end
      // of stream or the error and closes the descriptor.
      if (p[i].revents == 0) continue;
      if (p[i].fd == in.get()) {
        while (in && written < run_options.input.size()) {
          const ssize_t n = ::write(in.get(), run_options.input.data() + written, run_options.input.size() - written);
          if (n > 0) {
            written += static_cast<std::size_t>(n);
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
          } else {
            in.reset();  // EPIPE: the child stopped reading; what it did not take is dropped
          }
        }
        if (in && written >= run_options.input.size()) in.reset();
      } else if (p[i].fd == out.get()) {
        pump(out, result.out);
      } else if (p[i].fd == err.get()) {
        pump(err, result.err);
      }
    }
  }
  in.reset();
  out.reset();
  err.reset();

  // The streams are closed; the child may still be running (it closed them itself).
  std::optional<ExitStatus> status;
  while (!status) {
    // With no limit, or once the child has been killed, a blocking wait is enough. Otherwise the
    // loop waits up to the deadline, and kill_all sets timed_out so that the next round comes
    // through here.
    if (!deadline || result.timed_out) {
      auto w = child.wait();
      if (!w) return fail(w.error());
      status = *w;
      break;
    }
    const auto now = Clock::now();
    if (now >= *deadline) {
      kill_all();
      continue;
    }
    status = child.wait_for(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
  }
  result.status = *status;
  return result;
}

}  // namespace tw::process
