#pragma once
// Lists of Codex threads and workspaces: from Codex's state database with a status from each
// session file's tail, or from `codex app-server` when the database cannot answer; and the small
// thread index built from the session index and the newest session files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/codex_reader/detail/environment.hpp"
#include "desktop/codex_reader/detail/records.hpp"

namespace tw::codex {

inline constexpr std::uint64_t kTailStatusBytes = 524'288;
inline constexpr std::size_t kIndexEntryLimit = 500;
inline constexpr std::uint64_t kSessionIndexByteLimit = 8'388'608;
inline constexpr std::size_t kIndexSummaryFiles = 180;
inline constexpr std::size_t kIndexSummaryFrames = 120;
inline constexpr std::size_t kThreadIndexLimit = 60;

// The clock measures the app-server's deadlines when the state database cannot answer.
Result<std::vector<CodexThreadSummary>> list_codex_threads_core(const CodexEnvironment& environment, const Clock& clock,
                                                                const ListCodexThreadsParams& params);
Result<std::vector<CodexThreadSummary>> read_codex_thread_index(const CodexEnvironment& environment);
std::optional<CodexThreadSummary> parse_codex_app_thread_summary(const Json& thread);
std::string read_codex_session_tail_status(const std::filesystem::path& path);
std::vector<CodexThreadSummary> filter_codex_threads_by_keyword(std::vector<CodexThreadSummary> list,
                                                                std::string_view keyword);
Result<std::vector<CodexThreadSummary>> read_codex_session_index_path(const std::filesystem::path& path);
Result<std::vector<CodexThreadSummary>> read_recent_codex_session_summaries(const std::filesystem::path& folder);
std::vector<CodexThreadSummary> merge_codex_thread_summaries(std::vector<CodexThreadSummary> index_entries,
                                                             std::vector<CodexThreadSummary> session_summaries);

Result<std::vector<CodexWorkspaceSummary>> list_codex_workspaces_core(const CodexEnvironment& environment,
                                                                      const Clock& clock);
std::string codex_workspace_title(std::string_view cwd);
std::string default_codex_workspace_cwd(const CodexEnvironment& environment);

// The "thread/list" parameters the app-server needs to list every thread whatever its provider
// and source (sub-agents included).
Json codex_thread_list_params(std::optional<std::string_view> cwd, std::int64_t limit);

// Seconds times 1000 as decimal text when the value is an integer of the signed 64-bit range
// (saturating); nothing otherwise.
std::optional<std::string> seconds_json_to_millis_text(const Json* value);

}  // namespace tw::codex
