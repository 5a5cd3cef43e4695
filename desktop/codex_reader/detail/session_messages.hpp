#pragma once
// Codex session records turned into the messages clients see, folded into a thread status, and
// the titles of tool calls.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/codex_reader/detail/records.hpp"

namespace tw::codex {

class BoundedReader;

inline constexpr std::size_t kSessionMessageKeep = 200;
inline constexpr std::size_t kMessageTitleChars = 120;
inline constexpr std::size_t kMessageContentChars = 6000;
inline constexpr std::uint64_t kSessionReadLimit = 67'108'865;
// A message content that is itself JSON text is shown re-indented when it nests no deeper than this.
inline constexpr std::size_t kContentJsonDepth = 128;
// Every line that is one JSON value is a record, however deep. The readers look at a record's first
// few levels; the only deeper values they show are payload members (level 3), as JSON indented two
// spaces a level and cut to 6,000 characters. Cut at this depth, such a member still nests deeper
// than kContentJsonDepth, so it is shown as the same kind of text, and the cut lies past its first
// 16,000 characters. Levels below this one are therefore checked but not kept.
inline constexpr std::size_t kRecordKeptDepth = kContentJsonDepth + 3;

// One line of a session file as a record (the caller passes over blank lines first).
Result<Json> parse_codex_session_record(std::string_view line);

std::optional<CodexThreadMessage> extract_codex_event_message(const Json& record, std::string_view timestamp);
std::optional<CodexThreadMessage> extract_codex_reasoning_summary_message(const Json& payload,
                                                                          std::string_view timestamp);
CodexThreadMessage build_codex_thread_message(std::string_view role, std::string_view kind, std::string_view title,
                                              std::string_view content, std::string_view status,
                                              std::string_view created_at);
// Oldest first, the newest 200.
Result<std::vector<CodexThreadMessage>> read_codex_session_messages_from_reader(BoundedReader& reader);
Result<std::vector<CodexThreadMessage>> read_codex_session_messages(const std::filesystem::path& path);

void update_codex_session_status_from_event(const Json& record, std::string& status);
std::string normalize_codex_thread_status(std::string_view word);

std::string build_codex_tool_call_title(const Json& payload, std::string_view fallback_name);

// The cleaning of one message content: a JSON value has its secret members hidden and is shown as
// indented JSON; other text is redacted line by line.
std::string clean_codex_message_content(std::string_view content);

// A line of only ASCII white space (or nothing) is no record.
bool is_ascii_blank(std::string_view line);

// A member of an object, or nullptr (also when `value` is not an object).
const Json* member(const Json& value, std::string_view name);
// The member's text when it is a JSON string, else the empty text.
std::string text_or_empty(const Json& value, std::string_view name);

}  // namespace tw::codex
