// The Codex side: the desktop application's connection and restart, its workspaces, the thread
// search and opening a thread, each one private RPC call whose answer is tested against its record.

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.hpp"
#include "common/crypto.hpp"
#include "sidecar_service/app/blocking.hpp"

#include "sidecar_service/app/codex_routes.hpp"
#include "sidecar_service/app/service.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

namespace asio = boost::asio;

namespace records {

namespace {

// Shared by the message record and the window builder, so that what one produces the other
// accepts. "user" and "assistant" have to stay in the list, because the builder falls back to the
// role when a kind is unknown.
constexpr std::array<std::string_view, 8> kMessageKinds = {"user",      "assistant", "commentary", "finalAnswer",
                                                           "reasoning", "toolCall",  "toolResult", "status"};

// True for empty text as well, which suits updatedAt, where empty means unknown. Callers that need
// at least one digit test for that themselves.
bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The non-empty test is what separates this from all_digits: checkedAt must hold a time, so ""
// fails here.
bool epoch_millis(std::string_view s) { return !s.empty() && all_digits(s); }

// Has to accept the same texts as the pattern given beside it in the record: "CODEX_CONNECTED"
// passes, while "", "_X" and "9A" fail on the first character.
bool reason_code(std::string_view s) {
  if (s.empty() || s[0] < 'A' || s[0] > 'Z') return false;
  for (const char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Like the records after it, built on the first call and then kept for the whole run. Routes store
// the addresses of some of these records, so they have to be statics returned by reference, not
// values.
const ModelSpec& codex_connection_response() {
  static const ModelSpec m{
      "CodexConnectionResponse",
      {FieldSpec::text("state").req().one_of({"connected", "disconnected", "restarting", "blocked", "unsupported"}),
       FieldSpec::boolean("connected").req(), FieldSpec::boolean("desktopRunning").req(),
       FieldSpec::boolean("canRestart").req().about("没有任务在运行、也没有重启在进行时为 true。"),
       FieldSpec::text("reasonCode").req().length(1, 128).matching(reason_code, "^[A-Z][A-Z0-9_]*$"),
       FieldSpec::text("message").req().length(1, 500),
       FieldSpec::text("checkedAt").req().matching(epoch_millis, "^[0-9]+$").about("检查时间（毫秒时间戳）。")},
      "Codex Desktop 的连接状态。"};
  return m;
}

// Since accepted must be true, a refused restart cannot be expressed in this record; it has to
// arrive as an error instead.
const ModelSpec& codex_restart_accepted_response() {
  static const ModelSpec m{"CodexRestartAcceptedResponse",
                           {FieldSpec::boolean("accepted").req().must_be(true),
                            FieldSpec::text("state").req().one_of({"connected", "restarting"})},
                           "已受理的重启。"};
  return m;
}

const ModelSpec& codex_workspace_response() {
  static const ModelSpec m{"CodexWorkspaceResponse",
                           {FieldSpec::text("cwd").req(), FieldSpec::text("title").req(),
                            FieldSpec::integer("threadCount").req().at_least(0),
                            FieldSpec::text("updatedAt").req().matching(all_digits, "^[0-9]*$").about(
                                "最近更新时间（毫秒时间戳），未知时为空。")},
                           "Codex 工作区。"};
  return m;
}

const ModelSpec& codex_thread_response() {
  static const ModelSpec m{
      "CodexThreadResponse",
      {FieldSpec::text("id").req(), FieldSpec::text("title").req(),
       FieldSpec::text("parentThreadId").otherwise("").about("子代理会话的上级会话 ID；普通会话为空。"),
       FieldSpec::integer("depth").at_least(0).otherwise(0), FieldSpec::text("agentNickname").otherwise(""),
       FieldSpec::text("agentRole").otherwise(""),
       FieldSpec::text("status").one_of({"running", "completed", "failed", "unknown"}).otherwise("unknown"),
       FieldSpec::text("updatedAt").req().matching(all_digits, "^[0-9]*$")},
      "Codex 会话摘要。"};
  return m;
}

const ModelSpec& codex_thread_search_request() {
  static const ModelSpec m{"CodexThreadSearchRequest",
                           {FieldSpec::text("workspaceCwd").req().length(1, 4096).about("工作区目录。"),
                            FieldSpec::integer("limit").req().range(1, 60),
                            FieldSpec::integer("offset").req().range(0, 1000000),
                            FieldSpec::text("keyword").max_len(200).otherwise("").about("按标题筛选；为空时不筛选。")},
                           "分页搜索 Codex 会话。"};
  return m;
}

const ModelSpec& codex_open_response() {
  static const ModelSpec m{"CodexThreadOpenResponse", {FieldSpec::boolean("ok").req().must_be(true)},
                           "已请求系统在 Codex 中打开会话。"};
  return m;
}

const ModelSpec& codex_thread_message_response() {
  static const ModelSpec m{
      "CodexThreadMessageResponse",
      {FieldSpec::integer("messageOrder").req().at_least(1), FieldSpec::text("role").req().one_of({"user", "assistant"}),
       FieldSpec::text("kind").req().one_of(std::vector<std::string>(kMessageKinds.begin(), kMessageKinds.end())),
       FieldSpec::text("title").req(), FieldSpec::text("content").req(), FieldSpec::text("status").req(),
       FieldSpec::text("createdAt").req()},
      "会话中的一条消息。"};
  return m;
}

const ModelSpec& codex_thread_message_range_response() {
  static const ModelSpec m{"CodexThreadMessageRangeResponse",
                           {FieldSpec::integer("startMessageOrder").req().at_least(0),
                            FieldSpec::integer("endMessageOrder").req().at_least(0),
                            FieldSpec::boolean("hasMoreBefore").req(), FieldSpec::boolean("hasMoreAfter").req()},
                           "消息窗口的范围；空窗口为 0 到 0。"};
  return m;
}

const ModelSpec& codex_thread_messages_response() {
  static const ModelSpec m{"CodexThreadMessagesResponse",
                           {FieldSpec::text("threadId").req(), FieldSpec::text("title").req(),
                            FieldSpec::text("updatedAt").req(),
                            FieldSpec::array_of("messages", codex_thread_message_response()).req(),
                            FieldSpec::object("range", codex_thread_message_range_response()).req()},
                           "会话的一段消息。"};
  return m;
}

// beforeMessageOrder has no default, so read_messages can tell "newest window" from a named bound.
// limit needs its default, because the handler reads it without testing for its presence.
const ModelSpec& codex_thread_messages_query() {
  static const ModelSpec m{"CodexThreadMessagesQuery",
                           {FieldSpec::integer("beforeMessageOrder").at_least(1).about("只返回序号小于此值的消息。"),
                            FieldSpec::integer("limit").range(20, 200).otherwise(80).about("最多返回的消息数。")},
                           ""};
  return m;
}

// windowSize needs its default for the same reason as limit above: stream_thread reads it
// unconditionally.
const ModelSpec& codex_thread_stream_query() {
  static const ModelSpec m{"CodexThreadStreamQuery",
                           {FieldSpec::integer("windowSize").range(20, 200).otherwise(80).about("每次读取的消息窗口大小。"),
                            FieldSpec::integer("afterSeq").at_least(0).about("接受但不起作用：流总是从完整快照开始。")},
                           ""};
  return m;
}

const ModelSpec& thread_id_path() {
  static const ModelSpec m{"ThreadIdPath",
                           {FieldSpec::text("threadId").req().matching(is_business_id, std::string(kBusinessIdPattern))},
                           ""};
  return m;
}

}  // namespace records

namespace {

// Turns whatever the desktop sent into text, so an unexpected type does not fail the record:
// missing and null give "", a string is taken as it is, and a number such as 5 becomes "5".
std::string as_text(const Json* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  return dump_compact(*v);
}

// The result points into the object and is valid only while that object lives unchanged. Null
// means the key is absent; a key holding JSON null still gives a pointer.
const Json* member(const Json& o, const char* key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

}  // namespace

// Works in three steps: normalize the usable messages, keep those below the bound, then cut to the
// last `limit`. With orders 1 to 5, a limit of 2 and a bound of 5, orders 1 to 4 pass the bound
// and 3 and 4 remain, so the range is 3 to 4 with more on both sides. limit must not be negative:
// as an unsigned size it would become huge and nothing would be cut.
ApiResult<Json> build_codex_thread_messages_response(const Json& detail, std::int64_t limit,
                                                     std::optional<std::int64_t> before) {
  if (!detail.is_object()) return api_fail({502, "PRIVATE_SERVICE_PROTOCOL_ERROR", "会话详情响应格式无效。"});
  const Json* list = member(detail, "messages");
  if (list == nullptr || !list->is_array()) {
    return api_fail({502, "PRIVATE_SERVICE_PROTOCOL_ERROR", "会话消息响应格式无效。"});
  }
  Json kept = Json::array();
  bool global_order = false;
  std::int64_t i = 0;
  for (const auto& item : *list) {
    // Counts each element, dropped ones included, so a message without a usable order gets its
    // one-based place in the raw list.
    const std::int64_t position = i++;
    const Json* order_value = item.is_object() ? member(item, "messageOrder") : nullptr;
    const bool has_order = order_value != nullptr && order_value->is_number_integer();
    // One integer order anywhere switches the whole list to global orders. This is noted before
    // the role test, so an item that is dropped below still counts as evidence.
    global_order = global_order || has_order;
    if (!item.is_object()) continue;
    const Json* role_value = member(item, "role");
    const std::string role = role_value != nullptr && role_value->is_string() ? role_value->get<std::string>() : "";
    // Items with another role, or with a role that is not a string, are left out quietly instead
    // of failing the window.
    if (role != "user" && role != "assistant") continue;
    std::string kind = as_text(member(item, "kind"));
    // A kind outside the list would make the record check refuse the whole window. The role is
    // itself a listed kind, so it can stand in.
    if (std::find(records::kMessageKinds.begin(), records::kMessageKinds.end(), kind) == records::kMessageKinds.end()) {
      kind = role;
    }
    // An order that does not fit in 64 bits is no integer the window can compare.
    const std::int64_t order =
        has_order && (order_value->is_number_unsigned() ? order_value->get<std::uint64_t>() <= INT64_MAX : true)
            ? order_value->get<std::int64_t>()
            : position + 1;
    kept.push_back({{"messageOrder", order}, {"role", role}, {"kind", kind},
                    {"title", as_text(member(item, "title"))}, {"content", as_text(member(item, "content"))},
                    {"status", as_text(member(item, "status"))}, {"createdAt", as_text(member(item, "createdAt"))}});
  }
  const auto kept_count = static_cast<std::int64_t>(kept.size());
  // Without a named bound the window ends at the largest order ("largest + 1" exclusive), which every
  // kept item is at or below; stated that way an order at the top of the 64-bit range cannot overflow.
  const auto in_window = [&](std::int64_t order) {
    // The bound is exclusive, so a client can page back by sending its current startMessageOrder:
    // a window starting at 41 asks for orders below 41 and gets no message twice.
    if (before) return order < *before;
    return global_order || order <= kept_count;
  };
  Json below = Json::array();
  // Messages are moved out, not copied, so the contents of `kept` must not be read after this
  // loop. Its size was taken beforehand.
  for (auto& m : kept) {
    if (in_window(m["messageOrder"].get<std::int64_t>())) below.push_back(std::move(m));
  }
  Json window = Json::array();
  // The comparison comes first because the subtraction is unsigned and would wrap for a short
  // list. With 100 messages below the bound and a limit of 80, the first 20 are skipped.
  const auto skip = below.size() > static_cast<std::size_t>(limit) ? below.size() - static_cast<std::size_t>(limit) : 0;
  for (std::size_t k = skip; k < below.size(); ++k) window.push_back(std::move(below[k]));
  // The range is read off the first and last messages. Nothing here sorts, so it relies on the
  // list arriving in ascending order.
  const std::int64_t start = window.empty() ? 0 : window.front()["messageOrder"].get<std::int64_t>();
  const std::int64_t end = window.empty() ? 0 : window.back()["messageOrder"].get<std::int64_t>();
  // With global orders the list itself does not show whether newer messages exist. A named bound
  // with a non-empty window is taken as the sign that there are some.
  const bool more_after = global_order ? before.has_value() && !window.empty() : end < kept_count;
  std::string title = as_text(member(detail, "title"));
  // Covers a missing, null or empty title alike.
  if (title.empty()) title = "未命名会话";
  Json out;
  out["threadId"] = as_text(member(detail, "id"));
  out["title"] = title;
  out["updatedAt"] = as_text(member(detail, "updatedAt"));
  out["messages"] = std::move(window);
  out["range"] = {{"startMessageOrder", start},
                  {"endMessageOrder", end},
                  {"hasMoreBefore", start > 1},
                  {"hasMoreAfter", more_after}};
  return out;
}

namespace {

// The bound and the limit are sent with the call and then applied again by the builder, so an
// answer wider than the request is still cut to size.
asio::awaitable<ApiResult<Json>> read_messages(RouteContext& ctx) {
  const std::int64_t limit = ctx.query["limit"].get<std::int64_t>();
  std::optional<std::int64_t> before;
  // An absent bound may show up as a missing key or as null; both mean the newest window.
  if (const auto it = ctx.query.find("beforeMessageOrder"); it != ctx.query.end() && !it->is_null()) {
    before = it->get<std::int64_t>();
  }
  OrderedJson params;
  params["threadId"] = ctx.path["threadId"];
  params["beforeMessageOrder"] = before ? OrderedJson(*before) : OrderedJson(nullptr);
  params["limit"] = limit;
  std::string method = "readCodexThreadMessages";
  std::string request_id = ctx.state.request_id;
  auto result = co_await ctx.service.rpc->call(std::move(method), std::move(request_id), std::move(params));
  if (!result) co_return api_fail(std::move(result.error()));
  co_return build_codex_thread_messages_response(*result, limit, before);
}

}  // namespace

// Builds the newest window and tests it against the response record at once, for the stream, which
// sends its windows inside events. A malformed detail keeps the builder's 502 error, while a
// window that fails the record becomes an internal error.
ApiResult<OrderedJson> checked_thread_window(const Json& detail, std::int64_t limit) {
  auto window = build_codex_thread_messages_response(detail, limit, std::nullopt);
  if (!window) return api_fail(std::move(window.error()));
  const FieldSpec shape = FieldSpec::object("body", records::codex_thread_messages_response()).req();
  auto checked = check_response(shape, *window);
  if (!checked) return api_fail(errors::internal());
  return std::move(*checked);
}

// Writes one server-sent event; the blank line at the end is what makes the client dispatch it.
// Name and payload must each stay on one line, since a raw line break would start a new field.
// JSON escapes the breaks inside message text.
std::string thread_stream_event(std::string_view name, std::int64_t seq, const OrderedJson& payload) {
  std::string out = "event: ";
  out += name;
  out += "\nid: ";
  out += std::to_string(seq);
  out += "\ndata: ";
  out += dump_compact(payload);
  out += "\n\n";
  return out;
}

namespace {

// What two windows are compared by: the range and the messages, each in one fixed key order.
std::string window_signature(const OrderedJson& window) {
  // The thread's title and updatedAt are left out on purpose of the comparison: a change in those
  // alone sends no new snapshot.
  OrderedJson messages = OrderedJson::array();
  for (const auto& m : window["messages"]) {
    OrderedJson one;
    // `m` is const, so a missing key is not created here. The window must have passed the record
    // check, which requires these keys.
    for (const char* key : {"messageOrder", "role", "kind", "title", "status", "content", "createdAt"}) one[key] = m[key];
    messages.push_back(std::move(one));
  }
  OrderedJson sig;
  sig["range"] = window["range"];
  sig["messages"] = std::move(messages);
  return dump_compact(sig);
}

// Event ids stop at the largest order instead of wrapping.
std::int64_t next_seq(std::int64_t seq) { return seq == INT64_MAX ? seq : seq + 1; }

// Repeats the event id as seq, so the two must be given the same number. The thread's title is not
// part of a snapshot.
OrderedJson snapshot_payload(std::int64_t seq, const std::string& thread_id, const OrderedJson& window) {
  OrderedJson p;
  p["seq"] = seq;
  p["threadId"] = thread_id;
  p["type"] = "snapshot";
  p["messages"] = window["messages"];
  p["range"] = window["range"];
  return p;
}

}  // namespace

namespace {

using Signature = std::array<std::uint8_t, 32>;

// What a pass of the stream makes of one read: the window's signature, and the snapshot event when
// the signature differs from the last one sent. Only the digest of a signature is kept, so that a
// large window is not held between passes.
struct PassResult {
  // False means the pass yielded nothing usable, and the other fields must then be ignored: an
  // exception can strike after some of them were set.
  bool ok = false;
  Signature signature{};
  std::int64_t end_order = 0;
  // Empty when the window matches the last one sent.
  std::optional<std::string> event;
};

// Owns copies of what it needs, so it can run on a worker without touching the stream's own state.
// It changes nothing in the stream: follow_from takes over the new id and signature when it posts
// the event.
struct BuildPass {
  Json detail;
  std::int64_t window_size;
  std::string thread_id;
  Signature last;
  std::int64_t seq;  // the id the snapshot gets when it is sent
  PassResult operator()() const {
    PassResult r;
    // Exceptions have to end here. run_blocking has no way to carry one back, so the awaiting
    // coroutine would never be resumed.
    try {
      auto window = checked_thread_window(detail, window_size);
      if (!window) return r;
      r.ok = true;
      r.signature = crypto::sha256(window_signature(*window));
      r.end_order = (*window)["range"]["endMessageOrder"].get<std::int64_t>();
      // The event text is built on the worker too, so a large window is serialized away from the
      // event loop, and an unchanged one is not turned into an event at all.
      if (r.signature != last) r.event = thread_stream_event("snapshot", seq, snapshot_payload(seq, thread_id, *window));
    } catch (const std::exception&) {
      r.ok = false;  // out of memory and the like: the pass is passed over like a failed read
    }
    return r;
  }
};

// Where a stream starts: its first snapshot, that snapshot's id and its window's signature. Only
// this is kept of the first window, not the window itself.
struct StreamStart {
  std::int64_t seq = 1;
  Signature signature{};
  std::string event;
};

// Ids start at the newest message's order and then simply count events: a window ending at 57
// gives id 57, and the next event gets 58 whether or not a message 58 exists. An empty window ends
// at 0, which is raised to 1.
StreamStart stream_start(const OrderedJson& window, const std::string& thread_id) {
  StreamStart s;
  s.seq = std::max<std::int64_t>(1, window["range"]["endMessageOrder"].get<std::int64_t>());
  s.signature = crypto::sha256(window_signature(window));
  s.event = thread_stream_event("snapshot", s.seq, snapshot_payload(s.seq, thread_id, window));
  return s;
}

// The start made from a window already built.
struct FirstEvent {
  // Held through a pointer, so copying or moving the work does not copy the window.
  std::shared_ptr<OrderedJson> window;
  std::string thread_id;
  StreamStart operator()() const { return stream_start(*window, thread_id); }
};

// The first window, built, tested and made into the stream's start off the loop.
struct FirstWindow {
  Json detail;
  std::int64_t window_size;
  std::string thread_id;
  // Unlike BuildPass, this reports its error to the caller, because the response has not begun yet
  // and can still become an ordinary error reply.
  ApiResult<StreamStart> operator()() const {
    try {
      auto window = checked_thread_window(detail, window_size);
      if (!window) return api_fail(std::move(window.error()));
      return stream_start(*window, thread_id);
    } catch (const std::exception&) {
      return api_fail(errors::internal());
    }
  }
};

// A turn for one read and its window; none is needed without a gate. A stream waits as long as
// the desktop may take to answer one read.
asio::awaitable<std::optional<ConcurrencyGate::Permit>> window_turn(ConcurrencyGate* windows) {
  // An empty permit lets callers treat the ungated case like a granted turn. nullopt is kept for a
  // wait that ended without one.
  if (windows == nullptr) co_return ConcurrencyGate::Permit();
  auto p = co_await windows->acquire(kPrivateRpcTimeout);
  if (!p) co_return std::nullopt;
  co_return std::move(*p);
}

}  // namespace

namespace {

// A stream's windows were built and freed across the workers' heaps in pieces too small to go back
// to the system on their own; once nobody follows the thread any more, the free pages go back.
void release_free_heap(asio::thread_pool* pool) {
  // glibc's malloc_trim walks the heaps of all threads and can take a while, so with a pool it
  // runs on a worker and nobody waits for it. Its result says only whether memory was returned,
  // which changes nothing here.
  const auto trim = [] { (void)::malloc_trim(0); };
  if (pool == nullptr) {
    trim();
  } else {
    asio::post(*pool, trim);
  }
}

// Posts the first snapshot, then repeats pause, read, build and compare until the client is gone.
// `out`, `clock`, `pool` and `windows` are held by reference or pointer across each wait, so they
// must outlive the coroutine; the remaining arguments live in its frame.
asio::awaitable<void> follow_from(BodyStream& out, ThreadRead read, std::string thread_id, std::int64_t window_size,
                                  StreamStart start, const Clock& clock, asio::thread_pool* pool,
                                  ConcurrencyGate* windows) {
  // The id of the last event posted, snapshot or heartbeat.
  std::int64_t seq = start.seq;
  Signature signature = start.signature;
  auto heartbeat_at = clock.now() + kThreadStreamHeartbeat;
  out.post(std::move(start.event));
  while (out.open()) {
    co_await out.pause(kThreadStreamPeriod);
    // The client may have left during the pause. Testing again spares the desktop a read whose
    // result nobody would receive.
    if (!out.open()) break;
    // A client that has not yet taken the last event gets nothing newer until it has: once it has,
    // the next pass sends the window as it is then. So a slow client costs one event, not a queue.
    if (out.sending()) continue;
    // One turn covers both the read and the build, so the gate bounds how many whole windows are
    // in memory at once, not just how many calls are under way.
    auto turn = co_await window_turn(windows);
    // Without a turn this pass is given up, and the next one starts with a fresh pause.
    if (!turn) continue;
    auto detail = co_await read();
    // A failed read does not end the stream: it falls through to the heartbeat test, and the next
    // pass tries again.
    if (detail) {
      // The id is only proposed here. If the window turns out unchanged, it stays unused and the
      // next event gets it.
      BuildPass work{std::move(*detail), window_size, thread_id, signature, next_seq(seq)};
      detail = Json();
      auto pass = co_await run_blocking_on<PassResult>(pool, std::move(work));
      // Given back as soon as the window is built, so that another stream can go ahead. After a
      // failed read the turn ends with the loop pass instead.
      turn.reset();
      if (pass.ok && pass.event) {
        // Gives the number already written into the event, since seq has not changed since the
        // work was made.
        seq = next_seq(seq);
        // Replaced only together with a posted snapshot, so the comparison is made against what
        // was last sent, not against what was last read.
        signature = pass.signature;
        // A snapshot shows that the stream is alive just as well, so it pushes the next heartbeat
        // back by a full interval.
        heartbeat_at = clock.now() + kThreadStreamHeartbeat;
        out.post(std::move(*pass.event));
        continue;
      }
    }
    // Reached after an unchanged window and after a failed read or build. The time is looked at
    // once per pass, so a heartbeat can be late by about one period: with passes 2 seconds apart
    // and a 15-second interval, it goes out at about 16 seconds.
    if (clock.now() >= heartbeat_at) {
      // Heartbeats take ids from the same counter: after a snapshot 57 and a heartbeat 58, the
      // next snapshot is 59.
      seq = next_seq(seq);
      heartbeat_at = clock.now() + kThreadStreamHeartbeat;
      OrderedJson beat;
      beat["seq"] = seq;
      beat["threadId"] = thread_id;
      beat["type"] = "heartbeat";
      out.post(thread_stream_event("heartbeat", seq, beat));
    }
  }
  // Both ways out of the loop lead here, and by then the last pass has let go of its window.
  release_free_heap(pool);
}

}  // namespace

// The entry for a caller that already holds a built window. It makes the start from that window
// and then joins the same loop that stream_thread uses. `first` must have the shape
// checked_thread_window returns.
asio::awaitable<void> follow_thread(BodyStream& out, ThreadRead read, std::string thread_id, std::int64_t window_size,
                                    OrderedJson first, const Clock& clock, asio::thread_pool* pool,
                                    ConcurrencyGate* windows) {
  // thread_id is copied here because the original is moved into follow_from afterwards.
  FirstEvent made{std::make_shared<OrderedJson>(std::move(first)), thread_id};
  auto start = co_await run_blocking_on<StreamStart>(pool, std::move(made));
  co_await follow_from(out, std::move(read), std::move(thread_id), window_size, std::move(start), clock, pool, windows);
}

namespace {

// Every read of the stream asks for the newest window, with the stream's request id.
struct StreamRead {
  // Not owned: the client must live as long as any stream that reads through it.
  const PrivateRpcClient* rpc;
  std::string request_id;
  OrderedJson params;
  asio::awaitable<ApiResult<Json>> operator()() const {
    std::string method = "readCodexThreadMessages";
    std::string id = request_id;
    // Copied for each call, because the stream calls this object again on each pass and the move
    // below empties what it is given.
    OrderedJson p = params;
    auto r = co_await rpc->call(std::move(method), std::move(id), std::move(p));
    co_return r;
  }
};

// Waits for a turn, reads and builds the first window before making the reply, so a failure in
// these steps can still be answered with its own error status. Once the stream has begun, failures
// can only be passed over.
asio::awaitable<ApiResult<RawReply>> stream_thread(RouteContext& ctx) {
  const std::int64_t window_size = ctx.query["windowSize"].get<std::int64_t>();
  std::string thread_id = ctx.path["threadId"].get<std::string>();
  OrderedJson params;
  params["threadId"] = thread_id;
  params["limit"] = window_size;
  StreamRead read{ctx.service.rpc.get(), ctx.state.request_id, std::move(params)};
  auto* pool = ctx.service.blocking.get();
  auto* windows = ctx.service.stream_windows.get();
  auto turn = co_await window_turn(windows);
  if (!turn) co_return api_fail(private_service_timeout());
  auto detail = co_await read();
  if (!detail) co_return api_fail(std::move(detail.error()));
  FirstWindow work{std::move(*detail), window_size, thread_id};
  detail = Json();
  auto start = co_await run_blocking_on<ApiResult<StreamStart>>(pool, std::move(work));
  // Given up before the reply is made, so an open stream holds no turn while it merely waits
  // between passes.
  turn.reset();
  if (!start) co_return api_fail(std::move(start.error()));
  RawReply reply;
  reply.status = 200;
  reply.content_type = "text/event-stream; charset=utf-8";
  // no-store keeps events out of caches, and X-Accel-Buffering asks a proxy that honours it to
  // pass each event on at once instead of collecting them.
  reply.headers = {{"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}};
  // The producer runs once; the start is moved into it rather than copied, so that the first
  // snapshot is not held twice.
  reply.stream = [read = std::move(read), thread_id = std::move(thread_id), window_size,
                  start = std::make_shared<StreamStart>(std::move(*start)), pool, windows](BodyStream& out) {
    // The lambda is not mutable, so `read` and `thread_id` are copied here, while the start can be
    // moved out because it sits behind a pointer. A second run would find it emptied.
    return follow_from(out, read, thread_id, window_size, std::move(*start), system_clock(), pool, windows);
  };
  co_return reply;
}

// Says which part of the request becomes the call's parameters.
enum class Params { none, body, thread_id };

// Makes the handler for routes that need one call and no reshaping. The handler keeps the bare
// pointer to the method name, so it must be a string literal or something that lives as long.
JsonHandler forward(const char* rpc_method, Params p, bool answer_ok = false) {
  return [rpc_method, p, answer_ok](RouteContext& ctx) -> asio::awaitable<ApiResult<Json>> {
    // Without parameters the call still gets an empty object, not null.
    OrderedJson params = OrderedJson::object();
    // The body goes on whole, so the field names in the request record are also the parameter
    // names of the call.
    if (p == Params::body) params = ctx.body;
    if (p == Params::thread_id) params["threadId"] = ctx.path["threadId"];
    std::string method = rpc_method;
    std::string request_id = ctx.state.request_id;
    auto result = co_await ctx.service.rpc->call(std::move(method), std::move(request_id), std::move(params));
    if (!result) co_return api_fail(std::move(result.error()));
    // The desktop's answer to opening a thread says nothing the caller can use.
    if (answer_ok) co_return Json{{"ok", true}};
    // Handed on as it came; testing it is left to the response record named in the route.
    co_return std::move(*result);
  };
}

// These two make the top-level shape of an answer from a record: a single object here, a list of
// them below.
FieldSpec one(const ModelSpec& m) { return FieldSpec::object("body", m).req(); }
FieldSpec many(const ModelSpec& m) { return FieldSpec::array_of("body", m).req(); }

}  // namespace

// A route is served either by a JSON handler, whose answer has a response record, or by a raw one
// that writes its own reply. Records are passed by address, which works because they are statics.
void append_codex_routes(std::vector<Route>& r) {
  using http::verb;
  const std::string tag = "会话管理";
  // Shared by both connection routes, so that their documentation stays the same.
  const ErrorCodeDoc state_failed{500, "CODEX_CONNECTION_STATE_FAILED", "稍后重试；仍失败时检查桌面端日志。"};
  const ErrorCodeDoc unavailable{503, "CODEX_UNAVAILABLE", "稍后重试。"};
  r.push_back({.method = verb::get, .path = "/v1/codex/connection", .access = Access::api_access, .forwarded = true,
               .response = one(records::codex_connection_response()), .tag = tag, .summary = "Codex 连接状态",
               .description = "Codex Desktop 是否在运行、是否已连接、能否重启。", .error_codes = {state_failed},
               .handler = forward("getCodexConnection", Params::none),
               .example = {{"state", "connected"}, {"connected", true}, {"desktopRunning", true}, {"canRestart", true},
                           {"reasonCode", "CODEX_CONNECTED"}, {"message", "Codex Desktop 已连接。"},
                           {"checkedAt", "1786441800000"}}});
  r.push_back({.method = verb::post, .path = "/v1/codex/connection/restart", .access = Access::api_access,
               .forwarded = true, .response = one(records::codex_restart_accepted_response()), .success_status = 202,
               .tag = tag, .summary = "重启 Codex Desktop",
               .description = "受理后在后台重启 Codex Desktop；之后读取连接状态了解进展。",
               .error_codes = {{409, "CODEX_RESTART_IN_PROGRESS", "等待正在进行的重启结束。"},
                               {409, "CODEX_CDP_PORT_IN_USE", "关闭占用调试端口的程序后重试。"},
                               {409, "CODEX_RESTART_TASK_ACTIVE", "等待运行中的任务结束后重试。"},
                               {409, "CODEX_RESTART_FAILED", "手动启动 Codex Desktop 后重试。"},
                               state_failed},
               .handler = forward("restartCodex", Params::none),
               .example = {{"accepted", true}, {"state", "restarting"}}});
  r.push_back({.method = verb::get, .path = "/v1/codex/workspaces", .access = Access::api_access, .forwarded = true,
               .response = many(records::codex_workspace_response()), .tag = tag, .summary = "Codex 工作区",
               .description = "列出 Codex 会话所在的工作区。", .error_codes = {unavailable},
               .handler = forward("listCodexWorkspaces", Params::none),
               .example = OrderedJson::array({{{"cwd", "/home/me/site"}, {"title", "site"}, {"threadCount", 3},
                                               {"updatedAt", "1786441800000"}}})});
  // The paging and the keyword travel in the body and reach the desktop unchanged, so the limits
  // in the request record are the ones that apply on this side.
  r.push_back({.method = verb::post, .path = "/v1/codex/threads/search", .access = Access::api_access,
               .forwarded = true, .body = &records::codex_thread_search_request(),
               .response = many(records::codex_thread_response()), .tag = tag, .summary = "搜索 Codex 会话",
               .description = "按工作区与关键字分页列出会话。",
               .error_codes = {{400, "INVALID_THREAD_ID", "检查会话 ID。"}, unavailable},
               .handler = forward("listCodexThreads", Params::body),
               .example = OrderedJson::array({{{"id", "thread-1"}, {"title", "修复首页按钮"}, {"parentThreadId", ""},
                                               {"depth", 0}, {"agentNickname", ""}, {"agentRole", ""},
                                               {"status", "completed"}, {"updatedAt", "1786441800000"}}})});
  // Has its own handler because the answer is rebuilt into a window, not forwarded.
  r.push_back({.method = verb::get, .path = "/v1/codex/threads/{threadId}/messages", .access = Access::api_access,
               .forwarded = true, .path_params = &records::thread_id_path(),
               .query = &records::codex_thread_messages_query(),
               .response = one(records::codex_thread_messages_response()), .tag = tag, .summary = "会话消息窗口",
               .description = "返回会话中序号小于 beforeMessageOrder 的最后 limit 条消息；不给 beforeMessageOrder 时返回最新的消息。",
               .error_codes = {{400, "INVALID_THREAD_ID", "检查会话 ID。"},
                               {404, "CODEX_THREAD_NOT_FOUND", "确认会话仍然存在。"},
                               unavailable},
               .handler = read_messages,
               .example = {{"threadId", "thread-1"}, {"title", "修复首页按钮"}, {"updatedAt", "1786441800000"},
                           {"messages", OrderedJson::array({{{"messageOrder", 1}, {"role", "user"}, {"kind", "user"},
                                                             {"title", ""}, {"content", "修复首页按钮"},
                                                             {"status", ""}, {"createdAt", "1786441800000"}}})},
                           {"range", {{"startMessageOrder", 1}, {"endMessageOrder", 1}, {"hasMoreBefore", false},
                                      {"hasMoreAfter", false}}}}});
  // Has no response record, since the reply is event text. The same message record is applied to
  // each window in checked_thread_window instead.
  r.push_back({.method = verb::get, .path = "/v1/codex/threads/{threadId}/stream", .access = Access::api_access,
               .forwarded = true, .path_params = &records::thread_id_path(),
               .query = &records::codex_thread_stream_query(), .tag = tag, .summary = "跟随会话消息",
               .description = "text/event-stream：先发送最新消息窗口的 snapshot 事件，之后每 2 秒重新读取，"
                              "窗口变化时发送新的 snapshot，15 秒无变化时发送 heartbeat；客户端断开即结束。"
                              "首次读取失败时返回普通错误响应，之后的读取失败会被忽略。",
               .error_codes = {{400, "INVALID_THREAD_ID", "检查会话 ID。"},
                               {404, "CODEX_THREAD_NOT_FOUND", "确认会话仍然存在。"},
                               unavailable},
               .raw = stream_thread});
  // The final `true` swaps the desktop's answer for {"ok": true}, the only value the response
  // record accepts. A failed call still returns its error.
  r.push_back({.method = verb::post, .path = "/v1/codex/threads/{threadId}/open", .access = Access::api_access,
               .forwarded = true, .path_params = &records::thread_id_path(),
               .response = one(records::codex_open_response()), .tag = tag, .summary = "在 Codex 中打开会话",
               .description = "请求系统在 Codex Desktop 中打开该会话；成功不代表 Codex 已显示它。",
               .error_codes = {{400, "INVALID_THREAD_ID", "检查会话 ID。"},
                               {404, "CODEX_THREAD_NOT_FOUND", "确认会话仍然存在。"},
                               unavailable},
               .handler = forward("openCodexThread", Params::thread_id, true), .example = {{"ok", true}}});
}

}  // namespace tw::sidecar_service
