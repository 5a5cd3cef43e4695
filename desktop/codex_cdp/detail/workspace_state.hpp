#pragma once
// Codex's own record of the selected workspace, ".codex-global-state.json" in Codex's home. The
// driver does not trust the page alone after asking it to switch workspaces: it confirms the switch
// here. The file belongs to Codex and is only ever read.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "desktop/codex_cdp/detail/cdp_failure.hpp"
#include "desktop/codex_cdp/detail/codex_home.hpp"

namespace tw::codex_cdp {

inline constexpr std::string_view kCodexGlobalStateFileName = ".codex-global-state.json";
inline constexpr std::size_t kGlobalStateMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxLocalProjects = 512;
inline constexpr std::size_t kMaxSelectedRootPaths = 32;

struct SelectedProjectState {
  std::string type;
  std::string project_id;
};

struct LocalProjectState {
  std::string id;
  std::vector<std::string> root_paths;
};

struct CodexWorkspaceGlobalState {
  SelectedProjectState selected_project;
  std::map<std::string, LocalProjectState> local_projects;  // a key given twice: the later counts
};

// Parses the file's text; an error when it is not such a state (missing or mistyped member, a
// member twice in one record, trailing text). Members not named here are ignored at every level.
Result<CodexWorkspaceGlobalState> parse_codex_workspace_global_state(std::string_view text);

// true: the workspace is the selected project's only matching root; false: not (yet), or the file
// is missing or not a parsable state.
CdpResult<bool> read_selected_workspace_state(const std::filesystem::path& state_file,
                                              std::string_view workspace_path);
CdpResult<bool> selected_workspace_matches(const CodexWorkspaceGlobalState& state,
                                           std::string_view workspace_path);

struct WorkspaceWait {
  int reads = 40;
  std::chrono::milliseconds pause{100};
};

// Reads until the file names the workspace, at most `reads` times, pausing on `clock` between.
CdpStatus wait_for_selected_workspace(const CodexHomeSource& home, std::string_view workspace_path,
                                      const Clock& clock, WorkspaceWait wait = {});

}  // namespace tw::codex_cdp
