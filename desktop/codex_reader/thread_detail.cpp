#include "desktop/codex_reader/thread_detail.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>

#include "common/text.hpp"
#include "desktop/codex_reader/app_server.hpp"
#include "desktop/codex_reader/codex_home.hpp"
#include "desktop/codex_reader/record_scan.hpp"
#include "desktop/codex_reader/session_files.hpp"
#include "desktop/codex_reader/session_messages.hpp"
#include "desktop/codex_reader/thread_list.hpp"

namespace tw::codex {

namespace {

std::string app_user_message_text(const Json& item) {
  const Json* content = member(item, "content");
  if (content == nullptr || !content->is_array()) return {};
  std::string joined;
  bool any = false;
  for (const Json& e : *content) {
    const Json* t = member(e, "text");
    if (t == nullptr || !t->is_string()) continue;
    if (any) joined.push_back('\n');
    joined += t->get<std::string>();
    any = true;
  }
  return text::is_blank(joined) ? std::string() : joined;
}

// Some database answer: true or false; nothing when the database cannot answer.
std::optional<bool> exists_in_state_database(const CodexEnvironment& environment, std::string_view id) {
  auto db = open_codex_state_database(environment);
  if (!db) return std::nullopt;
  try {
    SQLite::Statement q(**db, "SELECT EXISTS(SELECT 1 FROM threads WHERE id = ?1 AND archived = 0)");
    q.bind(1, std::string(id));
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt64() != 0;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool session_tail_parses(const CodexEnvironment& environment, std::string_view id) {
  auto path = find_codex_session_file(environment, id);
  if (!path) return false;
  if (!validate_codex_session_file_type(*path)) return false;
  auto opened = open_checked_codex_session_file(*path, "详情", std::nullopt);
  if (!opened) return false;
  const std::uint64_t size = opened->size;
  const std::uint64_t tail = std::min(size, kExistenceTailBytes);
  if (::lseek(opened->fd.get(), static_cast<off_t>(size - tail), SEEK_SET) < 0) return false;
  BoundedReader reader(opened->fd.get(), tail, kReadBufferSize);
  if (size > kExistenceTailBytes) {
    // The tail starts inside a line.
    if (!read_bounded_codex_session_frame(reader)) return false;
  }
  return read_codex_session_messages_from_reader(reader).has_value();
}

}  // namespace

Result<CodexThreadDetail> codex_thread_detail_from_app_response(const Json& response) {
  const Json* result = member(response, "result");
  const Json* thread = result != nullptr ? member(*result, "thread") : nullptr;
  if (thread == nullptr) return fail("Codex 任务详情响应缺少 thread");
  const Json* tid = member(*thread, "id");
  if (tid == nullptr || !tid->is_string()) return fail("Codex 任务详情缺少 id");
  CodexThreadDetail detail;
  detail.id = tid->get<std::string>();
  detail.title = std::string(kUntitledSession);
  // The server writes members it has no value for as null; such a member counts as absent, or
  // every thread without a name would be untitled.
  for (auto n : {"name", "title", "preview"}) {
    if (const Json* m = member(*thread, n); m != nullptr && !m->is_null()) {
      if (m->is_string() && !text::is_blank(m->get_ref<const std::string&>())) detail.title = m->get<std::string>();
      break;
    }
  }
  detail.updated_at = seconds_json_to_millis_text(member(*thread, "updatedAt")).value_or("");
  std::deque<CodexThreadMessage> kept;
  if (const Json* turns = member(*thread, "turns"); turns != nullptr && turns->is_array()) {
    for (const Json& turn : *turns) {
      const std::string time = seconds_json_to_millis_text(member(turn, "startedAt")).value_or(detail.updated_at);
      const Json* items = member(turn, "items");
      if (items == nullptr || !items->is_array()) continue;
      for (const Json& item : *items) {
        const std::string type = text_or_empty(item, "type");
        std::optional<CodexThreadMessage> m;
        if (type == "agentMessage") {
          m = build_codex_thread_message("assistant", "assistant", "", text_or_empty(item, "text"), "", time);
        } else if (type == "userMessage") {
          m = build_codex_thread_message("user", "user", "", app_user_message_text(item), "", time);
        }
        if (!m) continue;
        if (kept.size() >= kSessionMessageKeep) kept.pop_front();
        kept.push_back(std::move(*m));
      }
    }
  }
  detail.messages.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return detail;
}

Result<CodexThreadDetail> run_codex_app_server_thread_detail(const CodexEnvironment& environment, const Clock& clock,
                                                             std::string_view id) {
  auto session = CodexAppServerSession::start(environment.app_server, clock);
  if (!session) return fail(session.error());
  if (auto init = (*session)->initialize(); !init) return fail(init.error());
  auto response = (*session)->request(2, "thread/read", Json{{"includeTurns", true}, {"threadId", std::string(id)}});
  if (!response) return fail(response.error());
  auto built = codex_thread_detail_from_app_response(*response);
  if (!built) return fail(built.error());
  CodexThreadDetail detail = std::move(*built);
  // The session file says more (tool calls, reasoning, statuses) whenever it has anything beyond
  // plain user and assistant text.
  if (auto path = find_codex_session_file(environment, id)) {
    if (auto file_messages = read_codex_session_messages(*path)) {
      const bool richer = std::any_of(file_messages->begin(), file_messages->end(), [](const CodexThreadMessage& m) {
        return m.kind != "assistant" && m.kind != "user";
      });
      if (richer) detail.messages = std::move(*file_messages);
    }
  }
  return detail;
}

Status ensure_codex_thread_exists(const CodexEnvironment& environment, const Clock& clock, std::string_view id) {
  if (const auto known = exists_in_state_database(environment, id)) {
    if (*known) return {};
    return fail(std::string(kThreadNotFound));
  }
  if (run_codex_app_server_thread_detail(environment, clock, id)) return {};
  auto index = read_codex_thread_index(environment);
  if (!index) return fail(std::string(kThreadNotFound));
  const bool listed = std::any_of(index->begin(), index->end(), [&](const CodexThreadSummary& s) { return s.id == id; });
  if (!listed || !session_tail_parses(environment, id)) return fail(std::string(kThreadNotFound));
  return {};
}

namespace {

// A message of the page, found again at its place in the file once the page is known, so that only
// the page's records are fully parsed and built.
struct PageEntry {
  std::uint64_t order = 0;
  std::uint64_t offset = 0;
  std::size_t length = 0;
};

std::optional<CodexThreadMessage> message_of_line(std::string_view line) {
  auto record = parse_json(line);
  if (!record) return std::nullopt;
  return extract_codex_event_message(*record, text_or_empty(*record, "timestamp"));
}

}  // namespace

Result<CodexThreadDetail> read_codex_thread_messages_core(const CodexEnvironment& environment, const Clock& clock,
                                                          const ThreadIdParams& params) {
  const std::string id(text::trim(params.thread_id));
  if (id.empty()) return fail("会话 ID 不能为空");
  if (auto v = validate_codex_thread_id(id); !v) return fail(v.error());
  if (auto e = ensure_codex_thread_exists(environment, clock, id); !e) return fail(e.error());
  const std::size_t page_size =
      params.limit ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*params.limit, 20, 200)) : 80;

  auto path = find_codex_session_file(environment, id);
  if (!path) {
    auto detail = run_codex_app_server_thread_detail(environment, clock, id);
    if (!detail) return fail("读取 Codex 会话详情失败：" + std::string(text::take_chars(detail.error().text, 500)));
    return detail;
  }
  if (auto v = validate_codex_session_file_type(*path); !v) return fail(v.error());
  auto opened = open_checked_codex_session_file(*path, "详情", std::nullopt);
  if (!opened) return fail(opened.error());
  const int fd = opened->fd.get();

  BoundedReader reader(fd, kDetailScanLimit, kScanBufferSize, /*read_ahead=*/true);
  std::deque<PageEntry> page;
  std::uint64_t n = 0;
  std::string scratch;
  for (;;) {
    const std::uint64_t offset = reader.consumed();
    auto frame = read_bounded_codex_session_frame_view(reader, scratch);
    if (!frame) return fail(frame.error());
    if (!*frame) break;
    const std::string_view line = **frame;
    if (is_ascii_blank(line)) continue;
    ScannedRecord scanned;
    const bool is_message = scan_codex_record(line, scanned) == ScanResult::decided ? yields_message(scanned)
                                                                                   : message_of_line(line).has_value();
    if (!is_message) continue;
    n = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
    if (params.before_message_order && n >= *params.before_message_order) continue;
    if (page.size() >= page_size) page.pop_front();
    page.push_back(PageEntry{n, offset, line.size()});
  }
  if (reader.limit_used_up()) {
    return fail("Codex 会话详情扫描超过 " + std::to_string(kDetailScanLimit - 1) +
                " 字节，已停止加载（错误码：CODEX_SESSION_DETAIL_SCAN_TOO_LARGE）");
  }

  CodexThreadDetail detail;
  detail.id = id;
  detail.title = std::string(kUntitledSession);
  std::string line;
  for (const auto& entry : page) {
    line.resize(entry.length);
    std::size_t got = 0;
    while (got < entry.length) {
      const ssize_t r = ::pread(fd, line.data() + got, entry.length - got, static_cast<off_t>(entry.offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got != entry.length) return fail(session_frame_read_failed_text());
    std::optional<CodexThreadMessage> m = message_of_line(line);
    // Codex only appends to its session files; a record that no longer reads the same means the
    // file was replaced under us, and that message is left out.
    if (!m) continue;
    m->message_order = entry.order;
    detail.messages.push_back(std::move(*m));
  }
  return detail;
}

}  // namespace tw::codex
