#pragma once
// One Codex thread: its detail through `codex app-server`, whether it exists, and its messages a
// page at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/codex_reader/detail/environment.hpp"
#include "desktop/codex_reader/detail/records.hpp"

namespace tw::codex {

inline constexpr std::uint64_t kDetailScanLimit = 268'435'457;
inline constexpr std::uint64_t kExistenceTailBytes = 16'777'216;

inline constexpr CodedText kThreadNotFound{"CODEX_THREAD_NOT_FOUND", "Codex 会话不存在或已归档"};

// Each of these may start an app-server child, whose deadlines the clock measures.
Result<CodexThreadDetail> run_codex_app_server_thread_detail(const CodexEnvironment& environment, const Clock& clock,
                                                             std::string_view id);
// The detail of a "thread/read" answer (turns to messages, newest 200), before the session file is
// consulted.
Result<CodexThreadDetail> codex_thread_detail_from_app_response(const Json& response);
// `id` already trimmed and validated.
Status ensure_codex_thread_exists(const CodexEnvironment& environment, const Clock& clock, std::string_view id);
Result<CodexThreadDetail> read_codex_thread_messages_core(const CodexEnvironment& environment, const Clock& clock,
                                                          const ThreadIdParams& params);

// A large file is scanned in pieces on several threads: each piece counts the messages whose lines
// start in it and keeps its last page of them, plus a mark every so many messages so that a page in
// its middle is found again by rescanning a few hundred lines instead of the whole piece.
inline constexpr std::uint64_t kMarkEvery = 256;

// A message of the page, found again at its place in the file once the page is known, so that only
// the page's records are fully parsed and built.
struct PageEntry {
  std::uint64_t order = 0;
  std::uint64_t offset = 0;
  std::size_t length = 0;
};

struct PieceScan {
  std::uint64_t count = 0;
  std::deque<PageEntry> last;        // orders counted from the piece's start (1-based)
  std::vector<std::uint64_t> marks;  // line offsets of the piece's messages 1, 1 + kMarkEvery, ...
  std::optional<Error> error;
  bool limit_used_up = false;
};

// Scans the lines of `fd` that start in [begin, end) and before the scan's bound (the last piece's
// end is past any data). Reading goes past `end` only to finish the piece's last line, and never
// past the bound; a piece that starts at or past the bound reads nothing.
PieceScan scan_session_piece(int fd, std::uint64_t begin, std::uint64_t end, std::size_t page_size);

}  // namespace tw::codex
