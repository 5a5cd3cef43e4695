/*
 * Runs a Codex app-server as a child process and talks to it in lines of JSON over its pipes.
 * Starting a session spawns the child and hands stdout and stderr to two detached threads. The
 * stdout thread parses frames into a bounded channel; a request writes to stdin, then takes items
 * from that channel until its answer comes. The handshake in initialize comes before other
 * requests. The stderr thread only measures records and notes fixed codes in the diagnostic log,
 * never the server's own text. Destroying the session kills a running child and closes the
 * channel, which lets the threads finish.
 */
#include "desktop/codex_reader/detail/app_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "desktop/codex_reader/detail/session_files.hpp"

namespace tw::codex {

namespace {

// Every rotation, deletion and append of the diagnostic log happens under this lock, whichever
// session writes.
std::mutex& diagnostic_log_lock() {
  static std::mutex m;
  return m;
}

std::string first_500(std::string_view text) { return std::string(text::take_chars(text, 500)); }

constexpr std::string_view kStdoutFrameTooLarge = "CODEX_STDOUT_FRAME_TOO_LARGE";
constexpr std::string_view kStdoutReadFailed = "CODEX_STDOUT_READ_FAILED";

const std::string kTimedOut = "timed out waiting on channel";
const std::string kClosed = "channel is empty and sending half is closed";

// A wait on the channel wakes at least this often to read the clock again, so that a deadline
// measured on a clock other than the machine's is seen to pass.
constexpr std::chrono::milliseconds kChannelClockCheck{50};

// The per-user folder of the diagnostic log: created 0700, or taken when it is a real folder of
// ours (its mode tightened); anything else means no log.
std::optional<std::filesystem::path> private_temp_folder(const std::filesystem::path& tmp) {
  if (tmp.empty()) return std::nullopt;
  const std::filesystem::path folder = tmp / ("tidewell-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // lstat judges the name itself, so a link is refused even when it points to a folder of ours.
  // The next line tightens an existing folder: mode 0755 leaves 055 under the mask and is set to
  // 0700.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

}  // namespace

// ---- the command ----

CodexAppServerCommand resolve_codex_app_server_command(const CodexAppServerConfig& config) {
  if (config.command) return *config.command;
  struct stat st {};
  const std::string desktop(kDesktopCodexProgram);
  if (::stat(desktop.c_str(), &st) == 0) return {desktop, {"app-server", "--stdio"}};
  // A shell started with -lc is not interactive and does not read .zshrc by itself, so it is
  // sourced here. Its output is discarded because anything it printed would land in stdout among
  // the frames.
  return {std::string(kLoginShell), {"-lc", "source ~/.zshrc >/dev/null 2>&1 || true; codex app-server --stdio"}};
}

// ---- diagnostic log ----

std::filesystem::path CodexDiagnosticLog::path() const {
  // Creates the folder if needed, so asking for the path can change the disk. An empty path means
  // no log, and the functions that empty or append to the log return at once on it.
  auto folder = private_temp_folder(temp_folder_);
  if (!folder) return {};
  return *folder / kDiagnosticLogName;
}

// Runs once per log object, so its first session empties the log and later ones add to it. A
// session starting at the same moment waits until that is done.
void CodexDiagnosticLog::initialize_once(const std::filesystem::path& log_path) {
  std::call_once(initialized_, [&] { initialize_codex_diagnostic_log(log_path); });
}

namespace {
std::filesystem::path previous_generation(const std::filesystem::path& log_path) {
  std::filesystem::path p = log_path;
  // Replaces the extension instead of adding one: name.log becomes name.log.1.
  p.replace_extension("log.1");
  return p;
}
}  // namespace

void initialize_codex_diagnostic_log(const std::filesystem::path& log_path) {
  if (log_path.empty()) return;
  std::lock_guard lock(diagnostic_log_lock());
  ::unlink(log_path.c_str());
  ::unlink(previous_generation(log_path).c_str());
}

void append_codex_diagnostic(const std::filesystem::path& log_path, std::string_view code) {
  if (log_path.empty()) return;
  std::lock_guard lock(diagnostic_log_lock());
  struct stat st {};
  // Rotates before the write if the new line would pass the bound; landing exactly on it is
  // allowed. With a code of 24 characters and its line feed, a log of 2,097,127 bytes still takes
  // the line, while one of 2,097,130 is moved aside first.
  if (::lstat(log_path.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) + code.size() + 1 > kDiagnosticLogRotateBytes) {
    const auto old = previous_generation(log_path);
    ::unlink(old.c_str());
    ::rename(log_path.c_str(), old.c_str());
  }
  // A new log is created exclusively; an existing one is taken only when it is our own regular
  // file, never through a link.
  UniqueFd fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd && errno == EEXIST) fd.reset(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  struct stat fst {};
  // Checked on the open descriptor and not on the name, so the answer concerns the very file that
  // is written.
  if (::fstat(fd.get(), &fst) == 0 && S_ISREG(fst.st_mode) && fst.st_uid == ::getuid()) {
    std::string line(code);
    line.push_back('\n');
    const ssize_t ignored = ::write(fd.get(), line.data(), line.size());
    (void)ignored;
  }
}

// ---- line reads ----

Result<std::optional<std::string>> read_bounded_codex_jsonl_frame(BoundedReader& reader, std::size_t limit) {
  std::string scratch;
  const auto line = reader.read_line(limit, limit + 2, scratch);
  switch (line.status) {
    case BoundedReader::LineStatus::line:
      return std::optional<std::string>(std::string(line.bytes));
    case BoundedReader::LineStatus::end:
      return std::optional<std::string>();
    case BoundedReader::LineStatus::too_long:
      return fail_coded(kStdoutFrameTooLarge,
                        "Codex app-server stdout 单帧超过 " + std::to_string(limit) + " 字节，已停止读取");
    case BoundedReader::LineStatus::read_error:
      break;
  }
  return fail_coded(kStdoutReadFailed, "读取 Codex app-server stdout 失败");
}

StderrRecord consume_codex_stderr_record(BoundedReader& reader, std::size_t limit) {
  // The count includes the line feed. At limit 65536, a record of 65535 bytes plus line feed is
  // within it and one of 65536 plus line feed is over, but 65536 bytes cut off by the end of the
  // stream are within.
  const long long n = reader.skip_line();
  if (n < 0) return StderrRecord::read_failed;
  if (n == 0) return StderrRecord::end;
  return static_cast<unsigned long long>(n) > limit ? StderrRecord::over_limit : StderrRecord::within_limit;
}

// ---- the channel ----

struct CodexAppServerSession::Shared {
  using Item = std::variant<Json, Error>;
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<Item> items;
  bool sender_closed = false;
  bool receiver_closed = false;

  // Waits while full; false when the receiver is gone.
  bool send(Item item) {
    std::unique_lock lock(mutex);
    // A full channel holds back the stdout thread, and through the pipe the server, instead of
    // growing in memory. Closing the receiver has to end this wait too, or the thread would stay
    // blocked after the session is gone.
    writable.wait(lock, [&] { return receiver_closed || items.size() < kAppServerChannelCapacity; });
    if (receiver_closed) return false;
    items.push_back(std::move(item));
    readable.notify_one();
    return true;
  }
  void close_sender() {
    std::lock_guard lock(mutex);
    // Items already queued are still handed out; receive reports the closing only once the queue
    // is empty.
    sender_closed = true;
    readable.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex);
    receiver_closed = true;
    items.clear();
    writable.notify_all();
  }
  // An item, or the channel's reason for giving none by the deadline (read on `clock`).
  std::variant<Item, std::string> receive(const Clock& clock, Clock::TimePoint deadline) {
    std::unique_lock lock(mutex);
    while (items.empty() && !sender_closed) {
      const auto left = deadline - clock.now();
      if (left <= Clock::Duration::zero()) return kTimedOut;
      readable.wait_for(lock, std::min<Clock::Duration>(left, kChannelClockCheck));
    }
    if (items.empty()) return kClosed;
    Item item = std::move(items.front());
    items.pop_front();
    writable.notify_one();
    return item;
  }
};

struct CodexAppServerSession::Impl {
  process::Child child;
  UniqueFd stdin_fd;
  std::shared_ptr<Shared> shared;
  std::chrono::milliseconds deadline{kAppServerResponseDeadline};
  const Clock* clock = nullptr;

  ~Impl() {
    // Forced termination of the child and anything it started, then the reap; failures are
    // ignored. The readers see the end of their pipes and finish on their own.
    if (child.running()) {
      child.signal_group(SIGKILL);
      child.signal(SIGKILL);
      (void)child.wait();
    }
    stdin_fd.reset();
    // Wakes a stdout thread blocked on a full channel. That thread holds its own reference to the
    // channel, which therefore outlives this object.
    if (shared) shared->close_receiver();
  }
};

namespace {

void stdout_reader(UniqueFd fd, std::shared_ptr<CodexAppServerSession::Shared> shared, std::filesystem::path log) {
  BoundedReader reader(fd.get(), UINT64_MAX, kReadBufferSize);
  for (;;) {
    auto frame = read_bounded_codex_jsonl_frame(reader, kAppServerFrameLimit);
    if (!frame) {
      // Logged before the send, which can block on a full channel.
      append_codex_diagnostic(log, frame.error().has_code(kStdoutFrameTooLarge) ? kStdoutFrameTooLarge
                                                                                : kStdoutReadFailed);
      shared->send(frame.error());
      break;
    }
    if (!*frame) break;
    auto value = parse_json(**frame, JsonLimits{.max_depth = 256});
    // A line that does not parse is dropped, so stray output on stdout does not end the session.
    if (!value) continue;
    if (!shared->send(std::move(*value))) break;
  }
  shared->close_sender();
  fd.reset();
}

// Keeps draining stderr even without a log, since a full pipe would block the server. A read
// failure ends only this thread; requests go on over stdout.
void stderr_reader(UniqueFd fd, std::filesystem::path log) {
  BoundedReader reader(fd.get(), UINT64_MAX, kReadBufferSize);
  for (;;) {
    const StderrRecord r = consume_codex_stderr_record(reader, kAppServerStderrRecordLimit);
    if (r == StderrRecord::end) break;
    if (r == StderrRecord::read_failed) {
      append_codex_diagnostic(log, "CODEX_APP_SERVER_STDERR_READ_FAILED");
      break;
    }
    append_codex_diagnostic(log, r == StderrRecord::within_limit ? "CODEX_APP_SERVER_STDERR_REPORTED"
                                                                 : "CODEX_APP_SERVER_STDERR_RECORD_TRUNCATED");
  }
  fd.reset();
}

}  // namespace

Result<std::unique_ptr<CodexAppServerSession>> CodexAppServerSession::start(const CodexAppServerConfig& config,
                                                                            const Clock& clock) {
  // Without this, writing to a server that has exited would end the whole process with SIGPIPE;
  // with it, write_value sees the failed write and returns an error.
  process::ignore_sigpipe();
  const CodexAppServerCommand command = resolve_codex_app_server_command(config);
  std::filesystem::path log;
  if (config.diagnostic_log) {
    log = config.diagnostic_log->path();
    config.diagnostic_log->initialize_once(log);
  }

  process::SpawnOptions spawn;
  spawn.program = command.program;
  spawn.args = command.args;
  spawn.in = process::Stdio::pipe;
  spawn.out = process::Stdio::pipe;
  spawn.err = process::Stdio::pipe;
  spawn.env_set = config.child_environment;
  // Its own group, so that dropping the session also ends what a login shell started.
  spawn.new_process_group = true;
  auto child = process::spawn(spawn);
  if (!child) return fail("启动 Codex app-server 失败：" + first_500(child.error().text));

  // From here on the session owns the child, so a failing return below destroys the session and
  // ends the process with it.
  std::unique_ptr<CodexAppServerSession> session(new CodexAppServerSession());
  session->impl_ = std::make_unique<Impl>();
  Impl& impl = *session->impl_;
  impl.child = std::move(*child);
  impl.deadline = config.response_deadline;
  // Kept as a pointer: the clock has to outlive the session.
  impl.clock = &clock;
  impl.shared = std::make_shared<Shared>();
  impl.stdin_fd = impl.child.release_stdin();
  if (!impl.stdin_fd) return fail("Codex app-server stdin 不可用");
  UniqueFd out_fd = impl.child.release_stdout();
  if (!out_fd) return fail("Codex app-server stdout 不可用");
  UniqueFd err_fd = impl.child.release_stderr();
  if (!err_fd) return fail("Codex app-server stderr 不可用");
  // A thread that cannot start drops the descriptor it was given, which closes it.
  try {
    std::thread(stdout_reader, std::move(out_fd), impl.shared, log).detach();
  } catch (const std::exception& e) {
    return fail(std::string("启动 Codex app-server 失败：") + first_500(e.what()));
  }
  try {
    std::thread(stderr_reader, std::move(err_fd), log).detach();
  } catch (const std::exception& e) {
    return fail(std::string("启动 Codex app-server 失败：") + first_500(e.what()));
  }
  return session;
}

CodexAppServerSession::~CodexAppServerSession() = default;

int CodexAppServerSession::pid() const { return impl_ ? impl_->child.pid() : -1; }

Status CodexAppServerSession::write_value(const Json& value) {
  std::string bytes;
  bytes.reserve(128);
  try {
    // Compact dumping escapes line breaks inside strings, so the line feed added afterwards is the
    // only one and marks the end of the frame. Strict mode throws on invalid UTF-8, which becomes
    // an error before a byte is sent.
    bytes = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(std::string("序列化 Codex app-server 请求失败：") + e.what());
  }
  bytes.push_back('\n');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(impl_->stdin_fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("写入 Codex app-server 请求失败：" + first_500(process::errno_text(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {
// Unsigned is tested first because is_number_integer is also true for unsigned values, and a large
// one read as signed would turn negative. Neither the string "2" nor 2.0 matches id 2, and an id
// above the signed 64-bit maximum matches nothing.
bool has_id(const Json& value, std::uint64_t id) {
  const Json* v = find_member(value, "id");
  if (v == nullptr) return false;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && u == id;
  }
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    return i >= 0 && static_cast<std::uint64_t>(i) == id;
  }
  return false;
}
}  // namespace

// One request at a time: answers to other ids are dropped here, so two callers on one session
// could lose each other's. The same rule discards a late answer to a request that has timed out.
Result<Json> CodexAppServerSession::request(std::uint64_t id, std::string_view method, const Json& params) {
  Json message = Json::object();
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = params;
  if (auto w = write_value(message); !w) return fail(w.error());
  // Moves the next automatic id past an explicit one, so after id 1 it is at least 2. The largest
  // value stays put instead of wrapping to 0.
  if (id >= next_id_) next_id_ = id == UINT64_MAX ? id : id + 1;
  const Clock& clock = *impl_->clock;
  const auto deadline = clock.now() + impl_->deadline;
  for (;;) {
    // receive hands out queued items without reading the clock, so this check keeps a steady
    // stream of notifications from carrying the wait past the deadline.
    if (clock.now() >= deadline) return fail("等待 Codex app-server 响应超过总截止时间");
    auto got = impl_->shared->receive(clock, deadline);
    if (auto* reason = std::get_if<std::string>(&got)) {
      return fail("等待 Codex app-server 响应超时或通道关闭：" + *reason);
    }
    auto& item = std::get<Shared::Item>(got);
    if (auto* reader_error = std::get_if<Error>(&item)) return fail(std::move(*reader_error));
    Json& value = std::get<Json>(item);
    // Anything carrying a method is the server talking on its own (a notification, or a request of
    // its own that happens to reuse our id); it is never our answer.
    if (value.is_object() && value.contains("method")) {
      // Tested before adding: at a limit of 128, the 128th notification is held and the 129th
      // fails the request.
      if (notifications_.size() >= kAppServerNotificationLimit) {
        return fail_coded(
            "CODEX_NOTIFICATION_BUFFER_FULL",
            "Codex app-server 待处理通知超过 " + std::to_string(kAppServerNotificationLimit) + " 条，已停止当前会话");
      }
      notifications_.push_back(std::move(value));
      continue;
    }
    if (value.is_object() && has_id(value, id)) {
      // A present error member means failure even when it is null. Its message is used only when
      // it is a string.
      if (const Json* error = find_member(value, "error")) {
        const Json* text = error->is_object() ? find_member(*error, "message") : nullptr;
        if (text != nullptr && text->is_string()) return fail(text->get<std::string>());
        return fail("Codex app-server 返回错误");
      }
      return std::move(value);
    }
  }
}

Result<Json> CodexAppServerSession::request(std::string_view method, const Json& params) {
  return request(next_id_, method, params);
}

Status CodexAppServerSession::initialize() {
  Json params = {
      {"capabilities",
       {{"experimentalApi", true},
        {"optOutNotificationMethods", Json::array({"item/agentMessage/delta", "command/exec/outputDelta",
                                                   "rawResponseItem/completed"})},
        {"requestAttestation", false}}},
      {"clientInfo", {{"name", "tidewell"}, {"title", "Tidewell"}, {"version", "0.0.2"}}},
  };
  // The fixed id 1 leaves 2 as the next automatic id on a new session. The initialized message
  // carries no id and gets no answer, so it is written without waiting, and only after the server
  // has replied.
  auto response = request(1, "initialize", params);
  if (!response) return fail(response.error());
  return write_value(Json{{"method", "initialized"}});
}

}  // namespace tw::codex
