#pragma once
// The routes of the Codex desktop application and its threads, answered through the private RPC.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/json.hpp"
#include "sidecar_service/app/errors.hpp"

#include "sidecar_service/app/models.hpp"

namespace tw::sidecar_service {

struct Route;

// One thread's message window: the last `limit` messages below `before` (or the newest), numbered
// by the desktop's order or by position when it gives none.
ApiResult<Json> build_codex_thread_messages_response(const Json& detail, std::int64_t limit,
                                                     std::optional<std::int64_t> before);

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
const ModelSpec& thread_id_path();
}  // namespace records

}  // namespace tw::sidecar_service
