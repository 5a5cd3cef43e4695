#pragma once
// Internal to the task store: row mappings and error forms shared by its operation files.

#include <string>
#include <string_view>

#include "desktop/task_store/sql_support.hpp"
#include "desktop/task_store/task_records.hpp"

namespace tw::task_store::detail {

// A text that did not come from the database library (an attachment payload fault, say) reported as
// a database failure. A text that already is one is not wrapped twice.
inline std::string as_database_error(std::string text) {
  if (text.compare(0, texts::kDatabaseFailed.size(), texts::kDatabaseFailed) == 0) return text;
  return database_error(text);
}

// The failure of a read that expected one row and found none.
inline std::string no_rows_error() { return database_error(texts::kQueryReturnedNoRows); }

// The columns of a task row, in the order the task reads select them.
inline constexpr std::string_view kTaskColumns =
    "t.id, t.project_id, t.title, t.prompt, t.status, COALESCE(t.current_session_id, ''), "
    "COALESCE(s.external_thread_id, ''), t.last_error, t.result_json, t.created_at, t.updated_at";

inline constexpr std::string_view kSessionColumns =
    "s.id, s.project_id, COALESCE(s.task_id, ''), s.provider, s.workspace_path, s.title, s.status, "
    "s.external_thread_id, s.created_at, s.updated_at";

inline constexpr std::string_view kProjectColumns =
    "p.id, p.name, p.workspace_path, p.base_prompt, "
    "(SELECT COUNT(*) FROM task t WHERE t.project_id = p.id), "
    "(SELECT COUNT(*) FROM session s WHERE s.project_id = p.id), p.created_at, p.updated_at";

// Maps a row selected with kTaskColumns; attachments are read by the caller.
TaskRecord read_task_row(const SQLite::Statement& st);
SessionRecord read_session_row(const SQLite::Statement& st);
ProjectRecord read_project_row(const SQLite::Statement& st);

// A task's attachments for a row reading; the error is already a database failure text.
Result<std::vector<TaskAttachmentRecord>> row_attachments(Connection& connection, std::string_view task_id);

}  // namespace tw::task_store::detail
