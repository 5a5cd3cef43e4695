// The workspace aggregate: live projects with their counts, and the tasks and sessions of one project
// or of all live projects, within the serialised size budget.

#include <algorithm>
#include <memory>

#include "common/json.hpp"
#include "desktop/task_store/store_internal.hpp"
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
std::optional<Json> parse_payload(const std::string& text) {
  try {
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const std::size_t max_depth = JsonLimits{}.max_depth;
    if (value.is_discarded() || container_depth(value, max_depth) > max_depth) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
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
    std::size_t end = 1;
    for (; end < rest.size() && rest[end] != '"'; ++end) {
      const auto c = static_cast<unsigned char>(rest[end]);
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    if (end == rest.size()) return false;
    into.assign(rest.substr(1, end - 1));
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

// Whether the serializer writes `text` as it is between its two quotes: printable ASCII without
// quote or backslash.
bool written_verbatim(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// The compact JSON length of the aggregate. Its data URLs, most of its bytes, are set aside while the
// rest is counted, and each one that is written verbatim adds its own length (the empty text left in
// its place counts the quotes); any other stays in place for the serializer to count.
std::size_t aggregate_json_size(WorkspaceDataResponse& data) {
  struct SetAside {
    std::vector<std::pair<std::string*, std::string>> texts;
    ~SetAside() {
      for (auto& [slot, text] : texts) *slot = std::move(text);
    }
  } set_aside;
  std::size_t verbatim = 0;
  for (auto& task : data.tasks) {
    for (auto& attachment : task.attachments) {
      if (!written_verbatim(attachment.data_url)) continue;
      verbatim += attachment.data_url.size();
      set_aside.texts.emplace_back(&attachment.data_url, std::move(attachment.data_url));
      attachment.data_url.clear();
    }
  }
  return compact_json_size(to_json(data)) + verbatim;
}

}  // namespace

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
  if (auto plain = read_plain_payload(*payload)) return validate_task_attachments(std::move(*plain));
  auto value = parse_payload(*payload);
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
  if (!list) return fail(database_error(list.error().text));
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
        return fail(limit_message(texts::kCapacityBefore, kLiveProjectsMax, texts::kCapacityAfter));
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

    {
      detail::Query tasks(connection, task_sql);
      if (project_id) detail::bind_text(*tasks, 1, *project_id);
      while (tasks->executeStep()) {
        TaskRecord t = detail::read_task_row(*tasks);
        auto attachments = detail::row_attachments(connection, t.id);
        if (!attachments) return fail(std::move(attachments).error());
        t.attachments = std::move(*attachments);
        out.tasks.push_back(std::move(t));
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
    size = aggregate_json_size(*data);  // strict: a text that is not UTF-8 fails the budget check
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
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  return load_workspace_data_with_connection(lease->connection(), project_id);
}

}  // namespace tw::task_store
