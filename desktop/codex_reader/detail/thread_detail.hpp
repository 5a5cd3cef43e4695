#pragma once
// One Codex thread: its detail through `codex app-server`, whether it exists, and its messages a
// page at a time.

#include <string_view>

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

}  // namespace tw::codex
