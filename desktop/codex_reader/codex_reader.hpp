#pragma once
// The Codex reader as other modules use it: Codex's home and app-server as one environment value,
// the thread and workspace lists, one thread's detail and messages, the app-server session, the
// listing of Codex's session files, and the questions the task dispatcher asks of Codex's files.
// How the files are read (the bounded reader, the record scan, the state database) stays inside.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "desktop/codex_reader/detail/app_server.hpp"
#include "desktop/codex_reader/detail/environment.hpp"
#include "desktop/codex_reader/detail/records.hpp"
#include "desktop/codex_reader/detail/task_threads.hpp"
#include "desktop/codex_reader/detail/thread_detail.hpp"
#include "desktop/codex_reader/detail/thread_list.hpp"

namespace tw::codex {

inline constexpr std::string_view kThreadIdInvalid = "会话 ID 包含不支持的字符";

// The home folder the environment was built with (codex_home_from's rule), or its failure.
Result<std::filesystem::path> codex_home_dir(const CodexEnvironment& environment);

// ASCII letters, digits, "-" and "_" only; the empty id passes.
Status validate_codex_thread_id(std::string_view id);

struct CodexSessionFileEntry {
  std::filesystem::path path;
  std::uint64_t modified_ms = 0;
  std::uint64_t size = 0;
};

// The thread's file below the "sessions" folder of the environment's Codex home.
Result<std::filesystem::path> find_codex_session_file(const CodexEnvironment& environment, std::string_view thread_id);
Result<std::vector<CodexSessionFileEntry>> collect_codex_session_files(const std::filesystem::path& root);

}  // namespace tw::codex
