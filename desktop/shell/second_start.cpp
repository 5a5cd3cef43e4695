/*
 * Settles which of several starts on one data folder is the running one, and carries a one-line
 * question from a later start to it over a Unix socket. The flock decides who runs; the socket
 * only transports the question and the answer. claim_instance therefore takes the lock before it
 * touches the socket path, and its listener goes to serve_second_starts, which handles one
 * connection at a time. A start that is refused the claim calls ask_running_instance, which probes
 * the lock again whenever nobody listens. Both sides check the peer's user id before they exchange
 * any text.
 */
#include "desktop/shell/second_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "common/process.hpp"

namespace tw::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQuestion = "present\n";
constexpr std::string_view kPresented = "presented\n";
constexpr std::string_view kHeadless = "headless\n";
constexpr std::size_t kMaxLine = 32;
// Applies to each receive and send on an accepted connection. Connections are served one after
// another, so a client that sends nothing holds up the next one for two seconds.
constexpr auto kAnswerReadLimit = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::string with_errno(std::string_view text, int err) { return std::string(text) + process::errno_text(err); }

// The socket's address. A data folder too deep for a socket address is reached through its open
// descriptor, which the address then names (the kernel resolves it like any other path).
class SocketAddress {
 public:
  static Result<SocketAddress> of(const fs::path& data_dir) {
    SocketAddress a;
    std::string path = (data_dir / kInstanceSocketName).string();
    // The terminating zero needs a byte too: with Linux's 108-byte sun_path, 107 characters still
    // fit and 108 take the detour.
    if (path.size() >= sizeof a.addr_.sun_path) {
      a.dir_ = UniqueFd(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!a.dir_) return fail(with_errno("打开数据目录失败：", errno));
      // For descriptor 7 this gives "/proc/self/fd/7/tidewell-instance.sock", 38 characters
      // however deep the folder is. The name means something only in this process and only while
      // the descriptor is open.
      path = "/proc/self/fd/" + std::to_string(a.dir_.get()) + "/" + std::string(kInstanceSocketName);
    }
    a.addr_.sun_family = AF_UNIX;
    std::memcpy(a.addr_.sun_path, path.c_str(), path.size() + 1);
    return a;
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }
  const char* path() const { return addr_.sun_path; }

 private:
  sockaddr_un addr_{};
  UniqueFd dir_;  // held while the address is used
};

// The kernel records these credentials itself, so the peer cannot state them. A failed lookup
// counts as another user.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void set_time_limits(int fd, std::chrono::milliseconds limit) {
  // A zero timeval would mean waiting without end, so the shortest limit is 1 ms. 1500 ms becomes
  // 1 s and 500000 µs.
  const auto ms = std::max<std::chrono::milliseconds::rep>(limit.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // Without MSG_NOSIGNAL, a peer that has already closed would end this process with SIGPIPE;
    // here it is an ordinary false. An expired time limit also ends in false.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line of at most kMaxLine bytes, with its newline; nothing when the peer stops first.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < kMaxLine) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.push_back(c);
    if (c == '\n') return line;
  }
  return std::nullopt;
}

// O_NOFOLLOW makes a symbolic link under the lock's name an error instead of locking the file it
// points to. The mode counts only when `flags` has O_CREAT.
UniqueFd open_lock(const fs::path& data_dir, int flags) {
  return UniqueFd(::open((data_dir / kInstanceLockName).c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// Whether nobody holds the data folder any more.
bool lock_let_go(const fs::path& data_dir) {
  UniqueFd fd = open_lock(data_dir, O_RDONLY);
  // A lock file that was never made has no holder. Other open errors count as held, so the asker
  // keeps trying until its limit instead of starting beside a running instance.
  if (!fd) return errno == ENOENT;
  // A shared lock is refused while the exclusive one is held, yet several waiting starts can probe
  // at once without refusing each other.
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0;  // released again when `fd` closes
}

}  // namespace

Result<std::optional<InstanceClaim>> claim_instance(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail("创建数据目录失败：" + ec.message());
  InstanceClaim claim;
  // The flock lives as long as this open descriptor. Each failure return below destroys `claim`
  // and so gives the folder up again.
  claim.lock = open_lock(data_dir, O_RDWR | O_CREAT);
  if (!claim.lock) return fail(with_errno("打开实例锁失败：", errno));
  if (::flock(claim.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceClaim>();
    return fail(with_errno("获取实例锁失败：", errno));
  }
  auto address = SocketAddress::of(data_dir);
  if (!address) return fail(address.error());
  // Whatever is at the path was left by an earlier run: only the lock holder listens there.
  if (::unlink(address->path()) != 0 && errno != ENOENT) return fail(with_errno("清理实例套接字失败：", errno));
  // Non-blocking: a question that went away between poll and accept leaves nothing to wait for.
  claim.listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!claim.listener) return fail(with_errno("创建实例套接字失败：", errno));
  // The file is made with the socket's own mode less the umask: never wider than 0600.
  if (::fchmod(claim.listener.get(), 0600) != 0 || ::bind(claim.listener.get(), address->get(), address->size()) != 0 ||
      ::listen(claim.listener.get(), 8) != 0 || ::chmod(address->path(), 0600) != 0) {
    // Saved first, because the unlink may overwrite errno.
    const int err = errno;
    (void)::unlink(address->path());
    return fail(with_errno("监听实例套接字失败：", err));
  }
  return std::optional<InstanceClaim>(std::move(claim));
}

Result<SecondStartOutcome> ask_running_instance(const fs::path& data_dir, const Clock& clock,
                                                std::chrono::milliseconds limit) {
  const auto deadline = clock.now() + limit;
  auto address = SocketAddress::of(data_dir);
  if (!address) return fail(address.error());
  for (;;) {
    // A new socket for each try, since the state of one whose connect failed is not dependable.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(with_errno("创建套接字失败：", errno));
    if (::connect(fd.get(), address->get(), address->size()) == 0) {
      // Only an instance of this user is asked.
      if (!peer_is_this_user(fd.get())) return fail("数据目录的实例套接字不属于当前用户");
      // Retries use up the same limit: of 5 s with 1.2 s spent waiting for the socket, 3.8 s
      // remain as the longest wait of each send or receive.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
      set_time_limits(fd.get(), std::max(left, std::chrono::milliseconds(1)));
      if (!send_all(fd.get(), kQuestion)) return fail(with_errno("无法询问正在运行的 Tidewell：", errno));
      const auto line = read_line(fd.get());
      if (!line) return fail("正在运行的 Tidewell 没有回应");
      if (*line == kPresented) return SecondStartOutcome{SecondStartAnswer::presented};
      if (*line == kHeadless) return SecondStartOutcome{SecondStartAnswer::headless};
      return fail("正在运行的 Tidewell 的回应无效");
    }
    const int err = errno;
    // ENOENT means there is no socket file, ECONNREFUSED that the file has no listener behind it.
    // Waiting can cure only these two; other errors end the question at once.
    if (err != ENOENT && err != ECONNREFUSED) return fail(with_errno("连接正在运行的 Tidewell 失败：", err));
    // Nobody listens yet: the instance is starting, or it has just ended.
    if (lock_let_go(data_dir)) return SecondStartOutcome{std::nullopt, true};
    // Checked after the try and the lock probe, so even a zero limit gets one attempt, and a
    // holder that has ended is reported as gone rather than as silent.
    if (clock.now() >= deadline) return fail("正在运行的 Tidewell 没有回应");
    clock.sleep_for(kRetryPause);
  }
}

void serve_second_starts(UniqueFd listener, const std::function<SecondStartAnswer()>& answer,
                         const std::stop_token& stop) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return;
  // The poll below has no timeout and cannot see a stop token, so the stop is turned into a
  // readable descriptor. Declared after `wake`, the callback is unregistered before that
  // descriptor closes. A stop requested earlier runs it right here.
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over questions still queued.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // On Linux the accepted socket does not inherit the listener's non-blocking mode; it blocks,
    // which is what gives the time limits their effect.
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    if (!peer_is_this_user(conn.get())) continue;
    set_time_limits(conn.get(), kAnswerReadLimit);
    // A timeout, an early close or an overlong line yields nullopt, which equals no string, so
    // `answer` runs only for a complete, exact question.
    if (read_line(conn.get()) != std::string(kQuestion)) continue;
    const SecondStartAnswer a = answer();
    (void)send_all(conn.get(), a == SecondStartAnswer::presented ? kPresented : kHeadless);
  }
}

}  // namespace tw::shell
