/*
 * Carries calls to the desktop over a local stream socket, with one connection, one
 * length-prefixed request and one reply for each call. The public call functions lead to
 * answer_until(), which adds the secret, waits for a place in RpcSlots, runs exchange() and turns
 * the outcome or the reply's envelope into a result or an ApiError. One deadline covers both the
 * wait for a place and the exchange. The place outlives a successful call until the desktop closes
 * the connection or a short limit ends the wait. RpcSlots and Link hold no lock, so their users
 * must not run on several threads at once.
 */
#include "sidecar_service/app/private_bridge.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "common/async.hpp"
#include "common/framed_socket.hpp"
#include "sidecar_service/app/blocking.hpp"
#include "sidecar_service/app/logging_config.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// Places for open connections to the desktop, handed out in the order in which they were asked
// for. A place passes straight from the call that gives it back to the longest waiting one.
class RpcSlots : public std::enable_shared_from_this<RpcSlots> {
 public:
  // With zero places, take() can only wait for its deadline and return nothing.
  explicit RpcSlots(std::size_t places) : free_(places) {}

  // Held for as long as the desktop may still be busy with the connection; gives its place back
  // when it ends.
  class Place {
   public:
    Place() = default;
    // Takes over a place already counted as taken; it does not lower free_ itself. Holding the
    // slots by shared_ptr keeps them alive for a place that outlasts the client, as one in the
    // detached await_close() may.
    explicit Place(std::shared_ptr<RpcSlots> slots) : slots_(std::move(slots)) {}
    // Leaves the source empty, so that one place is not given back twice.
    Place(Place&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        // The place held so far must go back first; overwriting the pointer alone would lose it
        // for good.
        release();
        slots_ = std::exchange(o.slots_, nullptr);
      }
      return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    void release() {
      // The pointer is cleared before giving back, so a second release(), or the destructor after
      // an explicit one, does nothing.
      if (auto s = std::exchange(slots_, nullptr)) s->give_back();
    }

   private:
    std::shared_ptr<RpcSlots> slots_;
  };

  // A place, or nothing when `deadline` passed first.
  asio::awaitable<std::optional<Place>> take(SteadyClock::time_point deadline) {
    // A free place is taken at once only when nobody waits, so a newcomer cannot overtake the
    // queue.
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return Place(shared_from_this());
    }
    auto ex = co_await asio::this_coro::executor;
    // Shared between the queue and this coroutine: give_back() removes the waiter from the queue
    // while the timer is still being awaited here.
    auto w = std::make_shared<Waiter>(ex);
    w->timer.expires_at(deadline);
    waiters_.push_back(w);
    // The wait ends at the deadline or when give_back() cancels the timer. The granted flag, not
    // the error code, tells which, because a cancel may come after the timer's completion is
    // already queued.
    auto [ec] = co_await w->timer.async_wait(use_nothrow);
    (void)ec;
    // free_ stays as it is: the place came directly from the call that ended. With one place, A
    // holding it and B waiting, free_ is 0 before, during and after the handover.
    if (w->granted) co_return Place(shared_from_this());
    // A waiter that timed out must leave the queue, unless give_back() has already dropped it as
    // expired.
    const auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
    co_return std::nullopt;
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  // Hands the place to the longest waiting call whose deadline is still ahead, and counts it as
  // free only when there is none.
  void give_back() {
    const auto now = SteadyClock::now();
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      // One whose deadline has passed is about to answer its time-out; the place goes on.
      if (w->timer.expiry() <= now) continue;
      // Set before the cancel, since take() decides by this flag once it resumes.
      w->granted = true;
      w->timer.cancel();
      return;
    }
    ++free_;
  }

  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

namespace {

using local_socket = asio::local::stream_protocol::socket;

// A desktop closes the connection as soon as its answer is written; a peer that keeps it open
// longer than this after its answer frees its place anyway.
constexpr SteadyClock::duration kCloseWaitMax = std::chrono::seconds(1);

// One call's connection, shared with its time limit's handler, which may run after the call ended.
struct Link {
  explicit Link(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  local_socket socket;
  asio::steady_timer timer;
  bool timed_out = false;

  // Abandons the connection at `when`; a limit set earlier is replaced.
  static void limit(const std::shared_ptr<Link>& link, SteadyClock::time_point when) {
    // Setting a new expiry cancels the pending wait, whose handler then gets an error and returns.
    // The handler holds the link, so the socket and timer exist until it has run.
    link->timer.expires_at(when);
    link->timer.async_wait([link](boost::system::error_code ec) {
      if (ec) return;  // replaced, or the exchange ended in time
      // Raised before the socket is closed, so that the coroutine resumed by the aborted operation
      // can tell a time-out from an ordinary failure.
      link->timed_out = true;
      boost::system::error_code ignored;
      link->socket.cancel(ignored);
      link->socket.close(ignored);
    });
  }
  void close() {
    boost::system::error_code ignored;
    // Without this the waiting handler would keep the link alive until its limit. Socket errors
    // are ignored because the socket may never have connected or may already be closed.
    timer.cancel();
    socket.shutdown(local_socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

// Keeps the place until the desktop has closed the connection after its answer: until then the
// desktop's worker is not free, and a new connection could find its queue full.
asio::awaitable<void> await_close(std::shared_ptr<Link> link, RpcSlots::Place place) {
  // Replaces the call's own deadline, which exchange() has already cancelled, with the shorter
  // limit on the wait for the close.
  Link::limit(link, SteadyClock::now() + kCloseWaitMax);
  char byte = 0;
  auto into = asio::buffer(&byte, 1);
  // End of stream, an unexpected byte and the limit's abort all mean the same here: stop waiting
  // and close.
  auto [ec, n] = co_await link->socket.async_read_some(into, use_nothrow);
  (void)ec;
  (void)n;
  link->close();
  place.release();
}

// A local connection is made at once, or the desktop's backlog is full: made here, the request
// follows in the same turn of the loop. Through the loop's own connect, its completion waited
// behind everything else ready there while the desktop's worker, which takes a connection as soon
// as it is accepted, sat idle waiting for the request.
bool connect_at_once(local_socket& socket, const asio::local::stream_protocol::endpoint& endpoint) {
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  // Non-blocking, so that a full backlog makes connect() fail at once and does not stall the event
  // loop.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    socket.close(ec);
    return false;
  }
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return true;
  // Anything else is left to the loop's connect, which answers it as before.
  socket.close(ec);
  // The socket is left closed; the loop's async_connect() opens it again for the endpoint's
  // protocol.
  return false;
}

// What one exchange produced. The byte counts go to the protocol error log, where -1 means the
// exchange ended before the number was known.
struct Exchanged {
  framed::Outcome outcome = framed::Outcome::ok;
  std::string body;
  std::int64_t declared_bytes = -1;
  std::int64_t received_bytes = -1;
};

// Connects, writes the request frame, reads one reply frame of at most the response limit, all
// before `deadline`. The place goes back when the desktop is done with the connection.
asio::awaitable<Exchanged> exchange(const std::string& socket_path, const std::string& request,
                                    SteadyClock::time_point deadline, RpcSlots::Place place) {
  auto ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<Link>(ex);
  // Started before connecting, so that connect, write and both reads share the one deadline.
  Link::limit(link, deadline);
  Exchanged r;
  // Ends a failed exchange. A time-out overrides the outcome passed in, since the limit's closing
  // of the socket shows up as a connect, write or read error, and it also discards counts and body
  // gathered so far.
  auto finish = [&](framed::Outcome outcome) {
    link->close();
    if (link->timed_out) {
      r = Exchanged{};
      r.outcome = framed::Outcome::timed_out;
    } else {
      r.outcome = outcome;
    }
    return std::move(r);
  };
  asio::local::stream_protocol::endpoint endpoint;
  try {
    // The constructor throws when the path is longer than a local socket address can hold.
    // parse_private_rpc_config() admits up to 1024 bytes, so a long path is first refused here, as
    // connect_failed.
    endpoint = asio::local::stream_protocol::endpoint(socket_path);
  } catch (const std::exception&) {
    co_return finish(framed::Outcome::connect_failed);
  }
  if (!connect_at_once(link->socket, endpoint)) {
    auto [ec] = co_await link->socket.async_connect(endpoint, use_nothrow);
    if (ec) co_return finish(framed::Outcome::connect_failed);
  }
  {
    // The cast needs a request that fits 32 bits; answer_until() checks the size before it calls.
    // Header and body go out in one gathered write, and both buffers must live until it completes.
    const auto header = framed::encode_length(static_cast<std::uint32_t>(request.size()));
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(request)};
    auto [ec, n] = co_await asio::async_write(link->socket, buffers, use_nothrow);
    (void)n;
    if (ec) co_return finish(framed::Outcome::write_failed);
  }
  std::array<unsigned char, framed::kHeaderBytes> header{};
  {
    auto into = asio::buffer(header);
    auto [ec, n] = co_await asio::async_read(link->socket, into, use_nothrow);
    if (ec) {
      // Only an end of stream counts as truncation. A desktop that closes without answering gives
      // 0 received bytes and a protocol error, while other read errors report the service as
      // unavailable.
      if (ec != asio::error::eof) co_return finish(framed::Outcome::read_failed);
      r.declared_bytes = framed::kHeaderBytes;
      r.received_bytes = static_cast<std::int64_t>(n);
      co_return finish(framed::Outcome::header_truncated);
    }
  }
  const std::uint32_t length = framed::decode_length(header.data());
  r.declared_bytes = length;
  // Checked before the body is allocated, so that an announced length alone cannot claim more
  // memory than the limit.
  if (length > kPrivateRpcResponseMaxBytes) {
    r.received_bytes = 0;
    co_return finish(framed::Outcome::size_exceeded);
  }
  r.body.assign(length, '\0');
  {
    auto into = asio::buffer(r.body);
    auto [ec, n] = co_await asio::async_read(link->socket, into, use_nothrow);
    if (ec) {
      if (ec != asio::error::eof) co_return finish(framed::Outcome::read_failed);
      // If the header announced 100 bytes and the stream ended after 40, the log shows 100
      // declared and 40 received.
      r.received_bytes = static_cast<std::int64_t>(n);
      co_return finish(framed::Outcome::body_truncated);
    }
  }
  r.received_bytes = length;
  // Cancelling cannot call back a limit that has already fired. If its handler ran just before
  // this point, the socket is closed and the call is answered as timed out although the body
  // arrived.
  link->timer.cancel();
  if (link->timed_out) co_return finish(framed::Outcome::timed_out);
  // Detached, so that the caller gets the reply without waiting for the desktop to close. The
  // place moves along and stays taken meanwhile; on the failure paths it goes back when this
  // coroutine is destroyed, after finish() has closed the socket.
  asio::co_spawn(ex, await_close(std::move(link), std::move(place)), asio::detached);
  co_return std::move(r);
}

// Replies above this size are read on the worker pool: a workspace's reply is tens of kilobytes,
// and reading it, many at once, on the event loop held every other client back.
constexpr std::size_t kInlineReplyBytes = 4 * 1024;

// The work of reading one reply, as a function object that owns the body, since it may run on a
// pool thread.
struct ReadReply {
  std::string body;
  AnswerForm form;
  RpcReply operator()() const {
    try {
      if (form.shape != nullptr) {
        // The direct way: the answer is written from the reply's text without filling result. When
        // that yields nothing, as it may for an error reply, the general reader below decides.
        if (auto written = write_answer_from_reply(body, *form.shape, form.rewrite)) {
          RpcReply r;
          r.kind = RpcReply::Kind::success;
          r.written = std::move(written);
          return r;
        }
      }
      return read_rpc_reply(body);
    } catch (const std::exception&) {
      RpcReply failed;  // out of memory and the like: an unreadable reply
      // Only the stage is set, as in the failures of read_rpc_reply(); kind keeps its default,
      // which the caller handles as a protocol error.
      failed.stage = "response_json_invalid";
      return failed;
    }
  }
};

ApiError protocol_error() { return {502, "PRIVATE_SERVICE_PROTOCOL_ERROR", "桌面业务服务返回无效响应。"}; }

// Logs the stage, method, request id and sizes, but neither the reply's text nor the request,
// which contains the secret.
void log_protocol_error(std::string_view stage, std::string_view method, std::string_view request_id,
                        std::int64_t declared, std::int64_t received) {
  OrderedJson ctx;
  ctx["stage"] = std::string(stage);
  ctx["method"] = std::string(method);
  ctx["requestId"] = std::string(request_id);
  ctx["declaredResponseBytes"] = declared;
  ctx["receivedResponseBytes"] = received;
  log_event(LogLevel::warning, "tarvik.private_rpc", "private_rpc_protocol_error", ctx);
}

}  // namespace

// Null is valid and means no private RPC. Anything else must be an object of exactly two members,
// socketPath and secret; having both and a size of 2 rules out extra ones.
Result<std::optional<PrivateRpcConfig>> parse_private_rpc_config(const Json& value) {
  if (value.is_null()) return std::optional<PrivateRpcConfig>{};
  if (!value.is_object() || value.size() != 2 || !value.contains("socketPath") || !value.contains("secret")) {
    return fail("sidecar bootstrap privateRpc 字段结构无效");
  }
  const Json& path = value["socketPath"];
  if (!path.is_string()) return fail("sidecar bootstrap privateRpc socketPath 无效");
  const auto& p = path.get_ref<const std::string&>();
  // The path must be absolute, and a NUL inside it would end the name early for the system call.
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos || p.size() > 1024) {
    return fail("sidecar bootstrap privateRpc socketPath 无效");
  }
  const Json& secret = value["secret"];
  if (!secret.is_string()) return fail("sidecar bootstrap privateRpc secret 无效");
  const auto n = tw::text::char_count(secret.get_ref<const std::string&>());
  // Both bounds are included: lengths of 32 and 512 pass, 31 and 513 fail.
  if (n < 32 || n > 512) return fail("sidecar bootstrap privateRpc secret 无效");
  return std::optional<PrivateRpcConfig>(PrivateRpcConfig{p, secret.get<std::string>()});
}

// Parses, then wipes the secret text in the source and sets it to null, whether or not parsing
// succeeded. The order matters: the parsed config holds its own copy, which must be made before
// the wipe.
Result<std::optional<PrivateRpcConfig>> take_private_rpc_config(Json& value) {
  auto r = parse_private_rpc_config(value);
  if (value.is_object() && value.contains("secret") && value["secret"].is_string()) {
    wipe(value["secret"].get_ref<std::string&>());
  }
  value = nullptr;
  return r;
}

// Accepts two envelopes: {"ok":true,"result":...} and
// {"ok":false,"error":{"code":"...","message":"..."}}. Each must have exactly two members, though
// the error object may have more. Every other form returns with only stage set, naming the check
// that failed for the log.
RpcReply read_rpc_reply(std::string_view body) {
  RpcReply r;
  auto j = parse_json_bounded(body);
  if (!j) {
    r.stage = "response_json_invalid";
    return r;
  }
  if (!j->is_object()) {
    r.stage = "response_envelope_invalid";
    return r;
  }
  const auto ok = j->find("ok");
  if (ok == j->end() || !ok->is_boolean()) {
    r.stage = "response_envelope_invalid";
    return r;
  }
  if (ok->get<bool>()) {
    // The result only has to be present; null is a valid one.
    if (j->size() != 2 || !j->contains("result")) {
      r.stage = "response_success_envelope_invalid";
      return r;
    }
    r.kind = RpcReply::Kind::success;
    r.result = std::move((*j)["result"]);
    return r;
  }
  if (j->size() != 2 || !j->contains("error") || !(*j)["error"].is_object()) {
    r.stage = "response_error_envelope_invalid";
    return r;
  }
  const Json& err = (*j)["error"];
  const auto code = err.find("code");
  const auto message = err.find("message");
  if (code == err.end() || message == err.end() || !code->is_string() || !message->is_string()) {
    r.stage = "response_error_fields_invalid";
    return r;
  }
  const auto& c = code->get_ref<const std::string&>();
  // Codes beginning with RPC_ concern the transport and become a protocol error, so clients do not
  // see them. RPC_BUSY passes through as a business error and gets status 503.
  if (c.rfind("RPC_", 0) == 0 && c != "RPC_BUSY") {
    r.stage = "response_internal_error";
    return r;
  }
  r.kind = RpcReply::Kind::business_error;
  // Bounds what the desktop can put into an error answer: 128 characters of code and 500 of
  // message.
  r.code = std::string(tw::text::take_chars(c, 128));
  r.message = std::string(tw::text::take_chars(message->get_ref<const std::string&>(), 500));
  return r;
}

ApiError private_service_timeout() { return {504, "PRIVATE_SERVICE_TIMEOUT", "桌面业务服务响应超时。"}; }

// Maps a desktop error code to an HTTP status; the first match wins. TASK_NOT_FOUND gives 404,
// INVALID_X_NOT_FOUND gives 400 because the prefix is tested earlier, and an unlisted code such as
// MY_APP_LIST_FAILED gives 409.
int status_for_desktop_code(std::string_view code) {
  static constexpr std::array<std::string_view, 7> k400 = {
      "TASK_TITLE_TOO_LONG", "MY_APP_CREATE_FAILED", "TASK_TITLE_REQUIRED",       "TASK_PROMPT_REQUIRED",
      "MY_APP_UPDATE_FAILED", "TASK_PROJECT_NAME_TOO_LONG", "TASK_PROMPT_TOO_LONG"};
  static constexpr std::array<std::string_view, 3> k503 = {"RPC_BUSY", "CODEX_DESKTOP_NOT_CONNECTED", "CODEX_UNAVAILABLE"};
  static constexpr std::array<std::string_view, 4> k500 = {"TASK_PROJECT_CAPACITY_INVALID", "CODEX_CONNECTION_STATE_FAILED",
                                                           "TASK_WORKSPACE_RESPONSE_TOO_LARGE",
                                                           "TASK_WORKSPACE_SERIALIZATION_FAILED"};
  auto in = [&](const auto& set) {
    for (auto c : set) {
      if (c == code) return true;
    }
    return false;
  };
  if (in(k400) || code.rfind("INVALID_", 0) == 0) return 400;
  // "_NOT_FOUND" has 10 characters; the length test keeps the subtraction from wrapping on shorter
  // codes.
  if (code.size() >= 10 && code.substr(code.size() - 10) == "_NOT_FOUND") return 404;
  if (in(k503)) return 503;
  if (in(k500)) return 500;
  return 409;
}

// The pool is not owned and must outlive the client's calls. in_flight_max limits the connections
// the desktop may be busy with, including answered ones not yet closed.
PrivateRpcClient::PrivateRpcClient(std::optional<PrivateRpcConfig> config, std::chrono::steady_clock::duration deadline,
                                   std::size_t in_flight_max, boost::asio::thread_pool* reply_pool)
    : config_(std::move(config)),
      deadline_(deadline),
      slots_(std::make_shared<RpcSlots>(in_flight_max)),
      reply_pool_(reply_pool) {}

PrivateRpcClient::~PrivateRpcClient() {
  if (config_) wipe(config_->secret);
}

bool PrivateRpcClient::verify_secret(std::string_view secret) const {
  // Without a config no secret matches, not even an empty one.
  if (!config_) return false;
  return constant_time_equal(secret, config_->secret);
}

boost::asio::awaitable<ApiResult<Json>> PrivateRpcClient::call(std::string method, std::string request_id,
                                                               OrderedJson params) const {
  // Fixed once at the start, so time spent waiting for a place shortens what is left for the
  // exchange.
  const auto deadline = SteadyClock::now() + deadline_;
  co_return co_await call_until(std::move(method), std::move(request_id), std::move(params), deadline);
}

// Returns only the parsed result, so the form it passes must not ask for a written answer, which
// would be dropped here.
boost::asio::awaitable<ApiResult<Json>> PrivateRpcClient::call_until(std::string method, std::string request_id,
                                                                     OrderedJson params, TimePoint deadline) const {
  const AnswerForm general{};
  auto answer = co_await answer_until(std::move(method), std::move(request_id), std::move(params), deadline, general);
  if (!answer) co_return api_fail(std::move(answer.error()));
  co_return std::move(answer->result);
}

boost::asio::awaitable<ApiResult<RpcAnswer>> PrivateRpcClient::call_for_answer(std::string method,
                                                                               std::string request_id,
                                                                               OrderedJson params,
                                                                               AnswerForm form) const {
  const auto deadline = SteadyClock::now() + deadline_;
  co_return co_await answer_until(std::move(method), std::move(request_id), std::move(params), deadline, form);
}

// The common path of all calls. Failures come back as an ApiError: 503 without a config or
// connection, 413 for an oversized request, 504 at the deadline, 502 for a malformed reply, or the
// status mapped from the desktop's own code.
boost::asio::awaitable<ApiResult<RpcAnswer>> PrivateRpcClient::answer_until(std::string method,
                                                                            std::string request_id,
                                                                            OrderedJson params, TimePoint deadline,
                                                                            AnswerForm form) const {
  if (!config_) co_return api_fail(ApiError{503, "PRIVATE_SERVICE_UNAVAILABLE", "桌面业务服务尚未就绪。"});
  std::string request;
  {
    OrderedJson r;
    r["secret"] = config_->secret;
    r["method"] = method;
    r["requestId"] = request_id;
    r["params"] = std::move(params);
    request = dump_compact(r);
    // The serialized request has its own copy of the secret, so the one in the JSON object is
    // wiped as soon as it has been written.
    wipe(r["secret"].get_ref<std::string&>());
  }
  // Checked before a place is taken, so an oversized request does not queue. The exit guard does
  // not exist yet, hence the explicit wipe.
  if (request.size() > kPrivateRpcRequestMaxBytes) {
    wipe(request);
    co_return api_fail(ApiError{413, "PRIVATE_REQUEST_TOO_LARGE", "业务请求超过内部转发限制。"});
  }
  // Wipes the request on every later way out, exceptions included. It is declared after request
  // and so is destroyed before it, while the text still exists.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { wipe(text); }
  } wipe_request{request};
  auto place = co_await slots_->take(deadline);
  if (!place) co_return api_fail(private_service_timeout());
  // request and the socket path are passed by reference and live in this frame and in the client,
  // so the client must not be destroyed while a call is in progress.
  auto ex = co_await exchange(config_->socket_path, request, deadline, std::move(*place));
  switch (ex.outcome) {
    case framed::Outcome::ok:
      break;
    case framed::Outcome::timed_out:
      co_return api_fail(private_service_timeout());
    case framed::Outcome::connect_failed:
    case framed::Outcome::write_failed:
    case framed::Outcome::read_failed:
      co_return api_fail(ApiError{503, "PRIVATE_SERVICE_UNAVAILABLE", "桌面业务服务暂不可用。"});
    case framed::Outcome::header_truncated:
      log_protocol_error("response_header_truncated", method, request_id, ex.declared_bytes, ex.received_bytes);
      co_return api_fail(protocol_error());
    case framed::Outcome::size_exceeded:
      log_protocol_error("response_size_exceeded", method, request_id, ex.declared_bytes, 0);
      co_return api_fail(protocol_error());
    case framed::Outcome::body_truncated:
      log_protocol_error("response_body_truncated", method, request_id, ex.declared_bytes, ex.received_bytes);
      co_return api_fail(protocol_error());
  }
  // Taken before the body is moved into the work, because the log below may still need it.
  const auto body_bytes = static_cast<std::int64_t>(ex.body.size());
  auto* pool = ex.body.size() > kInlineReplyBytes ? reply_pool_ : nullptr;
  ReadReply work{std::move(ex.body), form};
  RpcReply reply = co_await run_blocking_on<RpcReply>(pool, std::move(work));
  switch (reply.kind) {
    case RpcReply::Kind::success:
      co_return RpcAnswer{std::move(reply.written), std::move(reply.result)};
    case RpcReply::Kind::business_error: {
      // Worked out before the code is moved into the error.
      const int status = status_for_desktop_code(reply.code);
      co_return api_fail(ApiError{status, std::move(reply.code), std::move(reply.message)});
    }
    case RpcReply::Kind::protocol_error:
      break;
  }
  log_protocol_error(reply.stage, method, request_id, ex.declared_bytes, body_bytes);
  co_return api_fail(protocol_error());
}

}  // namespace tw::sidecar_service
