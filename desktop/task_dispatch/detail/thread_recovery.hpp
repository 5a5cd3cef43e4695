#pragma once
// Which Codex thread a submitted task became, learned only from Codex's own session files: the one
// thread started in the task's workspace whose first user message at or after the watermark is the
// task's prompt. Two such threads are never guessed between.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "desktop/codex_reader/codex_reader.hpp"

namespace tw::task_dispatch {

inline constexpr std::chrono::seconds kRecoveryTimeLimit{30};
inline constexpr std::chrono::milliseconds kRecoveryPollInterval{250};

inline constexpr std::string_view kWatermarkInvalidText = "Codex Desktop 提交恢复时间水位无效。";
inline constexpr std::string_view kRecoveryTimedOutText = "Codex Desktop 提交后未在限定时间内恢复唯一 thread。";
inline constexpr std::string_view kNoMatchingThreadText = "Codex Desktop 提交后没有匹配 thread。";
inline constexpr std::string_view kAmbiguousThreadsText = "Codex Desktop 提交后出现多个匹配 thread，已拒绝猜测。";

// Blocking; polls the session files until one thread matches or the time limit passes.
Result<std::string> recover_cdp_thread_from_jsonl(const codex::CodexEnvironment& environment, const Clock& clock,
                                                  std::string_view workspace, std::string_view expected_prompt,
                                                  std::int64_t submitted_at_ms,
                                                  const std::vector<std::string>& known_thread_ids);

// One poll over the listed session files: the threads whose file shows the submission. A file
// listed but gone or unreadable by the time it is opened is passed over.
Result<std::set<std::string>> matching_submission_threads(const codex::CodexEnvironment& environment,
                                                          const std::vector<codex::CodexSessionFileEntry>& files,
                                                          std::string_view workspace, std::string_view expected_prompt,
                                                          std::int64_t submitted_at_ms);

Result<std::string> select_unique_recovered_thread(const std::set<std::string>& candidates);

// Whether the user message Codex recorded is the prompt that was typed, allowing for the context
// blocks Codex puts in front of it.
bool codex_user_message_matches_prompt(std::string_view message, std::string_view expected_prompt);

}  // namespace tw::task_dispatch
