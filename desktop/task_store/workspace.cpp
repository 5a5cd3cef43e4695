// The workspace aggregate: live projects with their counts, and the tasks and sessions of one project
// or of all live projects, within the serialised size budget.

#include "common/json.hpp"
#include "desktop/task_store/store_internal.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {

using detail::guarded;

namespace detail {

TaskRecord read_task_row(const SQLite::Statement& st) {
  TaskRecord t;
  t.id = text_column(st, 0);
  t.project_id = text_column(st, 1);
  t.title = text_column(st, 2);
  t.prompt = text_column(st, 3);
  t.status = text_column(st, 4);
  t.current_session_id = text_column(st, 5);
  t.external_thread_id = text_column(st, 6);
  t.last_error = text_column(st, 7);
  t.result_json = text_column(st, 8);
  t.created_at = text_column(st, 9);
  t.updated_at = text_column(st, 10);
  return t;
}

SessionRecord read_session_row(const SQLite::Statement& st) {
  SessionRecord s;
  s.id = text_column(st, 0);
  s.project_id = text_column(st, 1);
  s.task_id = text_column(st, 2);
  s.provider = text_column(st, 3);
  s.workspace_path = text_column(st, 4);
  s.title = text_column(st, 5);
  s.status = text_column(st, 6);
  s.external_thread_id = text_column(st, 7);
  s.created_at = text_column(st, 8);
  s.updated_at = text_column(st, 9);
  return s;
}

ProjectRecord read_project_row(const SQLite::Statement& st) {
  ProjectRecord p;
  p.id = text_column(st, 0);
  p.name = text_column(st, 1);
  p.workspace_path = text_column(st, 2);
  p.base_prompt = text_column(st, 3);
  p.task_count = int_column(st, 4);
  p.session_count = int_column(st, 5);
  p.created_at = text_column(st, 6);
  p.updated_at = text_column(st, 7);
  return p;
}

Result<std::vector<TaskAttachmentRecord>> row_attachments(Connection& connection, std::string_view task_id) {
  auto list = latest_task_attachments(connection, task_id);
  if (!list) return fail(as_database_error(std::move(list).error().text));
  return list;
}

}  // namespace detail

Result<std::vector<TaskAttachmentRecord>> latest_task_attachments(Connection& connection, std::string_view task_id) {
  auto payload = guarded([&]() -> Result<std::optional<std::string>> {
    SQLite::Statement st(connection.db(),
                         "SELECT payload_json FROM task_event WHERE task_id = ?1 AND event_type IN ('created', "
                         "'task_updated') ORDER BY rowid DESC LIMIT 1");
    detail::bind_text(st, 1, task_id);
    if (!st.executeStep()) return std::optional<std::string>();
    return std::optional<std::string>(detail::text_column(st, 0));
  });
  if (!payload) return fail(std::move(payload).error());
  if (!*payload) return std::vector<TaskAttachmentRecord>{};
  auto value = parse_json(**payload);
  if (!value) return fail(std::string(texts::kAttachmentPayloadDamaged));
  if (!value->is_object()) return std::vector<TaskAttachmentRecord>{};
  auto member = value->find("attachments");
  if (member == value->end()) return std::vector<TaskAttachmentRecord>{};
  if (!member->is_array()) return fail(std::string(texts::kAttachmentPayloadInvalid));
  auto list = attachments_from_json(*member);
  if (!list) return fail(std::string(texts::kAttachmentPayloadInvalid));
  return validate_task_attachments(std::move(*list));
}

Result<WorkspaceDataResponse> load_workspace_data_with_connection(Connection& connection,
                                                                  const std::optional<std::string>& project_id) {
  auto data = guarded([&]() -> Result<WorkspaceDataResponse> {
    auto& db = connection.db();
    SQLite::Statement count(db, "SELECT COUNT(*) FROM project WHERE deleted_at IS NULL");
    count.executeStep();
    if (detail::int_column(count, 0) > kLiveProjectsMax) {
      return fail(limit_message(texts::kCapacityBefore, kLiveProjectsMax, texts::kCapacityAfter));
    }

    WorkspaceDataResponse out;
    SQLite::Statement projects(db, "SELECT " + std::string(detail::kProjectColumns) +
                                       " FROM project p WHERE p.deleted_at IS NULL "
                                       "ORDER BY p.updated_at DESC, p.created_at DESC");
    while (projects.executeStep()) out.projects.push_back(detail::read_project_row(projects));

    std::string task_sql = "SELECT " + std::string(detail::kTaskColumns) +
                           " FROM task t LEFT JOIN session s ON s.id = t.current_session_id ";
    std::string session_sql = "SELECT " + std::string(detail::kSessionColumns) + " FROM session s ";
    if (project_id) {
      bool known = false;
      for (const auto& p : out.projects) known = known || p.id == *project_id;
      if (!known) return fail(std::string(texts::kSelectedProjectMissing));
      task_sql += "WHERE t.project_id = ?1 ";
      session_sql += "WHERE s.project_id = ?1 ";
    } else {
      task_sql += "JOIN project p ON p.id = t.project_id WHERE p.deleted_at IS NULL ";
      session_sql += "JOIN project p ON p.id = s.project_id WHERE p.deleted_at IS NULL ";
    }
    task_sql += "ORDER BY t.updated_at DESC, t.created_at DESC";
    session_sql += "ORDER BY s.updated_at DESC, s.created_at DESC";

    SQLite::Statement tasks(db, task_sql);
    if (project_id) detail::bind_text(tasks, 1, *project_id);
    while (tasks.executeStep()) {
      TaskRecord t = detail::read_task_row(tasks);
      auto attachments = detail::row_attachments(connection, t.id);
      if (!attachments) return fail(std::move(attachments).error());
      t.attachments = std::move(*attachments);
      out.tasks.push_back(std::move(t));
    }
    SQLite::Statement sessions(db, session_sql);
    if (project_id) detail::bind_text(sessions, 1, *project_id);
    while (sessions.executeStep()) out.sessions.push_back(detail::read_session_row(sessions));
    return out;
  });
  if (!data) return data;

  std::size_t size = 0;
  try {
    size = to_json(*data).dump().size();  // strict: a text that is not UTF-8 fails the budget check
  } catch (const std::exception&) {
    return fail(std::string(texts::kWorkspaceSerializeFailed));
  }
  if (size > kWorkspaceResponseMaxBytes) {
    return fail(limit_message(texts::kWorkspaceTooLargeBefore, kWorkspaceResponseMaxBytes,
                              texts::kWorkspaceTooLargeAfter));
  }
  return data;
}

Result<WorkspaceDataResponse> load_workspace_data(const StoreLocation& where,
                                                  const std::optional<std::string>& project_id) {
  auto connection = open_prepared_database(where);
  if (!connection) return fail(std::move(connection).error());
  return load_workspace_data_with_connection(*connection, project_id);
}

}  // namespace tw::task_store
