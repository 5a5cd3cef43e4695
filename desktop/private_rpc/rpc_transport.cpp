#include "desktop/private_rpc/detail/rpc_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "common/crypto.hpp"
#include "common/framed_socket.hpp"
#include "common/process.hpp"
#include "desktop/private_rpc/detail/rpc_methods.hpp"

namespace tw::private_rpc {

namespace {

namespace t {
inline constexpr std::string_view kBlockingFailed = "配置私有 RPC 连接阻塞模式失败";
inline constexpr std::string_view kReadTimeoutFailed = "配置私有 RPC 连接读取超时失败";
inline constexpr std::string_view kWriteTimeoutFailed = "配置私有 RPC 连接写入超时失败";
inline constexpr std::string_view kReadHeaderFailed = "读取私有 RPC 帧长度失败";
inline constexpr std::string_view kReadBodyFailed = "读取私有 RPC 请求正文失败";
inline constexpr std::string_view kEncodeFailed = "序列化私有 RPC 响应失败";
inline constexpr std::string_view kEncodeErrorFailed = "序列化私有 RPC 错误响应失败";
inline constexpr std::string_view kWriteFailed = "写入私有 RPC 响应失败";
inline constexpr std::string_view kCreateFolderFailed = "创建私有 RPC 数据目录失败：";
inline constexpr std::string_view kInspectFolderFailed = "检查私有 RPC 数据目录失败：";
inline constexpr std::string_view kFolderUntrusted = "私有 RPC 数据目录不是可信目录";
inline constexpr std::string_view kFolderModeFailed = "设置私有 RPC 数据目录权限失败：";
inline constexpr std::string_view kInspectSocketFailed = "检查私有 RPC socket 失败：";
inline constexpr std::string_view kSocketPathOccupied = "私有 RPC socket 路径被非普通文件占用";
inline constexpr std::string_view kSocketInUse = "私有 RPC socket 正被另一个 Tidewell 进程使用";
inline constexpr std::string_view kRemoveStaleFailed = "清理陈旧私有 RPC socket 失败：";
inline constexpr std::string_view kBindFailed = "绑定私有 RPC socket 失败：";
inline constexpr std::string_view kSocketModeFailed = "设置私有 RPC socket 权限失败：";
inline constexpr std::string_view kNonBlockingFailed = "设置私有 RPC listener 非阻塞模式失败：";
inline constexpr std::string_view kLockOpenFailed = "打开 Tidewell 实例锁失败：";
inline constexpr std::string_view kLockHeld = "Tidewell 已在运行：同一数据目录只能运行一个 Tidewell";
inline constexpr std::string_view kLockFailed = "获取 Tidewell 实例锁失败：";
}  // namespace t

std::string with_errno(std::string_view prefix, int err) { return std::string(prefix) + process::errno_text(err); }

// Reads exactly `n` bytes before `deadline`: the per-read socket time limit alone would let a peer
// that trickles one byte at a time hold a worker forever.
bool read_exact(int fd, char* out, std::size_t n, const Clock& clock, Clock::TimePoint deadline) {
  std::size_t done = 0;
  while (done < n) {
    const auto now = clock.now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;  // the deadline is checked again above
    const ssize_t r = ::recv(fd, out + done, n - done, 0);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

Result<std::string> encode(const Json& envelope) {
  try {
    return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return fail(t::kEncodeFailed);
  }
}

struct Wiped {
  std::string& s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

// Steps 4 to 8 of one request: the envelope that answers the body, as a value, or as text for a
// result written already.
std::variant<Json, std::string> answer(std::string_view body, std::string_view expected_secret,
                                       const Dispatcher& dispatch) {
  auto request = decode_request(body);
  if (!request) return error_value(codes::kInvalidRequest, messages::kInvalidRequest);
  Wiped secret{request->secret};
  if (!crypto::constant_time_equals(request->secret, expected_secret)) {
    return error_value(codes::kUnauthorized, messages::kUnauthorized);
  }
  if (!is_valid_request_id(request->request_id)) return error_value(codes::kInvalidRequest, messages::kInvalidRequestId);
  if (!is_allowed_method(request->method)) return error_value(codes::kMethodNotAllowed, messages::kMethodNotAllowed);
  RpcOutcome outcome = unexpected<RpcError>(rpc_error(codes::kInternalError, messages::kInternalError));
  try {
    outcome = dispatch(request->method, std::move(request->params));
  } catch (const std::exception&) {
    // The dispatcher is the boundary of every core; what escapes it is the bridge's own failure.
  }
  try {
    if (!outcome) return error_value(outcome.error().code, outcome.error().message);
    if (auto* written = std::get_if<WrittenResult>(&*outcome)) return success_text(*written);
    return success_value(std::move(std::get<Json>(*outcome)));
  } catch (const std::exception&) {
    return error_value(codes::kSerializationFailed, messages::kSerializationFailed);
  }
}

}  // namespace

// ---- one connection ---------------------------------------------------------------------------

Status configure_accepted_stream(int fd, std::chrono::milliseconds io_timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(t::kBlockingFailed);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(io_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((io_timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(t::kReadTimeoutFailed);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(t::kWriteTimeoutFailed);
  return {};
}

bool peer_has_uid(int fd, unsigned uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == uid;
}

Status write_frame(int fd, std::string_view body) {
  if (body.size() > kMaxResponseBytes) return fail(messages::kResponseTooLarge);
  const auto header = framed::encode_length(static_cast<std::uint32_t>(body.size()));
  if (!write_all(fd, reinterpret_cast<const char*>(header.data()), header.size())) return fail(t::kWriteFailed);
  if (!write_all(fd, body.data(), body.size())) return fail(t::kWriteFailed);
  return {};
}

Status write_error_response(int fd, std::string_view code, std::string_view message) {
  auto body = encode(error_value(code, message));
  if (!body) return fail(t::kEncodeErrorFailed);
  return write_frame(fd, *body);
}

Status handle_connection(int fd, std::string_view expected_secret, const Dispatcher& dispatch, const Clock& clock,
                         std::chrono::milliseconds io_timeout) {
  unsigned char header[framed::kHeaderBytes];
  if (!read_exact(fd, reinterpret_cast<char*>(header), sizeof header, clock, clock.now() + io_timeout)) {
    return fail(t::kReadHeaderFailed);
  }
  const std::uint32_t length = framed::decode_length(header);
  if (length == 0 || length > kMaxRequestBytes) {
    return write_error_response(fd, codes::kRequestTooLarge, messages::kRequestSize);
  }
  std::optional<std::variant<Json, std::string>> envelope;
  {
    std::string body(length, '\0');
    Wiped wipe{body};
    if (!read_exact(fd, body.data(), body.size(), clock, clock.now() + io_timeout)) return fail(t::kReadBodyFailed);
    envelope = answer(body, expected_secret, dispatch);
  }
  Result<std::string> encoded = fail(t::kEncodeFailed);
  if (auto* text = std::get_if<std::string>(&*envelope)) {
    encoded = std::move(*text);
  } else {
    encoded = encode(std::get<Json>(*envelope));
  }
  envelope.reset();
  if (!encoded) return fail(encoded.error());
  if (encoded->size() > kMaxResponseBytes) {
    return write_error_response(fd, codes::kResponseTooLarge, messages::kResponseTooLarge);
  }
  return write_frame(fd, *encoded);
}

// ---- the socket file --------------------------------------------------------------------------

bool fits_socket_address(const fs::path& path) { return path.native().size() < sizeof(sockaddr_un::sun_path); }

SocketLocation socket_location(const fs::path& app_data_dir, const fs::path& short_socket_root, unsigned uid) {
  SocketLocation where;
  where.folder = app_data_dir / kFolderName;
  where.socket_path = where.folder / kSocketName;
  if (fits_socket_address(where.socket_path)) return where;
  // One folder per data directory, so two installations of one user never share a socket.
  const std::string digest = crypto::sha256_hex(app_data_dir.native()).substr(0, 16);
  where.socket_path = short_socket_root / ("tidewell-" + std::to_string(uid)) / digest / kSocketName;
  where.short_folder = true;
  return where;
}

namespace {

// Opens the folder itself (never through a final symbolic link) so that the mode is set on what was
// inspected.
Status secure_folder(const fs::path& folder, std::optional<unsigned> owner) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(t::kFolderUntrusted);
    return fail(with_errno(t::kInspectFolderFailed, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(with_errno(t::kInspectFolderFailed, errno));
  if (!S_ISDIR(st.st_mode)) return fail(t::kFolderUntrusted);
  if (owner && st.st_uid != *owner) return fail(t::kFolderUntrusted);
  if (::fchmod(fd.get(), 0700) != 0) return fail(with_errno(t::kFolderModeFailed, errno));
  return {};
}

Status make_folder(const fs::path& folder, bool with_parents) {
  if (with_parents) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(std::string(t::kCreateFolderFailed) + ec.message());
    return {};
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(with_errno(t::kCreateFolderFailed, errno));
  return {};
}

}  // namespace

Status prepare_private_folder(const fs::path& folder) {
  if (auto made = make_folder(folder, true); !made) return made;
  return secure_folder(folder, std::nullopt);
}

Status prepare_short_folder(const fs::path& folder, unsigned uid) {
  // The root is shared by every user: each level below it must be ours and private before use.
  const fs::path per_user = folder.parent_path();
  if (auto made = make_folder(per_user, false); !made) return made;
  if (auto secured = secure_folder(per_user, uid); !secured) return secured;
  if (auto made = make_folder(folder, false); !made) return made;
  return secure_folder(folder, uid);
}

Result<UniqueFd> acquire_instance_lock(const fs::path& lock_file) {
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(with_errno(t::kLockOpenFailed, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(t::kLockHeld);
    return fail(with_errno(t::kLockFailed, errno));
  }
  return fd;
}

namespace {

std::optional<sockaddr_un> address_of(const fs::path& path) {
  if (!fits_socket_address(path)) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

// What a connection attempt says of the path; `unknown` leaves the errno in `err`.
enum class Probe { refused, answered, unknown };

Probe probe_socket(const fs::path& path, int& err) {
  const auto addr = address_of(path);
  if (!addr) return Probe::refused;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    err = errno;
    return Probe::unknown;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return Probe::answered;
  err = errno;
  // A full backlog means somebody listens.
  if (err == EAGAIN || err == EINPROGRESS) return Probe::answered;
  if (err == ECONNREFUSED || err == ENOENT || err == ENOTSOCK) return Probe::refused;
  return Probe::unknown;
}

}  // namespace

Status remove_stale_socket(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(with_errno(t::kInspectSocketFailed, errno));
  }
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return fail(t::kSocketPathOccupied);
  int err = 0;
  switch (probe_socket(path, err)) {
    case Probe::answered:
      return fail(t::kSocketInUse);
    case Probe::unknown:
      return fail(with_errno(t::kInspectSocketFailed, err));
    case Probe::refused:
      break;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(with_errno(t::kRemoveStaleFailed, errno));
  return {};
}

Result<UniqueFd> bind_listener(const fs::path& path) {
  const auto addr = address_of(path);
  if (!addr) return fail(with_errno(t::kBindFailed, ENAMETOOLONG));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(with_errno(t::kBindFailed, errno));
  // The kernel creates the socket file with the mode of the socket itself less the umask, so the
  // file is never wider than 0600 at any moment, without touching the process-wide umask.
  if (::fchmod(fd.get(), 0600) != 0) return fail(with_errno(t::kBindFailed, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail(with_errno(t::kBindFailed, errno));
  }
  const auto undo = [&](std::string_view prefix, int err) {
    ::unlink(path.c_str());
    return fail(with_errno(prefix, err));
  };
  if (::listen(fd.get(), SOMAXCONN) != 0) return undo(t::kBindFailed, errno);
  if (::chmod(path.c_str(), 0600) != 0) return undo(t::kSocketModeFailed, errno);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return undo(t::kNonBlockingFailed, errno);
  return fd;
}

// ---- the listener -----------------------------------------------------------------------------

namespace {

// The bounded hand-over between the listener and the workers.
class ConnectionQueue {
 public:
  explicit ConnectionQueue(std::size_t capacity) : capacity_(capacity) {}

  enum class Offer { taken, full, no_receivers };

  Offer try_push(UniqueFd& connection) {
    std::lock_guard lock(mutex_);
    if (receivers_ == 0) return Offer::no_receivers;
    // A worker that waits for work takes the next connection as soon as it runs again: what it will
    // take does not wait in the queue, even though the worker has not been scheduled yet.
    if (items_.size() >= capacity_ + idle_) return Offer::full;
    items_.push_back(std::move(connection));
    ready_.notify_one();
    return Offer::taken;
  }

  // Closes the connection just served and takes the next one; none once the queue is closed and
  // empty. The close and the take are one step under the queue's lock: a client that saw the
  // connection end and connects again at once finds the worker's place in the queue already free,
  // so a caller that keeps no more connections open than workers plus queue is never refused.
  std::optional<UniqueFd> close_and_pop(UniqueFd served) {
    std::unique_lock lock(mutex_);
    if (served) {
      served.reset();
      ++idle_;
    }
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    UniqueFd d = std::move(items_.front());
    items_.pop_front();
    --idle_;
    return d;
  }

  // A worker counts as idle from its start, before its thread first runs, until it takes a
  // connection, and again from the moment it has closed one.
  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    ++idle_;
  }
  void receiver_ended() {
    std::lock_guard lock(mutex_);
    --receivers_;
    --idle_;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<UniqueFd> items_;
  std::size_t capacity_;
  std::size_t receivers_ = 0;
  std::size_t idle_ = 0;  // workers without a connection in hand
  bool closed_ = false;
};

void serve_one(const UniqueFd& connection, std::string_view secret, const Dispatcher& dispatch, const Clock& clock,
               const TransportSettings& settings, unsigned uid) {
  if (!configure_accepted_stream(connection.get(), settings.io_timeout)) return;
  // Checked before a byte is read: the socket's mode keeps other users out, this keeps them out
  // even when the mode was widened.
  if (!peer_has_uid(connection.get(), uid)) {
    (void)write_error_response(connection.get(), codes::kUnauthorized, messages::kUnauthorized);
    return;
  }
  (void)handle_connection(connection.get(), secret, dispatch, clock, settings.io_timeout);
}

void worker_loop(ConnectionQueue& queue, std::string secret, std::shared_ptr<const Dispatcher> dispatch,
                 const Clock& clock, const TransportSettings& settings, unsigned uid) {
  Wiped wipe{secret};
  for (auto connection = queue.close_and_pop(UniqueFd()); connection;
       connection = queue.close_and_pop(std::move(*connection))) {
    try {
      serve_one(*connection, secret, *dispatch, clock, settings, uid);
    } catch (const std::exception&) {
      // One connection's failure (memory, most likely) ends that connection only.
    }
  }
  queue.receiver_ended();
}

}  // namespace

void run_listener(UniqueFd listener, std::shared_ptr<std::atomic<bool>> stop, std::string secret,
                  std::shared_ptr<const Dispatcher> dispatch, const Clock& clock, TransportSettings settings) {
  Wiped wipe{secret};
  const unsigned uid = ::geteuid();
  ConnectionQueue queue(settings.queue_capacity);
  std::vector<std::thread> workers;
  workers.reserve(settings.workers);
  for (std::size_t i = 0; i < settings.workers; ++i) {
    queue.add_receiver();
    try {
      workers.emplace_back(worker_loop, std::ref(queue), secret, dispatch, std::cref(clock), std::cref(settings), uid);
    } catch (const std::system_error&) {
      // Serve with the workers the system gave; none at all ends the loop below at once.
      queue.receiver_ended();
      break;
    }
  }

  while (!stop->load(std::memory_order_acquire)) {
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // Nothing waiting: the pause ends early when a connection arrives, so a caller never waits
      // for it, and the stop flag is still looked at within one pause. Any other failure (out of
      // descriptors, most likely) leaves the connection waiting, so the pause is slept in full.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        pollfd p{listener.get(), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(settings.accept_pause.count()));
      } else {
        clock.sleep_for(settings.accept_pause);
      }
      continue;
    }
    if (stop->load(std::memory_order_acquire)) break;
    const auto offer = queue.try_push(connection);
    if (offer == ConnectionQueue::Offer::taken) continue;
    if (offer == ConnectionQueue::Offer::no_receivers) break;
    if (configure_accepted_stream(connection.get(), settings.io_timeout)) {
      (void)write_error_response(connection.get(), codes::kBusy, messages::kBusy);
    }
  }

  queue.close();
  for (auto& w : workers) w.join();
}

}  // namespace tw::private_rpc
