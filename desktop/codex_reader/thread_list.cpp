/*
 * Lists Codex threads and workspaces and builds a thread index. Both listing functions query the
 * state database first and turn to the app server's "thread/list" answer when that query fails.
 * Database rows get their status from the tail of the session file they name; server threads get
 * it from members of the JSON answer. The index takes a separate route: it reads
 * session_index.jsonl, summarises session files under "sessions" and merges the two by id, newest
 * first. Update times travel as text in every summary, so the sorting and the choice of the newest
 * compare strings.
 */
#include "desktop/codex_reader/detail/thread_list.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "common/text.hpp"
#include "desktop/codex_reader/detail/app_server.hpp"
#include "desktop/codex_reader/detail/codex_home.hpp"
#include "desktop/codex_reader/detail/record_scan.hpp"
#include "desktop/codex_reader/detail/session_files.hpp"
#include "desktop/codex_reader/detail/session_messages.hpp"
#include "common/text_helpers.hpp"

namespace tw::codex {

namespace {

// The update time in milliseconds, saturating where seconds times 1000 would leave the 64-bit
// range (SQLite would turn the product into a floating-point value otherwise).
constexpr const char* kUpdateMillis =
    "CASE WHEN recency_at_ms <> 0 THEN recency_at_ms "
    "WHEN updated_at > 9223372036854775 THEN 9223372036854775807 "
    "WHEN updated_at < -9223372036854775 THEN -9223372036854775807 - 1 "
    "ELSE updated_at * 1000 END";

// Seconds to milliseconds, clamped the way kUpdateMillis clamps in SQL, so both sources agree at
// the extremes. The test comes before the product because signed overflow is undefined:
// 9223372036854775 still multiplies to 9223372036854775000, while 9223372036854775 + 1 gives the
// maximum.
std::int64_t saturating_mul_1000(std::int64_t v) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  if (v > max / 1000) return max;
  if (v < min / 1000) return min;
  return v * 1000;
}

// Follows the names downwards one member at a time and gives null as soon as one is missing. The
// result points into the given value, so that value has to outlive it.
const Json* path_of(const Json& value, std::initializer_list<std::string_view> names) {
  const Json* cur = &value;
  for (auto n : names) {
    cur = member(*cur, n);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// The sub-agent spawn record of a thread's source: Codex's files spell the member "subagent", the
// app-server's answers "subAgent".
const Json* thread_spawn_of(const Json& source) {
  if (const Json* s = path_of(source, {"subagent", "thread_spawn"})) return s;
  return path_of(source, {"subAgent", "thread_spawn"});
}

// Reads a depth as zero or more. The unsigned case is tested first because is_number_integer also
// holds for unsigned numbers, and reading one above the signed maximum as signed would wrap. A
// missing, fractional, negative or too large depth gives 0.
std::int64_t non_negative_depth(const Json* depth) {
  if (depth == nullptr) return 0;
  if (depth->is_number_unsigned()) {
    const auto u = depth->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (depth->is_number_integer()) return std::max<std::int64_t>(depth->get<std::int64_t>(), 0);
  return 0;
}

// The first name that is found decides, even when its value is not text: with names a and b,
// {"a":5,"b":"x"} gives the empty text, not "x".
std::string first_present_text(const Json& value, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (const Json* m = member(value, n)) return m->is_string() ? m->get<std::string>() : std::string();
  }
  return {};
}

// Reads one page of unarchived threads of a workspace. An error from any row drops the whole
// result instead of returning part of it, which lets the caller fall back to the app server. The
// pattern is a finished LIKE pattern, and an empty one turns the filter off.
Result<std::vector<CodexThreadSummary>> threads_from_database(const CodexEnvironment& environment,
                                                              const std::string& workspace, std::int64_t limit,
                                                              std::int64_t offset, const std::string& pattern) {
  auto db = open_codex_state_database(environment);
  if (!db) return fail(db.error());
  try {
    // The id is the last sort key so that threads with equal update times keep a fixed order;
    // without it LIMIT and OFFSET could repeat or skip rows between pages. json_valid guards
    // json_extract, which raises an error on malformed JSON and would end the whole query.
    const std::string sql = std::string(
        "SELECT id, "
        "substr(COALESCE(NULLIF(name, ''), NULLIF(title, ''), '未命名任务'), 1, 240), "
        "CASE WHEN json_valid(source) THEN COALESCE(json_extract(source, '$.subagent.thread_spawn.parent_thread_id'), '') ELSE '' END, "
        "CASE WHEN json_valid(source) THEN COALESCE(json_extract(source, '$.subagent.thread_spawn.depth'), 0) ELSE 0 END, "
        "COALESCE(agent_nickname, ''), COALESCE(agent_role, ''), ") +
        kUpdateMillis + " AS update_ms, rollout_path "
        "FROM threads "
        "WHERE archived = 0 AND cwd = ?1 AND (COALESCE(title, '') <> '' OR COALESCE(preview, '') <> '') "
        "AND (?4 = '' OR id LIKE ?4 OR title LIKE ?4 OR name LIKE ?4 OR preview LIKE ?4) "
        "ORDER BY is_pinned DESC, update_ms DESC, id DESC LIMIT ?2 OFFSET ?3";
    SQLite::Statement q(**db, sql);
    q.bind(1, workspace);
    q.bind(2, static_cast<std::int64_t>(limit));
    q.bind(3, static_cast<std::int64_t>(offset));
    q.bind(4, pattern);
    std::vector<CodexThreadSummary> out;
    while (q.executeStep()) {
      // SQLite types belong to values, not columns, so each row is checked before it is read. The
      // COALESCE calls turn NULL into text for the optional columns; a NULL id or rollout_path
      // still fails here.
      for (int c : {0, 1, 2, 4, 5, 7}) {
        if (!q.getColumn(c).isText()) return fail("状态库列类型不符");
      }
      // Depth and update time must be true integers. This is why kUpdateMillis saturates: a
      // product that became floating point would be refused here.
      for (int c : {3, 6}) {
        if (!q.getColumn(c).isInteger()) return fail("状态库列类型不符");
      }
      CodexThreadSummary s;
      s.id = q.getColumn(0).getString();
      s.title = q.getColumn(1).getString();
      s.parent_thread_id = q.getColumn(2).getString();
      s.depth = std::max<std::int64_t>(q.getColumn(3).getInt64(), 0);
      s.agent_nickname = q.getColumn(4).getString();
      s.agent_role = q.getColumn(5).getString();
      s.updated_at = std::to_string(q.getColumn(6).getInt64());
      // Opens the session file of this row, so the cost of a page grows with its row count. A file
      // that can't be opened or read gives "unknown" and does not fail the list.
      s.status = read_codex_session_tail_status(q.getColumn(7).getString());
      out.push_back(std::move(s));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Starts a session for this one request. The handshake has to succeed before the list is asked
// for, and an error at either step is handed back unchanged.
Result<Json> app_server_thread_list(const CodexEnvironment& environment, const Clock& clock, const Json& params) {
  auto session = CodexAppServerSession::start(environment.app_server, clock);
  if (!session) return fail(session.error());
  if (auto init = (*session)->initialize(); !init) return fail(init.error());
  return (*session)->request(2, "thread/list", params);
}

}  // namespace

// Millisecond text for a JSON time in whole seconds: 1700000000 becomes "1700000000000". Missing,
// fractional and non-numeric values give nothing, as does an unsigned number beyond the signed
// range; large values within that range saturate instead.
std::optional<std::string> seconds_json_to_millis_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::to_string(saturating_mul_1000(static_cast<std::int64_t>(u)));
  }
  if (value->is_number_integer()) return std::to_string(saturating_mul_1000(value->get<std::int64_t>()));
  return std::nullopt;
}

Json codex_thread_list_params(std::optional<std::string_view> cwd, std::int64_t limit) {
  Json params = {
      {"archived", false},
      {"limit", limit},
      // Without these the server lists only its default provider's interactive threads, which
      // would leave sub-agent threads out.
      {"modelProviders", Json::array()},
      {"sortDirection", "desc"},
      {"sortKey", "updated_at"},
      {"sourceKinds", Json::array({"cli", "vscode", "exec", "appServer", "subAgent", "subAgentReview",
                                   "subAgentCompact", "subAgentThreadSpawn", "subAgentOther", "unknown"})},
  };
  // Without a cwd the member is left out altogether, so the request is not tied to one workspace.
  // The workspace list relies on this.
  if (cwd) params["cwd"] = std::string(*cwd);
  return params;
}

// ---- the thread list ----

Result<std::vector<CodexThreadSummary>> list_codex_threads_core(const CodexEnvironment& environment, const Clock& clock,
                                                                const ListCodexThreadsParams& params) {
  std::string workspace(text::trim(params.workspace_cwd));
  if (workspace.empty()) workspace = default_codex_workspace_cwd(environment);
  // A limit below 1 means the default of 30, and larger ones are capped: 0 gives 30, 45 stays 45,
  // 500 gives 60. A negative offset counts as 0, which also makes the later cast to an unsigned
  // index sound.
  const std::int64_t limit = params.limit < 1 ? 30 : std::min<std::int64_t>(params.limit, 60);
  const std::int64_t offset = std::max<std::int64_t>(params.offset, 0);
  const std::string keyword(text::trim(params.keyword));
  const std::string pattern = keyword.empty() ? std::string() : "%" + keyword + "%";

  // A successful query with no rows is an answer too and is returned as an empty page; the app
  // server is asked only when the database could not be read.
  if (auto rows = threads_from_database(environment, workspace, limit, offset, pattern)) return rows;

  // The request carries no offset, so it asks for every thread up to the end of the page and the
  // page is cut out below: offset 30 with limit 20 asks for 50. The comparison avoids overflow by
  // subtracting from the maximum rather than adding first.
  const std::int64_t wanted = offset > std::numeric_limits<std::int64_t>::max() - limit ? std::numeric_limits<std::int64_t>::max() : offset + limit;
  auto response = app_server_thread_list(environment, clock, codex_thread_list_params(workspace, wanted));
  if (!response) return fail(response.error());
  const Json* data = path_of(*response, {"result", "data"});
  if (data == nullptr || !data->is_array()) return fail("Codex 桌面任务列表响应缺少 data");
  std::vector<CodexThreadSummary> threads;
  for (const Json& t : *data) {
    if (auto s = parse_codex_app_thread_summary(t)) threads.push_back(std::move(*s));
  }
  // Filtering comes before paging, so the offset counts matching threads, as it does in the SQL
  // query. The filter expects a keyword that is already lower case.
  if (!keyword.empty()) threads = filter_codex_threads_by_keyword(std::move(threads), text::to_lower(keyword));
  std::vector<CodexThreadSummary> page;
  // An offset at or past the end of the list skips the loop and gives an empty page.
  for (std::size_t i = static_cast<std::size_t>(offset); i < threads.size() && page.size() < static_cast<std::size_t>(limit); ++i) {
    page.push_back(std::move(threads[i]));
  }
  return page;
}

// Turns one thread of the server's answer into a summary. Only a missing or non-text id rejects
// the thread; other members that are missing or of the wrong type fall back to a default.
std::optional<CodexThreadSummary> parse_codex_app_thread_summary(const Json& thread) {
  const Json* id = member(thread, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  CodexThreadSummary s;
  s.id = id->get<std::string>();
  std::optional<std::string> title;
  // The first member that holds text decides, even when that text is blank; members of other types
  // are passed over. So {"title":null,"name":"N"} gives "N", while {"title":" ","name":"N"} gives
  // the untitled name.
  for (auto n : {"title", "name", "threadName", "preview"}) {
    const Json* m = member(thread, n);
    if (m != nullptr && m->is_string()) {
      title = m->get<std::string>();
      break;
    }
  }
  // The trimmed view points into title, which therefore has to stay unchanged until s.title has
  // been built.
  const std::string_view trimmed = title ? text::trim(*title) : std::string_view();
  s.title = trimmed.empty() ? std::string(kUntitledTask) : text::limit_chars(trimmed, 60);
  s.updated_at = seconds_json_to_millis_text(member(thread, "updatedAt")).value_or("");
  const Json* source = member(thread, "source");
  const Json* spawn = source != nullptr ? thread_spawn_of(*source) : nullptr;
  // The server names the parent on the thread itself; the spawn record is the older place.
  if (const Json* parent = member(thread, "parentThreadId"); parent != nullptr && parent->is_string()) {
    s.parent_thread_id = parent->get<std::string>();
  } else if (spawn != nullptr) {
    s.parent_thread_id = text_or_empty(*spawn, "parent_thread_id");
  }
  s.depth = spawn != nullptr ? non_negative_depth(member(*spawn, "depth")) : 0;
  s.agent_nickname = first_present_text(thread, {"agentNickname", "agent_nickname"});
  s.agent_role = first_present_text(thread, {"agentRole", "agent_role"});

  // The status is looked for in three places: the thread's own status members, then its
  // single-turn members, then the last entry of "turns". Each later place is tried only while
  // nothing has been decided, and "unknown" stays if none of them has a usable status.
  s.status = "unknown";
  bool decided = false;
  for (auto n : {"status", "turnStatus", "latestTurnStatus", "lastTurnStatus"}) {
    const Json* m = member(thread, n);
    if (m == nullptr) continue;
    // A thread status is an object whose `type` names it.
    if (m->is_string()) {
      s.status = normalize_codex_thread_status(m->get<std::string>());
      decided = true;
    } else if (const Json* type = member(*m, "type"); type != nullptr && type->is_string()) {
      s.status = normalize_codex_thread_status(type->get<std::string>());
      decided = true;
    }
    // Only the first member found is looked at. If it holds neither text nor an object with a text
    // type, the search goes on with the turns and not with the next status name.
    break;
  }
  if (!decided) {
    // Unlike the loop above, this one moves on past a turn without a text status, so a later name
    // can still decide.
    for (auto n : {"currentTurn", "activeTurn", "latestTurn", "lastTurn", "turn"}) {
      const Json* turn = member(thread, n);
      const Json* st = turn != nullptr ? member(*turn, "status") : nullptr;
      if (st != nullptr && st->is_string()) {
        s.status = normalize_codex_thread_status(st->get<std::string>());
        decided = true;
        break;
      }
    }
  }
  if (!decided) {
    const Json* turns = member(thread, "turns");
    if (turns != nullptr && turns->is_array() && !turns->empty()) {
      const Json* st = member(turns->back(), "status");
      if (st != nullptr && st->is_string()) s.status = normalize_codex_thread_status(st->get<std::string>());
    }
  }
  return s;
}

// Keeps the threads whose id or title contains the keyword, in their order. Just the thread's side
// is lowered here, so a keyword with capital letters would miss; an empty keyword matches every
// thread.
std::vector<CodexThreadSummary> filter_codex_threads_by_keyword(std::vector<CodexThreadSummary> list,
                                                                std::string_view keyword) {
  std::vector<CodexThreadSummary> out;
  for (auto& t : list) {
    if (text::to_lower(t.id).find(keyword) != std::string::npos ||
        text::to_lower(t.title).find(keyword) != std::string::npos) {
      out.push_back(std::move(t));
    }
  }
  return out;
}

namespace {

// The status a record sets, or the empty text when it leaves the status as it was.
std::string status_set_by(std::string_view line) {
  // Starting from the empty text is what tells "sets a status" from "leaves it". The quick scan is
  // tried first, and a line it can't decide goes through the full parser; a line that fails there
  // too counts as setting nothing.
  std::string status;
  ScannedRecord r;
  if (scan_codex_record(line, r) == ScanResult::decided) {
    update_status_from_scan(r, status);
  } else if (auto record = parse_codex_session_record(line)) {
    update_codex_session_status_from_event(*record, status);
  }
  return status;
}

// Reads exactly n bytes or fails. pread may return fewer bytes than asked, hence the loop, and a
// signal only repeats the call. Reaching the end of the file early, as when the file shrank after
// its size was taken, counts as failure.
bool pread_all(int fd, char* out, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Size of the first read from the end, and the smallest step unless less of the tail is left.
constexpr std::uint64_t kTailWindowBytes = 65'536;

}  // namespace

std::string read_codex_session_tail_status(const std::filesystem::path& path) {
  auto opened = open_checked_codex_session_file(path, "摘要", kSessionFileSizeLimit);
  if (!opened) return "unknown";
  const std::uint64_t size = opened->size;
  const bool cut = size > kTailStatusBytes;
  const std::uint64_t start = cut ? size - kTailStatusBytes : 0;
  // Every record either sets the status to a value of its own or leaves it, so folding the tail
  // from its start gives what the last record that sets one says. The tail is therefore read from
  // its end, in windows that double, and the first whole line from the end that sets a status is
  // the answer; most of the time that is the last line.
  std::string window;              // the bytes [low, size)
  std::uint64_t low = size;
  std::size_t unexamined = 0;      // window[0, unexamined) has not been looked at line by line
  while (low > start) {
    // Each step reads as much as has been read so far, but at least one window and no further than
    // the start. With a tail of 200000 bytes the steps are 65536, 65536 and 68928. Doubling keeps
    // the total copying of the growing window proportional to its size.
    const std::uint64_t grow = std::min(std::max(kTailWindowBytes, size - low), low - start);
    std::string more(static_cast<std::size_t>(grow), '\0');
    if (!pread_all(opened->fd.get(), more.data(), more.size(), low - grow)) return "unknown";
    low -= grow;
    // The unexamined bytes are the unfinished line at the front of the old window. The new bytes
    // go directly before it, so adding their count covers both, and a line split across two reads
    // is whole again.
    unexamined += more.size();
    window.insert(0, more);
    for (;;) {
      // Takes lines from the back. For "A\nB\n" the pieces are the empty text after the last line
      // feed, then "B"; "A" stays unexamined, since no line feed before it shows that it is
      // complete.
      const void* nl = unexamined == 0 ? nullptr : ::memrchr(window.data(), '\n', unexamined);
      if (nl == nullptr) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - window.data());
      std::string_view line(window.data() + at + 1, unexamined - at - 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (std::string status = status_set_by(line); !status.empty()) return status;
      unexamined = at;
    }
  }
  // What is left before the first line feed is the tail's first line: a whole line at the start
  // of the file, a piece of one (maybe of a character) when the tail was cut.
  if (!cut) {
    std::string_view line(window.data(), unexamined);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::string status = status_set_by(line); !status.empty()) return status;
  }
  return "unknown";
}

// ---- the thread index ----

Result<std::vector<CodexThreadSummary>> read_codex_session_index_path(const std::filesystem::path& path) {
  // Reads the index file whole, within a byte limit. A file that does not exist is an empty index,
  // while a link, a folder or any other kind of file is an error.
  constexpr CodedText invalid{"CODEX_SESSION_INDEX_INVALID", "Codex 会话索引不是普通文件"};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<CodexThreadSummary>{};
    return fail("读取 Codex 会话索引元数据失败：" + platform_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(invalid);
  // The path may have changed since lstat. O_NOFOLLOW refuses a link put there meanwhile,
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and the fstat below checks
  // the file that was really opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail("打开 Codex 会话索引失败：" + platform_text(errno));
  struct stat hst {};
  if (::fstat(fd.get(), &hst) != 0) return fail("读取 Codex 会话索引句柄元数据失败：" + platform_text(errno));
  if (!S_ISREG(hst.st_mode)) return fail(invalid);
  std::string bytes;
  // The one extra byte has two uses. A 10-byte file gets an 11-byte buffer, so the read that
  // reports the end needs no resize; and a buffer of limit + 1 bytes can show that the file
  // exceeds the limit.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(hst.st_size), kSessionIndexByteLimit) + 1));
  std::size_t have = 0;
  for (;;) {
    // Reached when the file holds more than its reported size, for example because it grew. The
    // buffer doubles up to limit + 1 bytes; once that is full the file is known to be too large
    // and reading stops.
    if (have == bytes.size()) {
      if (bytes.size() > kSessionIndexByteLimit) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kSessionIndexByteLimit + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_coded("CODEX_SESSION_FILE_READ_FAILED", "读取Codex 会话索引失败");
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  if (have > kSessionIndexByteLimit) {
    return fail_coded("CODEX_SESSION_INDEX_TOO_LARGE",
                      "Codex 会话索引超过 " + std::to_string(kSessionIndexByteLimit) + " 字节，已拒绝加载");
  }
  if (!text::is_valid_utf8(bytes)) return fail_coded("CODEX_SESSION_INDEX_INVALID", "Codex 会话索引不是有效 UTF-8");

  std::vector<CodexThreadSummary> entries;
  std::size_t start = 0;
  // The last line may lack a line feed; setting start one past the size then ends the loop. For
  // "a\nb" start goes 0, 2, 4. Blank lines, lines that don't parse and entries without a text id
  // are skipped, so one bad line does not lose the index.
  while (start <= bytes.size()) {
    const std::size_t nl = bytes.find('\n', start);
    std::string_view line = std::string_view(bytes).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? bytes.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    auto value = parse_json(line);
    if (!value) continue;
    const Json* id = member(*value, "id");
    if (id == nullptr || !id->is_string()) continue;
    CodexThreadSummary e;
    e.id = id->get<std::string>();
    const std::string name = text_or_empty(*value, "thread_name");
    const std::string_view trimmed = text::trim(name);
    e.title = trimmed.empty() ? std::string(kUntitledSession) : std::string(trimmed);
    e.updated_at = std::string(text::trim(text_or_empty(*value, "updated_at")));
    if (entries.size() < kIndexEntryLimit) {
      entries.push_back(std::move(e));
      continue;
    }
    // At the entry limit a new entry replaces the one with the smallest update time, and only if
    // its own is greater; on a tie the older entry stays. Memory thus stays bounded however many
    // lines the index has.
    auto smallest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->updated_at < smallest->updated_at) smallest = it;
    }
    if (e.updated_at > smallest->updated_at) *smallest = std::move(e);
  }
  return entries;
}

namespace {

// Takes the time from a session file name: "rollout-2025-01-02T03-04-05-x.jsonl" gives
// "2025-01-02T03:04:05". Names without "rollout-" and at least 19 characters after it give the
// modification time in milliseconds as text.
std::string updated_at_from_name(const std::string& name, std::uint64_t modified_ms) {
  const std::size_t at = name.find("rollout-");
  if (at != std::string::npos && text::is_valid_utf8(name)) {
    const std::string_view after = std::string_view(name).substr(at + 8);
    if (text::char_count(after) >= 19) {
      const std::string stamp(text::take_chars(after, 19));
      // Nineteen characters in nineteen bytes means that all are ASCII, so the byte positions used
      // below can't split a character.
      if (stamp.size() == 19) {
        std::string clock = stamp.substr(11, 8);
        std::replace(clock.begin(), clock.end(), '-', ':');
        return stamp.substr(0, 10) + "T" + clock;
      }
    }
  }
  return std::to_string(modified_ms);
}

// Joins the text items of a message with single spaces and skips items without text. The flag, not
// the emptiness of the result, decides on the space, so "" and "b" give " b".
std::string user_content_text(const Json& payload) {
  std::string joined;
  bool any = false;
  if (const Json* content = member(payload, "content"); content != nullptr && content->is_array()) {
    for (const Json& item : *content) {
      const Json* t = member(item, "text");
      if (t == nullptr || !t->is_string()) continue;
      if (any) joined.push_back(' ');
      joined += t->get<std::string>();
      any = true;
    }
  }
  return joined;
}

}  // namespace

// Summarises files from the front of the listing, up to a fixed number. A file that can't be
// opened, fails while being read or yields no id is left out and does not fail the call; an error
// is returned only when the walk failed and found no files.
Result<std::vector<CodexThreadSummary>> read_recent_codex_session_summaries(const std::filesystem::path& folder) {
  // What the walk found within its limits serves even when it stopped early.
  auto listing = collect_codex_session_files_partial(folder);
  if (listing.files.empty() && listing.error) return fail(*listing.error);
  std::vector<CodexThreadSummary> out;
  std::string scratch;
  const std::size_t examined = std::min(listing.files.size(), kIndexSummaryFiles);
  for (std::size_t i = 0; i < examined; ++i) {
    const auto& file = listing.files[i];
    auto fd = open_bounded_codex_session_file(file.path, "摘要");
    if (!fd) continue;
    BoundedReader reader(fd->get(), kSessionReadLimit, kReadBufferSize);
    CodexThreadSummary s;
    // A starting value from the file name or modification time; each record read below that has a
    // timestamp replaces it.
    s.updated_at = updated_at_from_name(file.path.filename().string(), file.modified_ms);
    bool failed = false;
    for (std::size_t frames = 0; frames < kIndexSummaryFrames; ++frames) {
      auto frame = read_bounded_codex_session_frame_view(reader, scratch);
      if (!frame) {
        failed = true;
        break;
      }
      if (!*frame) break;
      // Blank lines and records that don't parse are skipped but still use up the frame allowance,
      // so a damaged file can't keep the loop going.
      if (is_ascii_blank(**frame)) continue;
      auto record = parse_codex_session_record(**frame);
      if (!record) continue;
      if (const std::string ts = text_or_empty(*record, "timestamp"); !ts.empty()) s.updated_at = ts;
      const Json* payload = member(*record, "payload");
      // The first text id found in a payload stays. "session_id" is consulted only where "id" is
      // absent, so an "id" of another type blocks it for that record.
      if (s.id.empty() && payload != nullptr) {
        const Json* pid = member(*payload, "id");
        if (pid == nullptr) pid = member(*payload, "session_id");
        if (pid != nullptr && pid->is_string()) s.id = pid->get<std::string>();
      }
      const std::string type = text_or_empty(*record, "type");
      if (type == "session_meta" && payload != nullptr) {
        s.parent_thread_id = text_or_empty(*payload, "parent_thread_id");
        const Json* depth = path_of(*payload, {"source", "subagent", "thread_spawn", "depth"});
        s.depth = depth != nullptr && depth->is_number_integer() ? non_negative_depth(depth) : 0;
        s.agent_nickname = text_or_empty(*payload, "agent_nickname");
        s.agent_role = text_or_empty(*payload, "agent_role");
      }
      if (s.title.empty() && payload != nullptr) {
        // User text can come as an event with a message or as a response item with the user role.
        // Whichever first yields non-empty text becomes the title; an empty result leaves the
        // title open for later records.
        if (type == "event_msg" && text_or_empty(*payload, "type") == "user_message") {
          s.title = text::limit_chars(text_or_empty(*payload, "message"), 36);
        } else if (type == "response_item" && text_or_empty(*payload, "role") == "user") {
          s.title = text::limit_chars(user_content_text(*payload), 36);
        }
      }
      update_codex_session_status_from_event(*record, s.status);
      // Stops as soon as the summary can be shown, so usually only the beginning of a session file
      // is read.
      if (!s.id.empty() && !s.title.empty() && !s.updated_at.empty()) break;
    }
    // Using up the byte limit is treated like a failed read: the file is dropped even if an id was
    // found.
    if (failed || reader.limit_used_up() || s.id.empty()) continue;
    if (s.title.empty()) s.title = kUntitledSession;
    out.push_back(std::move(s));
  }
  return out;
}

// Index entries take precedence: a session summary is added only if its id is not known yet, so a
// title from the index is not replaced by one made from a message.
std::vector<CodexThreadSummary> merge_codex_thread_summaries(std::vector<CodexThreadSummary> index_entries,
                                                             std::vector<CodexThreadSummary> session_summaries) {
  std::vector<CodexThreadSummary> list = std::move(index_entries);
  std::set<std::string> known;
  for (const auto& e : list) known.insert(e.id);
  for (auto& s : session_summaries) {
    if (known.insert(s.id).second) list.push_back(std::move(s));
  }
  // The stable sort keeps index entries ahead of session summaries when their times are equal,
  // since the index entries were put in first.
  std::stable_sort(list.begin(), list.end(),
                   [](const CodexThreadSummary& a, const CodexThreadSummary& b) { return a.updated_at > b.updated_at; });
  std::vector<CodexThreadSummary> out;
  for (auto& e : list) {
    if (!out.empty() && out.back().id == e.id) continue;
    out.push_back(std::move(e));
    if (out.size() == kThreadIndexLimit) break;
  }
  return out;
}

// The index file has to be readable or absent, but the sessions folder is optional: if it is
// missing or its scan fails, the index entries are returned alone.
Result<std::vector<CodexThreadSummary>> read_codex_thread_index(const CodexEnvironment& environment) {
  const auto& home = codex_home_dir(environment);
  if (!home) return fail(home.error());
  auto entries = read_codex_session_index_path(*home / "session_index.jsonl");
  if (!entries) return fail(entries.error());
  std::vector<CodexThreadSummary> summaries;
  const auto sessions = *home / "sessions";
  struct stat st {};
  if (::stat(sessions.c_str(), &st) == 0) {
    if (auto s = read_recent_codex_session_summaries(sessions)) summaries = std::move(*s);
  }
  return merge_codex_thread_summaries(std::move(*entries), std::move(summaries));
}

// ---- workspaces ----

namespace {

Result<std::vector<CodexWorkspaceSummary>> workspaces_from_database(const CodexEnvironment& environment) {
  auto db = open_codex_state_database(environment);
  if (!db) return fail(db.error());
  try {
    // Counts a thread under the same conditions as the thread list: not archived, and with a title
    // or a preview. The count of a workspace therefore matches what listing it without a keyword
    // can show.
    SQLite::Statement q(**db, std::string("SELECT cwd, COUNT(*), MAX(") + kUpdateMillis + ") AS latest "
                              "FROM threads WHERE archived = 0 AND cwd <> '' "
                              "AND (COALESCE(title, '') <> '' OR COALESCE(preview, '') <> '') "
                              "GROUP BY cwd ORDER BY latest DESC, cwd COLLATE NOCASE ASC");
    std::vector<CodexWorkspaceSummary> out;
    while (q.executeStep()) {
      if (!q.getColumn(0).isText() || !q.getColumn(1).isInteger() || !q.getColumn(2).isInteger()) {
        return fail("状态库列类型不符");
      }
      CodexWorkspaceSummary w;
      w.cwd = q.getColumn(0).getString();
      w.title = codex_workspace_title(w.cwd);
      w.thread_count = static_cast<std::uint64_t>(std::max<std::int64_t>(q.getColumn(1).getInt64(), 0));
      w.updated_at = std::to_string(q.getColumn(2).getInt64());
      out.push_back(std::move(w));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// Falls back to the app server in the same way as the thread list, then groups the returned
// threads by folder. The request is limited to 120 threads, so on this route the counts cover the
// threads returned, not necessarily all there are.
Result<std::vector<CodexWorkspaceSummary>> list_codex_workspaces_core(const CodexEnvironment& environment,
                                                                      const Clock& clock) {
  if (auto rows = workspaces_from_database(environment)) return rows;
  auto response = app_server_thread_list(environment, clock, codex_thread_list_params(std::nullopt, 120));
  if (!response) return fail(response.error());
  const Json* data = path_of(*response, {"result", "data"});
  if (data == nullptr || !data->is_array()) return fail("Codex 工作空间响应缺少 data");
  std::vector<CodexWorkspaceSummary> out;
  // Maps a folder to its position in out. Positions stay valid when push_back moves the elements
  // to new memory, which pointers would not.
  std::map<std::string, std::size_t> at;
  for (const Json& t : *data) {
    const Json* cwd = member(t, "cwd");
    if (cwd == nullptr || !cwd->is_string()) continue;
    const std::string key = cwd->get<std::string>();
    const std::string time = seconds_json_to_millis_text(member(t, "updatedAt")).value_or("");
    // The current size is the position the new workspace is about to take. A fresh entry starts
    // with a count of 0 because the increment below runs for its first thread too.
    auto [it, fresh] = at.try_emplace(key, out.size());
    if (fresh) out.push_back({key, codex_workspace_title(key), 0, time});
    auto& w = out[it->second];
    ++w.thread_count;
    if (time > w.updated_at) w.updated_at = time;
  }
  // With no usable thread the default folder is offered with a count of 0 and no time, so the
  // caller still gets one workspace.
  if (out.empty()) {
    const std::string cwd = default_codex_workspace_cwd(environment);
    return std::vector<CodexWorkspaceSummary>{{cwd, codex_workspace_title(cwd), 0, ""}};
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CodexWorkspaceSummary& a, const CodexWorkspaceSummary& b) { return a.updated_at > b.updated_at; });
  return out;
}

// The last folder name of a path: "/a/b/" and "/a/b/." both give "b". Where no usable name remains
// the path is returned as it was given, so "/" stays "/" and "/a/.." stays "/a/..". Each further
// round works on a shorter path, so the loop ends.
std::string codex_workspace_title(std::string_view cwd) {
  std::string_view rest = cwd;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // "." names the folder before it; ".." and the root have no name of their own.
    if (last == "." && slash != std::string_view::npos) {
      rest = rest.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "." || last == ".." || text::is_blank(last)) return std::string(cwd);
    return std::string(last);
  }
}

std::string default_codex_workspace_cwd(const CodexEnvironment& environment) {
  return environment.default_workspace_cwd;
}

}  // namespace tw::codex
