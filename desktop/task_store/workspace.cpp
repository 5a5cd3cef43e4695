// The workspace aggregate: live projects with their counts, and the tasks and sessions of one project
// or of all live projects, within the serialised size budget.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/json.hpp"
#include "desktop/task_store/detail/store_internal.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {

using detail::guarded;

namespace {

// The length of value.dump(): the serializer writes into a counter instead of a text of megabytes.
std::size_t compact_json_size(const Json& value) {
  class Counter final : public nlohmann::detail::output_adapter_protocol<char> {
   public:
    void write_character(char) override { ++size; }
    void write_characters(const char*, std::size_t length) override { size += length; }
    std::size_t size = 0;
  };
  auto counter = std::make_shared<Counter>();
  nlohmann::detail::serializer<Json> serializer(counter, ' ', nlohmann::json::error_handler_t::strict);
  serializer.dump(value, false, false, 0);
  return counter->size;
}

// The nesting depth of a value's arrays and objects, counted no further than `limit` + 1.
std::size_t container_depth(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  if (limit > 0) {
    for (const auto& child : value) deepest = std::max(deepest, container_depth(child, limit - 1));
  }
  return deepest + 1;
}

// A stored payload read as parse_json reads it with its default limits (any fault of the text, or
// arrays and objects nested deeper than the limit, is a failure; a repeated member keeps its last
// value), but from the text in one piece, which is several times faster for payloads that carry
// whole images. Which fault it was does not matter here: every one is a damaged payload.
std::optional<Json> parse_payload(std::string_view text) {
  try {
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    const std::size_t max_depth = JsonLimits{}.max_depth;
    if (value.is_discarded() || container_depth(value, max_depth) > max_depth) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the serializer writes `text` as it is between its two quotes: printable ASCII without
// quote or backslash. One pass without an early exit, in blocks, which the compiler turns into wide
// compares: most of the texts tested are whole images.
bool written_verbatim(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    const std::size_t n = std::min<std::size_t>(left, 4096);
    unsigned bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned c = p[i];
      bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c > 0x7E) | static_cast<unsigned>(c == '"') |
             static_cast<unsigned>(c == '\\');
    }
    if (bad != 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// A payload in the very form serialize_task_attachments_payload writes, read without the JSON
// reader when every text in it is printable ASCII without quote or backslash (a base64 data URL, an
// ASCII name): the one member, the four members of each element in their written order, no white
// space. Such a text means exactly what the reader would make of it; for any other text this gives
// nothing and the reader reads it.
std::optional<std::vector<TaskAttachmentRecord>> read_plain_payload(std::string_view text) {
  constexpr std::string_view kOpen = R"({"attachments":[)";
  constexpr std::string_view kClose = "]}";
  if (text.size() < kOpen.size() + kClose.size() || !text.starts_with(kOpen) || !text.ends_with(kClose)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
  auto literal = [&](std::string_view expected) {
    if (!rest.starts_with(expected)) return false;
    rest.remove_prefix(expected.size());
    return true;
  };
  auto plain_text = [&](std::string& into) {
    if (rest.empty() || rest.front() != '"') return false;
    const std::size_t end = rest.find('"', 1);
    if (end == std::string_view::npos) return false;
    const std::string_view inside = rest.substr(1, end - 1);
    if (!written_verbatim(inside)) return false;
    into.assign(inside);
    rest.remove_prefix(end + 1);
    return true;
  };
  std::vector<TaskAttachmentRecord> out;
  if (rest.empty()) return out;
  for (;;) {
    TaskAttachmentRecord r;
    if (!literal(R"({"id":)") || !plain_text(r.id) || !literal(R"(,"name":)") || !plain_text(r.name) ||
        !literal(R"(,"mimeType":)") || !plain_text(r.mime_type) || !literal(R"(,"dataUrl":)") ||
        !plain_text(r.data_url) || !literal("}")) {
      return std::nullopt;
    }
    out.push_back(std::move(r));
    if (rest.empty()) return out;
    if (!literal(",")) return std::nullopt;
  }
}

// The compact JSON length of one text value with its quotes: printable ASCII without quote or
// backslash stands as it is; any other text is counted by the serializer itself (strict: a text
// that is not UTF-8 throws).
std::size_t text_size(const std::string& text) {
  if (written_verbatim(text)) return text.size() + 2;
  return compact_json_size(Json(text));
}

std::size_t integer_size(std::int64_t value) { return std::to_string(value).size(); }

// The length of a compact JSON object built member by member: `"key":value`, with commas between.
class ObjectSize {
 public:
  ObjectSize& member(std::string_view key, std::size_t value_size) {
    size_ += (empty_ ? 0 : 1) + key.size() + 3 + value_size;
    empty_ = false;
    return *this;
  }
  ObjectSize& text(std::string_view key, const std::string& value) { return member(key, text_size(value)); }
  std::size_t size() const { return size_ + 1; }

 private:
  std::size_t size_ = 1;
  bool empty_ = true;
};

template <class List, class Size>
std::size_t array_size(const List& list, Size element_size) {
  std::size_t size = 2 + (list.empty() ? 0 : list.size() - 1);
  for (const auto& element : list) size += element_size(element);
  return size;
}

std::size_t attachment_size(const TaskAttachmentRecord& a) {
  return ObjectSize().text("id", a.id).text("name", a.name).text("mimeType", a.mime_type).text("dataUrl", a.data_url).size();
}

std::size_t project_size(const ProjectRecord& p) {
  return ObjectSize()
      .text("id", p.id)
      .text("name", p.name)
      .text("workspacePath", p.workspace_path)
      .text("basePrompt", p.base_prompt)
      .member("taskCount", integer_size(p.task_count))
      .member("sessionCount", integer_size(p.session_count))
      .text("createdAt", p.created_at)
      .text("updatedAt", p.updated_at)
      .size();
}

std::size_t task_size(const TaskRecord& t) {
  return ObjectSize()
      .text("id", t.id)
      .text("projectId", t.project_id)
      .text("title", t.title)
      .text("prompt", t.prompt)
      .member("attachments", array_size(t.attachments, attachment_size))
      .text("status", t.status)
      .text("currentSessionId", t.current_session_id)
      .text("externalThreadId", t.external_thread_id)
      .text("lastError", t.last_error)
      .text("resultJson", t.result_json)
      .text("createdAt", t.created_at)
      .text("updatedAt", t.updated_at)
      .size();
}

std::size_t session_size(const SessionRecord& s) {
  return ObjectSize()
      .text("id", s.id)
      .text("projectId", s.project_id)
      .text("taskId", s.task_id)
      .text("provider", s.provider)
      .text("workspacePath", s.workspace_path)
      .text("title", s.title)
      .text("status", s.status)
      .text("externalThreadId", s.external_thread_id)
      .text("createdAt", s.created_at)
      .text("updatedAt", s.updated_at)
      .size();
}

}  // namespace

namespace detail {

// The length of to_json(data).dump(), counted from the records without building the document of
// megabytes: member by member, as to_json writes them (the order of members does not change the
// length).
std::size_t aggregate_json_size(const WorkspaceDataResponse& data) {
  return ObjectSize()
      .member("projects", array_size(data.projects, project_size))
      .member("tasks", array_size(data.tasks, task_size))
      .member("sessions", array_size(data.sessions, session_size))
      .size();
}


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

Result<std::optional<std::string>> latest_attachment_payload(Connection& connection, std::string_view task_id) {
  return guarded([&]() -> Result<std::optional<std::string>> {
    Query st(connection,
             "SELECT payload_json FROM task_event WHERE task_id = ?1 AND event_type IN ('created', "
             "'task_updated') ORDER BY rowid DESC LIMIT 1");
    bind_text(*st, 1, task_id);
    if (!st->executeStep()) return std::optional<std::string>();
    return std::optional<std::string>(text_column(*st, 0));
  });
}

Result<std::vector<TaskAttachmentRecord>> decode_attachment_payload(const std::optional<std::string>& payload) {
  if (!payload) return std::vector<TaskAttachmentRecord>{};
  return decode_attachment_payload_text(*payload);
}

Result<std::vector<TaskAttachmentRecord>> decode_attachment_payload_text(std::string_view payload) {
  if (auto plain = read_plain_payload(payload)) return validate_task_attachments(std::move(*plain));
  auto value = parse_payload(payload);
  if (!value) return fail(std::string(texts::kAttachmentPayloadDamaged));
  if (!value->is_object()) return std::vector<TaskAttachmentRecord>{};
  auto member = value->find("attachments");
  if (member == value->end()) return std::vector<TaskAttachmentRecord>{};
  if (!member->is_array()) return fail(std::string(texts::kAttachmentPayloadInvalid));
  auto list = attachments_from_json(*member);
  if (!list) return fail(std::string(texts::kAttachmentPayloadInvalid));
  return validate_task_attachments(std::move(*list));
}

Result<std::vector<TaskAttachmentRecord>> row_attachments(Connection& connection, std::string_view task_id) {
  auto payload = latest_attachment_payload(connection, task_id);
  if (!payload) return fail(std::move(payload).error());
  auto list = decode_attachment_payload(*payload);
  if (!list) return fail_wrapped(list.error(), database_error(list.error().text));
  return list;
}

}  // namespace detail

Result<std::vector<TaskAttachmentRecord>> latest_task_attachments(Connection& connection, std::string_view task_id) {
  auto payload = detail::latest_attachment_payload(connection, task_id);
  if (!payload) return fail(std::move(payload).error());
  return detail::decode_attachment_payload(*payload);
}

Result<WorkspaceDataResponse> load_workspace_data_with_connection(Connection& connection,
                                                                  const std::optional<std::string>& project_id) {
  auto data = guarded([&]() -> Result<WorkspaceDataResponse> {
    {
      detail::Query count(connection, "SELECT COUNT(*) FROM project WHERE deleted_at IS NULL");
      count->executeStep();
      if (detail::int_column(*count, 0) > kLiveProjectsMax) {
        return fail(limit_error(texts::kCapacityBefore, kLiveProjectsMax, texts::kCapacityAfter));
      }
    }

    WorkspaceDataResponse out;
    {
      detail::Query projects(connection, "SELECT " + std::string(detail::kProjectColumns) +
                                             " FROM project p WHERE p.deleted_at IS NULL "
                                             "ORDER BY p.updated_at DESC, p.created_at DESC");
      while (projects->executeStep()) out.projects.push_back(detail::read_project_row(*projects));
    }

    std::string task_sql = "SELECT " + std::string(detail::kTaskColumns) +
                           " FROM task t LEFT JOIN session s ON s.id = t.current_session_id ";
    std::string session_sql = "SELECT " + std::string(detail::kSessionColumns) + " FROM session s ";
    // The newest "created" or "task_updated" event of each selected task is the one with the
    // highest row id among them.
    std::string payload_sql =
        "SELECT e.task_id, e.payload_json FROM task_event e WHERE e.rowid IN (SELECT MAX(rowid) FROM task_event "
        "WHERE event_type IN ('created', 'task_updated') AND task_id IN ";
    if (project_id) {
      bool known = false;
      for (const auto& p : out.projects) known = known || p.id == *project_id;
      if (!known) return fail(texts::kSelectedProjectMissing);
      task_sql += "WHERE t.project_id = ?1 ";
      session_sql += "WHERE s.project_id = ?1 ";
      payload_sql += "(SELECT id FROM task WHERE project_id = ?1) GROUP BY task_id)";
    } else {
      task_sql += "JOIN project p ON p.id = t.project_id WHERE p.deleted_at IS NULL ";
      session_sql += "JOIN project p ON p.id = s.project_id WHERE p.deleted_at IS NULL ";
      payload_sql +=
          "(SELECT t.id FROM task t JOIN project p ON p.id = t.project_id WHERE p.deleted_at IS NULL) GROUP BY task_id)";
    }
    task_sql += "ORDER BY t.updated_at DESC, t.created_at DESC";
    session_sql += "ORDER BY s.updated_at DESC, s.created_at DESC";

    {
      detail::Query tasks(connection, task_sql);
      if (project_id) detail::bind_text(*tasks, 1, *project_id);
      while (tasks->executeStep()) out.tasks.push_back(detail::read_task_row(*tasks));
    }
    // Each task's newest content event, for all the tasks in one read rather than one query per
    // task; the payloads are then read in the tasks' order, so the first damaged one is the one
    // reported, as when each task is read on its own.
    {
      // Each payload is read where SQLite holds it, without a copy of its text; what it gave, list
      // or failure, waits for its task.
      std::unordered_map<std::string, Result<std::vector<TaskAttachmentRecord>>> attachments;
      attachments.reserve(out.tasks.size());
      detail::Query events(connection, payload_sql);
      if (project_id) detail::bind_text(*events, 1, *project_id);
      while (events->executeStep()) {
        std::string task_id = detail::text_column(*events, 0);
        attachments.insert_or_assign(std::move(task_id),
                                     detail::decode_attachment_payload_text(detail::text_view(*events, 1)));
      }
      for (auto& t : out.tasks) {
        auto found = attachments.find(t.id);
        if (found == attachments.end()) continue;  // no content event: no attachments
        if (!found->second) return fail_wrapped(found->second.error(), database_error(found->second.error().text));
        t.attachments = std::move(*found->second);
      }
    }
    detail::Query sessions(connection, session_sql);
    if (project_id) detail::bind_text(*sessions, 1, *project_id);
    while (sessions->executeStep()) out.sessions.push_back(detail::read_session_row(*sessions));
    return out;
  });
  if (!data) return data;

  std::size_t size = 0;
  try {
    size = detail::aggregate_json_size(*data);  // strict: a text that is not UTF-8 fails the budget check
  } catch (const std::exception&) {
    return fail(texts::kWorkspaceSerializeFailed);
  }
  if (size > kWorkspaceResponseMaxBytes) {
    return fail(
        limit_error(texts::kWorkspaceTooLargeBefore, kWorkspaceResponseMaxBytes, texts::kWorkspaceTooLargeAfter));
  }
  return data;
}

Result<WorkspaceDataResponse> load_workspace_data(const StoreLocation& where,
                                                  const std::optional<std::string>& project_id) {
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  return load_workspace_data_with_connection(lease->connection(), project_id);
}

}  // namespace tw::task_store
