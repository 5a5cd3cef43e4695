#pragma once
// The routes of the Codex desktop application and its threads, answered through the private RPC,
// and the event stream that follows one thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "sidecar_service/app/errors.hpp"
#include "sidecar_service/app/models.hpp"
#include "sidecar_service/app/rate_limit.hpp"

namespace tw::sidecar_service {

struct Route;
class BodyStream;

// One thread's message window: the last `limit` messages below `before` (or the newest), numbered
// by the desktop's order or by position when it gives none.
ApiResult<Json> build_codex_thread_messages_response(const Json& detail, std::int64_t limit,
                                                     std::optional<std::int64_t> before);

// The window as answered: built, then tested against its record (a misfit is a 500).
ApiResult<OrderedJson> checked_thread_window(const Json& detail, std::int64_t limit);

// One event of the thread stream: its name, id and compact JSON payload.
std::string thread_stream_event(std::string_view name, std::int64_t seq, const OrderedJson& payload);

inline constexpr auto kThreadStreamPeriod = std::chrono::seconds(2);
inline constexpr auto kThreadStreamHeartbeat = std::chrono::seconds(15);

// One read of the followed thread's detail through the private RPC.
using ThreadRead = std::function<boost::asio::awaitable<ApiResult<Json>>()>;

// Sends `first` (the window of the read made before the answer began) as a snapshot, then re-reads
// every period while the client stays and sends each window that differs from the last one sent;
// a quiet thread gets a heartbeat instead. Failed reads are passed over. Windows are built on
// `pool` when one is given, so that large ones do not hold up the event loop; with `windows`, each
// read and its window wait for a turn there.
boost::asio::awaitable<void> follow_thread(BodyStream& out, ThreadRead read, std::string thread_id,
                                           std::int64_t window_size, OrderedJson first, const Clock& clock,
                                           boost::asio::thread_pool* pool = nullptr,
                                           ConcurrencyGate* windows = nullptr);

void append_codex_routes(std::vector<Route>& routes);

namespace records {
const ModelSpec& codex_connection_response();
const ModelSpec& codex_restart_accepted_response();
const ModelSpec& codex_workspace_response();
const ModelSpec& codex_thread_response();
const ModelSpec& codex_thread_search_request();
const ModelSpec& codex_open_response();
const ModelSpec& codex_thread_message_response();
const ModelSpec& codex_thread_message_range_response();
const ModelSpec& codex_thread_messages_response();
const ModelSpec& codex_thread_messages_query();
const ModelSpec& codex_thread_stream_query();
const ModelSpec& thread_id_path();
}  // namespace records

}  // namespace tw::sidecar_service
