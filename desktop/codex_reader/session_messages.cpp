/*
 * Turns the JSON lines of a session file into display messages and works out a thread's status
 * from the same kind of records. Reading goes from a size-checked open through a bounded reader to
 * a loop that parses each line, maps the record to at most one message and keeps the newest ones.
 * Each message is put together in build_codex_thread_message, which redacts content before cutting
 * it. The status fold is separate: its caller owns the status string and has to pass records in
 * file order, since later ones override earlier ones. Missing or wrongly typed members count as
 * absent, so odd records yield nothing instead of failing.
 */
#include "desktop/codex_reader/detail/session_messages.hpp"

#include <cstdint>
#include <deque>

#include "common/text.hpp"
#include "desktop/codex_reader/detail/session_files.hpp"
#include "common/text_helpers.hpp"

namespace tw::codex {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Null when value is not an object, the member is missing or it is not a string, so callers need
// one check only. The pointer leads into value and is valid only as long as value lives unchanged.
const std::string* string_member(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// A missing or unknown phase is not final, so such an agent message becomes commentary and leaves
// the thread running.
bool is_final_phase(const Json& payload) {
  const std::string* phase = string_member(payload, "phase");
  return phase != nullptr && (*phase == "final_answer" || *phase == "final");
}

// The first match wins, so the order matters. "Browser ready\nExit code: 0" is titled as a browser
// result because that test comes before the one for exit codes.
std::string output_title(std::string_view output) {
  const std::string_view o = text::trim(output);
  // A command that mentions apply_patch counts as an edit only with exit code 0. With "Exit code:
  // 1" it falls through to the later tests.
  if (contains(o, "Success. Updated the following files:") ||
      (contains(o, "Exit code: 0") && contains(o, "Output:") && contains(o, "apply_patch"))) {
    return "已编辑";
  }
  if (contains(o, "上下文已压缩") || contains(o, "context compact")) return "上下文已压缩";
  if (contains(o, "Found ") && contains(o, " tools")) return "工具查找结果";
  if (contains(o, "Browser") || contains(o, "Selected Browser")) return "浏览器已连接";
  if (contains(o, "Exit code:") || contains(o, "Wall time:")) return "命令结果";
  return "工具结果";
}

// A missing member is treated like JSON null, which ends up as empty content.
std::string stringify_member(const Json& payload, std::string_view name) {
  const Json* m = member(payload, name);
  return text::stringify_public_json_value(m != nullptr ? *m : Json(nullptr));
}

// Only s is lowered, so prefix has to be given in lower case. Bytes outside A to Z are compared as
// they are.
bool ascii_lower_starts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string clean_line(std::string_view line) {
  const std::string_view rest = text::trim_start(line);
  // For these headers the whole value goes, since it may hold several words, as in "Authorization:
  // Bearer abc.def". Indentation and the spelling of the name are kept.
  if (ascii_lower_starts_with(rest, "authorization:") || ascii_lower_starts_with(rest, "cookie:") ||
      ascii_lower_starts_with(rest, "set-cookie:")) {
    const std::string_view leading = line.substr(0, line.size() - rest.size());
    // The colon is always found, because each of the prefixes tested above ends in one.
    const std::string_view name = rest.substr(0, rest.find(':'));
    return std::string(leading) + std::string(name) + ": " + std::string(text::kRedacted);
  }
  // Other lines keep their text and lose only the matching parts: "token = abc" keeps "token = ",
  // and a run of 40 hex digits is replaced while the words around it stay.
  return text::redact_long_hex_tokens(text::redact_secret_assignments(line));
}

}  // namespace

// Depth alone never makes a line fail. Otherwise a deeply nested member that no message shows
// would lose the whole record. A syntax error still does, however deep it sits.
Result<Json> parse_codex_session_record(std::string_view line) {
  return parse_json(line, JsonLimits{.max_depth = SIZE_MAX, .keep_depth = kRecordKeptDepth});
}

const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// Returns a copy. Missing, wrongly typed and empty all look the same here, so use string_member
// where the difference matters.
std::string text_or_empty(const Json& value, std::string_view name) {
  const std::string* s = string_member(value, name);
  return s != nullptr ? *s : std::string();
}

// An empty line counts as blank. The scan stops at the first other character, so a long record
// costs next to nothing.
bool is_ascii_blank(std::string_view line) {
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

std::string clean_codex_message_content(std::string_view content) {
  // Content that is JSON as a whole is redacted by key and printed again, bare values included:
  // "null" becomes empty and a quoted string loses its quotes. Whatever does not parse within
  // kContentJsonDepth is cleaned line by line below.
  if (auto value = parse_json(text::trim(content), JsonLimits{.max_depth = kContentJsonDepth})) {
    text::redact_json_secret_values(*value);
    return text::stringify_public_json_value(*value);
  }
  std::string out;
  std::size_t start = 0;
  bool first = true;
  // The loop ends once start reaches the size, so one closing newline is dropped: "a\n" gives "a"
  // and "a\n\n" gives "a\n".
  while (start < content.size()) {
    const std::size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A "\r" is removed only in front of "\n". On a last line without a newline it is content and
    // stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out.push_back('\n');
    first = false;
    out += clean_line(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

CodexThreadMessage build_codex_thread_message(std::string_view role, std::string_view kind, std::string_view title,
                                              std::string_view content, std::string_view status,
                                              std::string_view created_at) {
  CodexThreadMessage m;
  m.role = role;
  m.kind = kind;
  m.title = text::limit_chars(title, kMessageTitleChars);
  // Cleaning has to come before the cut. Cut first, long JSON would no longer parse and a secret
  // could lose the part it is recognised by. The title above is only cut, not cleaned.
  m.content = text::limit_chars(clean_codex_message_content(content), kMessageContentChars);
  m.status = status;
  m.created_at = created_at;
  return m;
}

// Joins the trimmed, non-empty "summary_text" parts with newlines: " a ", a part of another type
// and "c" give "a\nc". If no text is left there is no message at all, rather than an empty one.
std::optional<CodexThreadMessage> extract_codex_reasoning_summary_message(const Json& payload,
                                                                          std::string_view timestamp) {
  const Json* summary = member(payload, "summary");
  if (summary == nullptr || !summary->is_array()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const Json& item : *summary) {
    const std::string* type = string_member(item, "type");
    if (type == nullptr || *type != "summary_text") continue;
    const std::string t = text_or_empty(item, "text");
    const std::string_view trimmed = text::trim(t);
    if (trimmed.empty()) continue;
    if (any) joined.push_back('\n');
    joined += trimmed;
    any = true;
  }
  if (text::is_blank(joined)) return std::nullopt;
  return build_codex_thread_message("assistant", "reasoning", "思考", joined, "", timestamp);
}

// Maps one record to at most one message, chosen by the record's type and then by its payload's
// type. Unlisted combinations give none. That includes a response_item of type "message", which
// the status fold below does read.
std::optional<CodexThreadMessage> extract_codex_event_message(const Json& record, std::string_view timestamp) {
  const Json* payload = member(record, "payload");
  const std::string* type = string_member(record, "type");
  if (payload == nullptr || type == nullptr) return std::nullopt;
  const std::string* ptype_ptr = string_member(*payload, "type");
  if (ptype_ptr == nullptr) return std::nullopt;
  const std::string& ptype = *ptype_ptr;
  // Fixes the role to assistant. The user message is the one case that bypasses it.
  const auto make = [&](std::string_view kind, std::string_view title, std::string_view content,
                        std::string_view status) {
    return build_codex_thread_message("assistant", kind, title, content, status, timestamp);
  };
  if (*type == "event_msg") {
    if (ptype == "user_message") {
      return build_codex_thread_message("user", "user", "", text_or_empty(*payload, "message"), "", timestamp);
    }
    if (ptype == "agent_message") {
      return make(is_final_phase(*payload) ? "finalAnswer" : "commentary", "", text_or_empty(*payload, "message"), "");
    }
    if (ptype == "agent_reasoning") return make("reasoning", "思考", text_or_empty(*payload, "text"), "");
    if (ptype == "task_started") return make("status", "开始处理", "已开始处理当前请求。", "running");
    if (ptype == "task_complete") {
      const std::string* last = string_member(*payload, "last_agent_message");
      // A blank last message would show as an empty final answer, so it becomes a plain status
      // message instead.
      if (last != nullptr && !text::is_blank(*last)) return make("finalAnswer", "完成", *last, "completed");
      return make("status", "完成", "当前请求已完成。", "completed");
    }
    if (ptype == "turn_aborted") {
      const std::string* reason = string_member(*payload, "reason");
      // Only a missing reason gets the default text. An empty one is shown as empty.
      return make("status", "已中断", reason != nullptr ? std::string_view(*reason) : "请求已中断。", "failed");
    }
    if (ptype == "patch_apply_end") {
      std::string content = text::join_non_empty_lines(text_or_empty(*payload, "stdout"), text_or_empty(*payload, "stderr"));
      if (text::is_blank(content)) content = "文件编辑已完成。";
      const Json* success = member(*payload, "success");
      // Anything but a real boolean true counts as failed, a missing member included.
      const bool ok = success != nullptr && success->is_boolean() && success->get<bool>();
      return make("toolResult", "已编辑", content, ok ? "completed" : "failed");
    }
    if (ptype == "mcp_tool_call_end") {
      std::string server, tool;
      if (const Json* invocation = member(*payload, "invocation")) {
        server = text_or_empty(*invocation, "server");
        tool = text_or_empty(*invocation, "tool");
      }
      // Whichever parts are present are used: "docs" with an empty tool gives "docs", and with
      // neither the title is "mcp_tool".
      std::string title = !server.empty() && !tool.empty() ? server + "." + tool
                          : !server.empty()                ? server
                          : !tool.empty()                  ? tool
                                                           : "mcp_tool";
      return make("toolResult", title, stringify_member(*payload, "result"), "completed");
    }
    return std::nullopt;
  }
  if (*type == "response_item") {
    if (ptype == "reasoning") return extract_codex_reasoning_summary_message(*payload, timestamp);
    if (ptype == "function_call") {
      return make("toolCall", build_codex_tool_call_title(*payload, "function_call"),
                  text_or_empty(*payload, "arguments"), text_or_empty(*payload, "status"));
    }
    if (ptype == "custom_tool_call") {
      return make("toolCall", build_codex_tool_call_title(*payload, "custom_tool_call"),
                  text_or_empty(*payload, "input"), text_or_empty(*payload, "status"));
    }
    if (ptype == "tool_search_call") {
      // Here the arguments are printed as a JSON value. In the two call types above they are taken
      // as a string, and any other type gives empty content.
      return make("toolCall", "查找可用工具", stringify_member(*payload, "arguments"), text_or_empty(*payload, "status"));
    }
    if (ptype == "tool_search_output") {
      return make("toolResult", "工具查找结果", stringify_member(*payload, "tools"), text_or_empty(*payload, "status"));
    }
    if (ptype == "function_call_output" || ptype == "custom_tool_call_output") {
      const std::string output = text_or_empty(*payload, "output");
      // The title is chosen from the output before cleaning. It is one of a few fixed labels, so
      // no output text gets into it.
      return make("toolResult", output_title(output), output, "");
    }
  }
  return std::nullopt;
}

// A failed read ends everything with an error and drops the messages gathered so far. A line that
// is blank, does not parse or has no message is just skipped, so one broken record does not hide
// the rest.
Result<std::vector<CodexThreadMessage>> read_codex_session_messages_from_reader(BoundedReader& reader) {
  std::deque<CodexThreadMessage> kept;
  std::string scratch;
  for (;;) {
    auto frame = read_bounded_codex_session_frame_view(reader, scratch);
    if (!frame) return fail(frame.error());
    if (!*frame) break;
    // The view owns no bytes, so everything needed from the line is parsed and copied before the
    // next read.
    const std::string_view line = **frame;
    if (is_ascii_blank(line)) continue;
    auto record = parse_codex_session_record(line);
    if (!record) continue;
    const std::string timestamp = text_or_empty(*record, "timestamp");
    if (auto message = extract_codex_event_message(*record, timestamp)) {
      // Making room before adding keeps the count at kSessionMessageKeep or below, with the oldest
      // going first. The limit has to be at least 1, since pop_front on an empty deque is
      // undefined.
      if (kept.size() >= kSessionMessageKeep) kept.pop_front();
      kept.push_back(std::move(*message));
    }
  }
  return std::vector<CodexThreadMessage>(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

Result<std::vector<CodexThreadMessage>> read_codex_session_messages(const std::filesystem::path& path) {
  auto fd = open_bounded_codex_session_file(path, "详情");
  if (!fd) return fail(fd.error());
  // The reader borrows the descriptor, so fd has to outlive it.
  BoundedReader reader(fd->get(), kSessionReadLimit, kReadBufferSize);
  auto messages = read_codex_session_messages_from_reader(reader);
  if (!messages) return fail(messages.error());
  // The size was checked on opening, but the file can grow while it is read. If the budget is used
  // up, the last line may be cut and later ones missing, so the result is refused. This can be
  // asked only after the read.
  if (reader.limit_used_up()) return fail(session_file_too_large_error());
  return messages;
}

// Compares exact words, so "Completed" is unknown. States that wait for someone count as running.
std::string normalize_codex_thread_status(std::string_view w) {
  if (w == "queued" || w == "running" || w == "waiting" || w == "inProgress" || w == "in_progress" ||
      w == "processing" || w == "requires_action" || w == "waiting_acceptance") {
    return "running";
  }
  if (w == "complete" || w == "completed" || w == "success" || w == "succeeded") return "completed";
  if (w == "failed" || w == "failure" || w == "error" || w == "aborted" || w == "canceled" || w == "cancelled" ||
      w == "interrupted") {
    return "failed";
  }
  return "unknown";
}

// Changes status only when the record says something about it and otherwise leaves the caller's
// value alone, so one string can be carried through a whole file.
void update_codex_session_status_from_event(const Json& record, std::string& status) {
  const Json* payload = member(record, "payload");
  const std::string* type = string_member(record, "type");
  if (payload == nullptr || type == nullptr) return;
  const std::string* ptype = string_member(*payload, "type");
  if (*type == "event_msg") {
    if (ptype == nullptr) return;
    if (*ptype == "user_message" || *ptype == "task_started" || *ptype == "agent_reasoning") status = "running";
    else if (*ptype == "agent_message") status = is_final_phase(*payload) ? "completed" : "running";
    else if (*ptype == "task_complete") status = "completed";
    else if (*ptype == "turn_aborted") status = "failed";
    return;
  }
  if (*type != "response_item") return;
  if (ptype != nullptr) {
    const std::string& p = *ptype;
    // A tool call or its output means the turn is still going on, whatever status the item itself
    // has. Reading that status here would let one finished call mark the whole thread as
    // completed.
    if (p == "reasoning" || p == "function_call" || p == "custom_tool_call" || p == "tool_search_call" ||
        p == "tool_search_output" || p == "function_call_output" || p == "custom_tool_call_output") {
      status = "running";
      return;
    }
    if (p == "message") {
      const std::string* role = string_member(*payload, "role");
      // A message from another role changes nothing, and the return keeps its own status word from
      // being read below.
      if (role != nullptr && *role == "assistant") status = "completed";
      return;
    }
  }
  // Reached for unlisted payload types and for payloads without a type. A word that is not
  // recognised leaves the earlier status in place.
  if (const std::string* word = string_member(*payload, "status")) {
    std::string normalized = normalize_codex_thread_status(*word);
    if (normalized != "unknown") status = std::move(normalized);
  }
}

// ---- tool-call titles ----

namespace {

std::string command_title(std::string_view arguments) {
  const auto cmd = text::parse_json_string_field(arguments, "cmd");
  // Arguments without a readable "cmd" field are used as the command themselves, so plain "make
  // all" works.
  const std::string command = cmd ? *cmd : std::string(arguments);
  const std::string_view c = text::trim(command);
  if (c.empty()) return "运行命令";
  if (contains(c, "browser-client.mjs")) return "连接本地页面浏览器";
  // The space at the end keeps longer program names out, but also the bare word: "rg" alone is
  // shown as an ordinary command. The git entries have none, so they match with and without
  // options.
  for (std::string_view p : {"sed ", "rg ", "git diff", "git status", "tail ", "head ", "nl "}) {
    if (c.starts_with(p)) return "读取项目上下文";
  }
  if (c.starts_with("npm run lint")) return "运行前端检查";
  if (c.starts_with("cargo check")) return "运行 Rust 检查";
  if (c.starts_with("cargo fmt")) return "检查 Rust 格式";
  if (c.starts_with("python3 -m py_compile")) return "检查 Python 语法";
  if (c.starts_with("npm run build")) return "构建前端产物";
  // Commands carry credentials often enough ("API_KEY=… npm test", "curl -H 'Authorization: …'")
  // that the title is redacted before it is cut.
  return "运行命令：" + text::limit_chars(text::redact_text(c), 48);
}

std::string script_title(std::string_view arguments) {
  // A title given by the call wins over anything guessed from its code. A blank one is ignored.
  if (auto title = text::parse_json_string_field(arguments, "title"); title && !text::is_blank(*title)) {
    return text::limit_chars(text::redact_text(*title), 48);
  }
  const std::string k = text::parse_json_string_field(arguments, "code").value_or("");
  // Tested from setup to reading, first match wins: code that opens a page and also takes a
  // screenshot is titled as connecting the browser.
  if (contains(k, "setupBrowserRuntime") || contains(k, "getForUrl")) return "连接本地页面浏览器";
  if (contains(k, "screenshot")) return "保存页面截图";
  if (contains(k, "domSnapshot") || contains(k, "evaluate")) return "读取页面状态";
  return "运行本地脚本";
}

std::string generic_title(std::string_view name) {
  // Keeps what follows the last dot or colon: "mcp:server:do_it" becomes "do it". A name ending in
  // a separator or made of underscores leaves nothing and gets the default.
  const std::size_t cut = name.find_last_of(".:");
  std::string last(cut == std::string_view::npos ? name : name.substr(cut + 1));
  for (char& c : last) {
    if (c == '_') c = ' ';
  }
  const std::string_view trimmed = text::trim(last);
  if (trimmed.empty()) return "工具调用";
  return text::limit_chars(text::redact_text(trimmed), 48);
}

}  // namespace

std::string build_codex_tool_call_title(const Json& payload, std::string_view fallback_name) {
  std::string name(fallback_name);
  if (const std::string* n = string_member(payload, "name"); n != nullptr && !text::is_blank(*n)) name = *n;
  const Json* args = member(payload, "arguments");
  // "input" is looked at only if "arguments" is absent. A value that is not a string counts as
  // empty text.
  if (args == nullptr) args = member(payload, "input");
  const std::string arguments = args != nullptr && args->is_string() ? args->get<std::string>() : std::string();
  // The comparisons use the full name with its prefix, so "ns.exec_command" is not treated as a
  // command and gets the generic title "exec command".
  if (name == "imagegen" || name == "image_generation") return "生成图片";
  if (name == "apply_patch") return "编辑文件";
  if (name == "tool_search_tool") return "查找可用工具";
  if (name == "multi_tool_use.parallel") return "并行读取项目上下文";
  if (name == "exec_command") return command_title(arguments);
  if (name == "mcp__node_repl__js") return script_title(arguments);
  return generic_title(name);
}

}  // namespace tw::codex
