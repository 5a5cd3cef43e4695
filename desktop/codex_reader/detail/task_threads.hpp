#pragma once
// What the task dispatcher asks of Codex's own files: the threads Codex keeps for a workspace and
// when it made one (its state database), and what a thread's session file says about a turn's end
// or about the prompt that started it. The dispatcher never reads these files itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "desktop/codex_reader/detail/environment.hpp"

namespace tw::codex {

inline constexpr std::string_view kKnownThreadsPrepareFailedText = "准备 Codex thread 水位查询失败";
inline constexpr std::string_view kKnownThreadsReadFailedText = "读取 Codex thread 水位失败";
inline constexpr std::string_view kThreadCreatedQueryFailedText = "校验 Codex thread 创建水位失败";
inline constexpr CodedText kSubmissionFileTooLargeText{"CODEX_SESSION_FILE_TOO_LARGE", "Codex 会话文件超过读取上限"};

// The ids of the threads Codex records in `workspace`, sorted, each once.
Result<std::vector<std::string>> known_codex_thread_ids(const CodexEnvironment& environment,
                                                        const std::string& workspace);

// Whether Codex records the thread in `workspace` as made at or after `watermark_ms` (its creation
// time in milliseconds, else in seconds).
Result<bool> codex_thread_created_after(const CodexEnvironment& environment, std::string_view thread_id,
                                        std::string_view workspace, std::int64_t watermark_ms);

// The last end Codex wrote for one turn: "task_complete" with its final agent message (whole), or
// "turn_aborted".
struct SessionTurnMarker {
  bool completed = false;
  std::string last_agent_message;
};

// Nothing when the file records no end for the turn. The open's failures name `label`.
Result<std::optional<SessionTurnMarker>> read_session_turn_marker(const std::filesystem::path& path,
                                                                  std::string_view turn_id, std::string_view label);

// Which thread a session file belongs to, where it was started, and its first user message at or
// after the watermark.
struct CodexSubmissionIdentity {
  std::string thread_id;
  std::string cwd;
  std::optional<std::string> first_user_message;
  std::int64_t first_user_message_ms = 0;
  bool complete() const { return !thread_id.empty() && !cwd.empty() && first_user_message.has_value(); }
};

// Nothing when the file cannot be opened or read: Codex may have removed or rotated it since it
// was listed, and such a file is passed over. Only a file that grew past the read limit while it
// was read is a failure. Reading stops once the identity is complete.
Result<std::optional<CodexSubmissionIdentity>> read_session_submission_identity(const std::filesystem::path& path,
                                                                                std::int64_t watermark_ms,
                                                                                std::string_view label);

// UTC "YYYY-MM-DDTHH:MM:SS[.fraction]Z" as Unix epoch milliseconds.
std::optional<std::int64_t> parse_codex_jsonl_timestamp_ms(std::string_view text);

}  // namespace tw::codex
