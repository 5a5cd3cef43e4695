#include "desktop/task_store/detail/task_records.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "desktop/task_store/detail/task_texts.hpp"

namespace tw::task_store {

namespace {

constexpr std::array<std::string_view, 3> kImageMimeTypes = {"image/png", "image/jpeg", "image/webp"};

// The kind of a JSON value as the attachment reader names it; never the value itself, because the
// text may end up in a log.
std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  std::string out = "invalid type: ";
  out += json_kind(v);
  out += ", expected ";
  out += expected;
  return out;
}

constexpr std::string_view kRecordName = "struct TaskAttachmentRecord";
constexpr std::array<std::string_view, 4> kAttachmentMembers = {"id", "name", "mimeType", "dataUrl"};

Result<TaskAttachmentRecord> attachment_from_json(const Json& element) {
  std::array<std::string, 4> fields;
  if (element.is_object()) {
    for (std::size_t i = 0; i < kAttachmentMembers.size(); ++i) {
      auto it = element.find(std::string(kAttachmentMembers[i]));
      if (it == element.end()) return fail("missing field `" + std::string(kAttachmentMembers[i]) + "`");
      if (!it->is_string()) return fail(invalid_type(*it, "a string"));
      fields[i] = it->get<std::string>();
    }
  } else if (element.is_array()) {
    if (element.size() != kAttachmentMembers.size()) {
      return fail("invalid length " + std::to_string(element.size()) + ", expected " + std::string(kRecordName) +
                  " with 4 elements");
    }
    for (std::size_t i = 0; i < kAttachmentMembers.size(); ++i) {
      if (!element[i].is_string()) return fail(invalid_type(element[i], "a string"));
      fields[i] = element[i].get<std::string>();
    }
  } else {
    return fail(invalid_type(element, kRecordName));
  }
  return TaskAttachmentRecord{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3])};
}

// text::trim and text::char_count, with a short way for ASCII text such as a base64 data URL: there
// the only Unicode white space is U+0009 to U+000D and U+0020, and every byte is one character.
bool is_ascii(std::string_view s) {
  // One pass without an early exit, which the compiler turns into wide compares: the texts tested
  // here are mostly whole images.
  unsigned char seen = 0;
  for (unsigned char c : s) seen |= c;
  return seen < 0x80;
}

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_text(std::string_view s) {
  if (!is_ascii(s)) return text::trim(s);
  while (!s.empty() && is_ascii_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t count_chars(std::string_view s) { return is_ascii(s) ? s.size() : text::char_count(s); }

// Trims a text where it lies: a text that has nothing to trim, such as every stored data URL, is
// kept without a copy.
void trim_in_place(std::string& s) {
  const std::string_view trimmed = trim_text(s);
  if (trimmed.size() != s.size()) s = std::string(trimmed);
}

// Whether a text has more than `max` characters; a text of no more bytes than that cannot.
bool more_chars_than(std::string_view s, std::size_t max) { return s.size() > max && count_chars(s) > max; }

}  // namespace

std::string_view status_change_message(std::string_view new_status) {
  if (new_status == task_status::kQueued) return texts::kEventQueued;
  if (new_status == task_status::kRunning) return texts::kEventRunning;
  if (new_status == task_status::kWaitingAcceptance) return texts::kEventWaitingAcceptance;
  if (new_status == task_status::kCompleted) return texts::kEventCompleted;
  if (new_status == task_status::kFailed) return texts::kEventFailed;
  return texts::kEventOtherStatus;
}

Error limit_error(std::string_view before, std::uint64_t limit, CodedText after) {
  std::string message(before);
  message += std::to_string(limit);
  message += after.message;
  return coded_error(after.code, message);
}

// ---- JSON -------------------------------------------------------------------------------------

Json to_json(const TaskAttachmentRecord& r) {
  return Json{{"id", r.id}, {"name", r.name}, {"mimeType", r.mime_type}, {"dataUrl", r.data_url}};
}

Json to_json(const ProjectRecord& r) {
  return Json{{"id", r.id},
              {"name", r.name},
              {"workspacePath", r.workspace_path},
              {"basePrompt", r.base_prompt},
              {"taskCount", r.task_count},
              {"sessionCount", r.session_count},
              {"createdAt", r.created_at},
              {"updatedAt", r.updated_at}};
}

Json to_json(const TaskRecord& r) {
  Json attachments = Json::array();
  for (const auto& a : r.attachments) attachments.push_back(to_json(a));
  return Json{{"id", r.id},
              {"projectId", r.project_id},
              {"title", r.title},
              {"prompt", r.prompt},
              {"attachments", std::move(attachments)},
              {"status", r.status},
              {"currentSessionId", r.current_session_id},
              {"externalThreadId", r.external_thread_id},
              {"lastError", r.last_error},
              {"resultJson", r.result_json},
              {"createdAt", r.created_at},
              {"updatedAt", r.updated_at}};
}

Json to_json(const SessionRecord& r) {
  return Json{{"id", r.id},
              {"projectId", r.project_id},
              {"taskId", r.task_id},
              {"provider", r.provider},
              {"workspacePath", r.workspace_path},
              {"title", r.title},
              {"status", r.status},
              {"externalThreadId", r.external_thread_id},
              {"createdAt", r.created_at},
              {"updatedAt", r.updated_at}};
}

Json to_json(const WorkspaceDataResponse& r) {
  Json projects = Json::array();
  for (const auto& p : r.projects) projects.push_back(to_json(p));
  Json tasks = Json::array();
  for (const auto& t : r.tasks) tasks.push_back(to_json(t));
  Json sessions = Json::array();
  for (const auto& s : r.sessions) sessions.push_back(to_json(s));
  return Json{{"projects", std::move(projects)}, {"tasks", std::move(tasks)}, {"sessions", std::move(sessions)}};
}

Json to_json(const CreateTaskResponse& r) {
  Json out = to_json(r.workspace);
  out["createdTaskId"] = r.created_task_id;
  return out;
}

namespace {

// Writes the aggregate's members in ascending byte order, as the value type keeps them.
class AggregateWriter {
 public:
  explicit AggregateWriter(std::string& out) : out_(out) {}

  void workspace_members(const WorkspaceDataResponse& r) {
    list("projects", r.projects, [this](const ProjectRecord& p) { project(p); });
    list("sessions", r.sessions, [this](const SessionRecord& s) { session(s); });
    list("tasks", r.tasks, [this](const TaskRecord& t) { task(t); });
  }
  void open() { out_.push_back('{'); first_ = true; }
  void close() { out_.push_back('}'); first_ = false; }
  void text(std::string_view key, const std::string& value) {
    name(key);
    append_json_string(out_, value);
  }

 private:
  void name(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
  }
  void integer(std::string_view key, std::int64_t value) {
    name(key);
    out_ += std::to_string(value);
  }
  template <class List, class Item>
  void list(std::string_view key, const List& items, Item item) {
    name(key);
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_.push_back(',');
      item(items[i]);
    }
    out_.push_back(']');
    first_ = false;
  }
  void project(const ProjectRecord& p) {
    open();
    text("basePrompt", p.base_prompt);
    text("createdAt", p.created_at);
    text("id", p.id);
    text("name", p.name);
    integer("sessionCount", p.session_count);
    integer("taskCount", p.task_count);
    text("updatedAt", p.updated_at);
    text("workspacePath", p.workspace_path);
    close();
  }
  void attachment(const TaskAttachmentRecord& a) {
    open();
    text("dataUrl", a.data_url);
    text("id", a.id);
    text("mimeType", a.mime_type);
    text("name", a.name);
    close();
  }
  void task(const TaskRecord& t) {
    open();
    list("attachments", t.attachments, [this](const TaskAttachmentRecord& a) { attachment(a); });
    text("createdAt", t.created_at);
    text("currentSessionId", t.current_session_id);
    text("externalThreadId", t.external_thread_id);
    text("id", t.id);
    text("lastError", t.last_error);
    text("projectId", t.project_id);
    text("prompt", t.prompt);
    text("resultJson", t.result_json);
    text("status", t.status);
    text("title", t.title);
    text("updatedAt", t.updated_at);
    close();
  }
  void session(const SessionRecord& s) {
    open();
    text("createdAt", s.created_at);
    text("externalThreadId", s.external_thread_id);
    text("id", s.id);
    text("projectId", s.project_id);
    text("provider", s.provider);
    text("status", s.status);
    text("taskId", s.task_id);
    text("title", s.title);
    text("updatedAt", s.updated_at);
    text("workspacePath", s.workspace_path);
    close();
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string to_json_text(const WorkspaceDataResponse& r) {
  std::string out;
  AggregateWriter w(out);
  w.open();
  w.workspace_members(r);
  w.close();
  return out;
}

std::string to_json_text(const CreateTaskResponse& r) {
  std::string out;
  AggregateWriter w(out);
  w.open();
  w.text("createdTaskId", r.created_task_id);  // before "projects"
  w.workspace_members(r.workspace);
  w.close();
  return out;
}

Json to_json(const TaskUpdateSnapshot& r) {
  return Json{{"task", to_json(r.task)},
              {"project", to_json(r.project)},
              {"session", r.session ? to_json(*r.session) : Json(nullptr)}};
}

Result<std::vector<TaskAttachmentRecord>> attachments_from_json(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<TaskAttachmentRecord> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto record = attachment_from_json(element);
    if (!record) return fail(std::move(record).error());
    out.push_back(std::move(*record));
  }
  return out;
}

// ---- identifiers ------------------------------------------------------------------------------

std::string new_id(std::string_view prefix) {
  std::string out(prefix);
  out += '_';
  out += crypto::uuid_v4();
  return out;
}

bool is_store_id(std::string_view id, std::string_view prefix) {
  if (id.size() != prefix.size() + 1 + 36 || id.substr(0, prefix.size()) != prefix || id[prefix.size()] != '_') {
    return false;
  }
  std::string_view uuid = id.substr(prefix.size() + 1);
  for (char c : uuid) {
    if (c >= 'A' && c <= 'F') return false;  // lower-case form only
  }
  return crypto::is_uuid_v4(uuid);
}

// ---- checks -----------------------------------------------------------------------------------

Status validate_task_content(std::string_view title, std::string_view prompt) {
  if (title.empty()) return fail(texts::kTitleRequired);
  if (text::char_count(title) > kTaskTitleMaxChars) {
    return fail(limit_error(texts::kTitleTooLongBefore, kTaskTitleMaxChars, texts::kTitleTooLongAfter));
  }
  if (prompt.empty()) return fail(texts::kPromptRequired);
  if (text::char_count(prompt) > kTaskPromptMaxChars) {
    return fail(limit_error(texts::kPromptTooLongBefore, kTaskPromptMaxChars, texts::kPromptTooLongAfter));
  }
  return {};
}

Result<std::vector<TaskAttachmentRecord>> validate_task_attachments(std::vector<TaskAttachmentRecord> list) {
  if (list.size() > kTaskAttachmentsMax) {
    return fail(limit_error(texts::kAttachmentCountBefore, kTaskAttachmentsMax, texts::kAttachmentCountAfter));
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    TaskAttachmentRecord& r = list[i];
    trim_in_place(r.id);
    trim_in_place(r.name);
    trim_in_place(r.mime_type);
    trim_in_place(r.data_url);
    if (r.name.empty()) return fail(texts::kAttachmentNameRequired);
    if (more_chars_than(r.name, kAttachmentNameMaxChars)) return fail(texts::kAttachmentNameTooLong);
    bool known_type = false;
    for (auto t : kImageMimeTypes) known_type = known_type || r.mime_type == t;
    if (!known_type) return fail(texts::kAttachmentMimeUnsupported);
    const std::string_view url = r.data_url;
    if (!url.starts_with("data:") || !url.substr(5).starts_with(r.mime_type) ||
        !url.substr(5 + r.mime_type.size()).starts_with(";base64,")) {
      return fail(texts::kAttachmentDataUrlInvalid);
    }
    if (more_chars_than(r.data_url, kAttachmentDataUrlMaxChars)) {
      return fail(limit_error(texts::kAttachmentDataBefore, kAttachmentDataUrlMaxChars, texts::kAttachmentDataAfter));
    }
    if (r.id.empty()) r.id = "attachment-" + std::to_string(i + 1);
  }
  return list;
}

Result<std::string> serialize_task_attachments_payload(const std::vector<TaskAttachmentRecord>& list) {
  try {
    OrderedJson array = OrderedJson::array();
    for (const auto& a : list) {
      OrderedJson item = OrderedJson::object();
      item["id"] = a.id;
      item["name"] = a.name;
      item["mimeType"] = a.mime_type;
      item["dataUrl"] = a.data_url;
      array.push_back(std::move(item));
    }
    OrderedJson payload = OrderedJson::object();
    payload["attachments"] = std::move(array);
    return payload.dump();  // strict: text that is not UTF-8 is a failure, not a silent change
  } catch (const std::exception&) {
    return fail(texts::kAttachmentSerializeFailed);
  }
}

Result<std::string> canonical_workspace_path(std::string_view path) {
  namespace fs = std::filesystem;
  if (path.empty()) return fail(texts::kWorkspaceRequired);
  fs::path p{std::string(path)};
  if (!p.is_absolute()) return fail(texts::kWorkspaceAbsoluteRequired);
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) return fail(texts::kWorkspaceUnavailable);
  if (!fs::is_directory(real, ec) || ec) return fail(texts::kWorkspaceDirRequired);
  return text::sanitize_utf8(real.native());
}

std::string build_task_execution_prompt(std::string_view base_prompt, std::string_view task_prompt) {
  std::string_view base = text::trim(base_prompt);
  if (base.empty()) return std::string(task_prompt);
  std::string out(texts::kBasePromptLabel);
  out += '\n';
  out += base;
  out += "\n\n";
  out += texts::kTaskContentLabel;
  out += '\n';
  out += task_prompt;
  return out;
}

}  // namespace tw::task_store
