#pragma once
// The routes of projects and tasks, answered by the desktop through the private RPC.

#include <string>
#include <string_view>
#include <vector>

#include "sidecar_service/app/direct_answer.hpp"
#include "sidecar_service/app/models.hpp"

namespace tw::sidecar_service {

struct Route;

// The desktop's SQLite UTC text (and ISO text with or without a zone) as "YYYY-MM-DDTHH:MM:SSZ";
// blank text and text that is no time stay as they are.
std::string normalize_sqlite_utc_timestamp(std::string_view text);

// What the task routes change in an answer before its test: the times of its projects, tasks and
// sessions become normalised text.
const ListTextRewrite& task_answer_rewrite();

void append_task_routes(std::vector<Route>& routes);

namespace records {
const ModelSpec& workspace_query_request();
const ModelSpec& project_write_request();
const ModelSpec& task_create_request();
const ModelSpec& task_update_request();
const ModelSpec& project_response();
const ModelSpec& task_response();
const ModelSpec& session_response();
const ModelSpec& workspace_data_response();
const ModelSpec& task_create_response();
const ModelSpec& project_id_path();
const ModelSpec& task_id_path();
}  // namespace records

}  // namespace tw::sidecar_service
