/*
 * Builds the detail view of one Codex thread: it checks that the thread exists, then serves one
 * page of its messages from the session file, or asks the app server when no session file is
 * found. The file is scanned in pieces, on several threads if it is large, and the scan keeps
 * counts, offsets and sizes rather than message texts. Piece-relative orders are then turned into
 * orders over the whole file, and the lines of the requested page are read again and parsed in
 * full. Counting and building must agree on what a message is, or the orders would shift.
 */
#include "desktop/codex_reader/detail/thread_detail.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "desktop/codex_reader/detail/app_server.hpp"
#include "desktop/codex_reader/detail/codex_home.hpp"
#include "desktop/codex_reader/detail/record_scan.hpp"
#include "desktop/codex_reader/detail/session_files.hpp"
#include "desktop/codex_reader/detail/session_messages.hpp"
#include "desktop/codex_reader/detail/thread_list.hpp"

namespace tw::codex {

namespace {

// Joins the text parts with newlines and skips parts without text. `any` is tracked apart from
// `joined` so that an empty first part still gets its separator: "" and "b" give a newline
// followed by "b". A result of blanks alone becomes empty.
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
  // Never more than the file holds, so `size - tail` cannot wrap; a file shorter than the tail is
  // read from offset 0.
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
    // The first member that is not null settles the title, even if it is blank or not text: null,
    // "Fix", "Hi" gives "Fix", while a blank name leaves the thread untitled although a title
    // follows.
    if (const Json* m = member(*thread, n); m != nullptr && !m->is_null()) {
      if (m->is_string() && !text::is_blank(m->get_ref<const std::string&>())) detail.title = m->get<std::string>();
      break;
    }
  }
  detail.updated_at = seconds_json_to_millis_text(member(*thread, "updatedAt")).value_or("");
  std::deque<CodexThreadMessage> kept;
  if (const Json* turns = member(*thread, "turns"); turns != nullptr && turns->is_array()) {
    for (const Json& turn : *turns) {
      // A turn without a usable start time takes the thread's update time, which may itself be
      // empty.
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
        // Dropping from the front keeps the newest kSessionMessageKeep messages in their order.
        if (kept.size() >= kSessionMessageKeep) kept.pop_front();
        kept.push_back(std::move(*m));
      }
    }
  }
  detail.messages.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return detail;
}

// Starts a session, initializes it and then sends the request; a failure at any of these steps is
// returned. The session file is an extra: if it is missing or unreadable, the server's messages
// stand.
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
      // The file's messages replace the server's as a whole, since merging would repeat the plain
      // texts. Title and update time stay as the server gave them.
      if (richer) detail.messages = std::move(*file_messages);
    }
  }
  return detail;
}

// Sources are asked in turn. A database that answers is final either way, so an archived thread is
// not found even if the server knows it. Without an answer, a successful app server read is proof
// enough; failing that, the thread must be both listed in the index and have a session file whose
// tail parses.
Status ensure_codex_thread_exists(const CodexEnvironment& environment, const Clock& clock, std::string_view id) {
  if (const auto known = exists_in_state_database(environment, id)) {
    if (*known) return {};
    return fail(kThreadNotFound);
  }
  if (run_codex_app_server_thread_detail(environment, clock, id)) return {};
  auto index = read_codex_thread_index(environment);
  if (!index) return fail(kThreadNotFound);
  const bool listed = std::any_of(index->begin(), index->end(), [&](const CodexThreadSummary& s) { return s.id == id; });
  if (!listed || !session_tail_parses(environment, id)) return fail(kThreadNotFound);
  return {};
}

namespace {

std::optional<CodexThreadMessage> message_of_line(std::string_view line) {
  auto record = parse_codex_session_record(line);
  if (!record) return std::nullopt;
  return extract_codex_event_message(*record, text_or_empty(*record, "timestamp"));
}

// Tries the scan first and parses in full only where the scan cannot decide. Both routes have to
// give the answer message_of_line would give, because orders are counted here and messages are
// built there.
bool is_message_line(std::string_view line) {
  if (is_ascii_blank(line)) return false;
  ScannedRecord scanned;
  return scan_codex_record(line, scanned) == ScanResult::decided ? yields_message(scanned)
                                                                 : message_of_line(line).has_value();
}

// 16 MiB: a scan of less than 32 MiB stays in one piece.
constexpr std::uint64_t kPieceMinBytes = 16u << 20;
constexpr unsigned kPieceThreadLimit = 4;

}  // namespace

// Handles the lines that start in [begin, end), reading the last of them whole even if it runs
// past `end`. Neighboring pieces therefore cover each line exactly once. Orders in the result
// count from 1 at the start of the piece.
PieceScan scan_session_piece(int fd, std::uint64_t begin, std::uint64_t end, std::size_t page_size) {
  PieceScan out;
  // Lines that start at or past the bound are never read: a single reader would have stopped
  // before them.
  if (begin >= kDetailScanLimit) return out;
  // Starting one byte early shows whether `begin` is a line start. With begin = 100 and a newline
  // at 99, skip_line passes just that newline and the line at 100 is kept. If a line spans 80 to
  // 119, the skip ends at 120, and the piece before, where the line starts, has read it.
  const std::uint64_t from = begin == 0 ? 0 : begin - 1;
  BoundedReader reader(fd, BoundedReader::ReadFrom{from}, kDetailScanLimit - from, kScanBufferSize);
  // The line under way at `begin` belongs to the piece before: pass over it.
  if (begin != 0 && reader.skip_line() < 0) {
    out.error = session_frame_read_failed_error();
    return out;
  }
  std::string scratch;
  for (;;) {
    // Taken before the read, which moves consumed() past the line.
    const std::uint64_t offset = from + reader.consumed();
    if (offset >= end) break;
    auto frame = read_bounded_codex_session_frame_view(reader, scratch);
    if (!frame) {
      out.error = frame.error();
      return out;
    }
    if (!*frame) break;
    const std::string_view line = **frame;
    if (!is_message_line(line)) continue;
    // marks[k] holds the offset of message k * kMarkEvery + 1, so a later lookup can start near
    // any order without rereading the whole piece.
    if (out.count % kMarkEvery == 0) out.marks.push_back(offset);
    ++out.count;
    // `last` slides along with the newest `page_size` messages, enough to serve the latest page
    // without a second scan.
    if (out.last.size() >= page_size) out.last.pop_front();
    out.last.push_back(PageEntry{out.count, offset, line.size()});
  }
  out.limit_used_up = reader.limit_used_up();
  return out;
}

namespace {

// The piece's messages with orders in [low, high] (counted from the piece's start), in order.
Result<std::vector<PageEntry>> piece_messages(int fd, const PieceScan& piece, std::uint64_t low, std::uint64_t high) {
  std::vector<PageEntry> out;
  if (low > high) return out;
  // `last` runs to the end of the piece, so once it reaches back to `low` it holds the whole range
  // and nothing has to be read.
  if (!piece.last.empty() && low >= piece.last.front().order) {
    for (const auto& e : piece.last)
      if (e.order >= low && e.order <= high) out.push_back(e);
    return out;
  }
  // If kMarkEvery were 100, low = 250 would give mark 2: reading starts at message 201 and `order`
  // at 200, and messages 201 to 249 are counted but not returned.
  const std::uint64_t mark = (low - 1) / kMarkEvery;
  if (mark >= piece.marks.size()) return out;
  const std::uint64_t from = piece.marks[mark];
  BoundedReader reader(fd, BoundedReader::ReadFrom{from}, kDetailScanLimit - from, kScanBufferSize);
  std::uint64_t order = mark * kMarkEvery;
  std::string scratch;
  while (order < high) {
    const std::uint64_t offset = from + reader.consumed();
    auto frame = read_bounded_codex_session_frame_view(reader, scratch);
    if (!frame) return fail(frame.error());
    if (!*frame) break;
    const std::string_view line = **frame;
    if (!is_message_line(line)) continue;
    ++order;
    if (order >= low) out.push_back(PageEntry{order, offset, line.size()});
  }
  return out;
}

// Splits the data's first `size` bytes, as far as the scan may read, into pieces and scans them at
// once; the last piece reads on to the end of the data or the bound, as a single reader would.
std::vector<PieceScan> scan_pieces(int fd, std::uint64_t size, std::size_t page_size) {
  const std::uint64_t span = std::min(size, kDetailScanLimit);
  // hardware_concurrency may return 0 when the number is unknown.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // At least one piece, so the division below is sound. A span of 40 MiB on four cores gives two
  // pieces of 20 MiB.
  const std::uint64_t count = std::clamp<std::uint64_t>(span / kPieceMinBytes, 1, std::min(cores, kPieceThreadLimit));
  const std::uint64_t step = span / count;
  // Sized before any thread starts: each run writes its own element and the vector does not move,
  // so no lock is needed. The threads share one descriptor, and each scan is given its own start
  // offset.
  std::vector<PieceScan> pieces(count);
  auto run = [&](std::uint64_t i) {
    const std::uint64_t end = i + 1 == count ? std::numeric_limits<std::uint64_t>::max() : (i + 1) * step;
    pieces[i] = scan_session_piece(fd, i * step, end, page_size);
  };
  std::vector<std::thread> threads;
  for (std::uint64_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(run, i);
    } catch (const std::system_error&) {
      run(i);  // no thread to be had: the same scan in place
    }
  }
  // The calling thread takes the first piece itself, so `count` pieces need at most `count - 1`
  // extra threads.
  run(0);
  // All threads must be joined before the return: they refer to locals of this function, and
  // destroying a joinable std::thread ends the process.
  for (auto& t : threads) t.join();
  return pieces;
}

}  // namespace

Result<CodexThreadDetail> read_codex_thread_messages_core(const CodexEnvironment& environment, const Clock& clock,
                                                          const ThreadIdParams& params) {
  const std::string id(text::trim(params.thread_id));
  if (id.empty()) return fail("会话 ID 不能为空");
  if (auto v = validate_codex_thread_id(id); !v) return fail(v.error());
  if (auto e = ensure_codex_thread_exists(environment, clock, id); !e) return fail(e.error());
  // A limit of 5 becomes 20 and one of 500 becomes 200; without a limit the page holds 80.
  const std::size_t page_size =
      params.limit ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*params.limit, 20, 200)) : 80;

  auto path = find_codex_session_file(environment, id);
  if (!path) {
    auto detail = run_codex_app_server_thread_detail(environment, clock, id);
    if (!detail) {
      return fail_wrapped(detail.error(),
                          "读取 Codex 会话详情失败：" + std::string(text::take_chars(detail.error().text, 500)));
    }
    return detail;
  }
  if (auto v = validate_codex_session_file_type(*path); !v) return fail(v.error());
  auto opened = open_checked_codex_session_file(*path, "详情", std::nullopt);
  if (!opened) return fail(opened.error());
  // Borrowed: `opened` keeps the descriptor open and must outlive the scans and the rereads below.
  const int fd = opened->fd.get();

  const std::vector<PieceScan> pieces = scan_pieces(fd, opened->size, page_size);
  // What a single reader would meet first decides: the first failure in file order, then the limit.
  for (const auto& piece : pieces)
    if (piece.error) return fail(*piece.error);
  if (std::any_of(pieces.begin(), pieces.end(), [](const PieceScan& p) { return p.limit_used_up; })) {
    return fail_coded("CODEX_SESSION_DETAIL_SCAN_TOO_LARGE",
                      "Codex 会话详情扫描超过 " + std::to_string(kDetailScanLimit - 1) + " 字节，已停止加载");
  }
  std::uint64_t total = 0;
  for (const auto& piece : pieces) total += piece.count;
  // The page: the last `page_size` messages before the order asked for (or of all).
  const std::uint64_t high =
      params.before_message_order ? std::min(total, *params.before_message_order == 0 ? 0 : *params.before_message_order - 1)
                                  : total;
  // With 250 messages and a page of 80, high = 250 gives low = 171, and the next older page, asked
  // for with 171, runs from 91 to 170. The comparison keeps the subtraction from wrapping when
  // fewer messages than a page remain.
  const std::uint64_t low = high >= page_size ? high - page_size + 1 : 1;
  std::vector<PageEntry> page;
  std::uint64_t first = 0;  // orders before the piece
  for (const auto& piece : pieces) {
    // Cuts the page to this piece's share. With pieces of 100 and 50 messages and a page of 71 to
    // 150, the first supplies its 71 to 100 and the second its 1 to 50; adding `first` to the
    // latter gives 101 to 150.
    const std::uint64_t piece_low = std::max(low, first + 1);
    const std::uint64_t piece_high = std::min(high, first + piece.count);
    if (piece_low <= piece_high) {
      auto entries = piece_messages(fd, piece, piece_low - first, piece_high - first);
      if (!entries) return fail(entries.error());
      for (auto& e : *entries) {
        e.order += first;
        page.push_back(e);
      }
    }
    first += piece.count;
  }

  CodexThreadDetail detail;
  detail.id = id;
  detail.title = std::string(kUntitledSession);
  std::string line;
  for (const auto& entry : page) {
    line.resize(entry.length);
    std::size_t got = 0;
    while (got < entry.length) {
      // pread may return fewer bytes than asked for, so the loop goes on from `got`. An
      // interrupted call is retried; an error or the end of the file leaves the line short, and
      // the whole request fails below.
      const ssize_t r = ::pread(fd, line.data() + got, entry.length - got, static_cast<off_t>(entry.offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got != entry.length) return fail(session_frame_read_failed_error());
    std::optional<CodexThreadMessage> m = message_of_line(line);
    // Codex only appends to its session files; a record that no longer reads the same means the
    // file was replaced under us, and that message is left out.
    if (!m) continue;
    // The order comes from the scan, not from the position in the result, so a message left out
    // creates a gap and does not renumber the ones after it.
    m->message_order = entry.order;
    detail.messages.push_back(std::move(*m));
  }
  return detail;
}

}  // namespace tw::codex
