#pragma once
// Puts one task into the Codex desktop application the way a user would: main page to the front,
// the task's workspace made active (and confirmed in Codex's own state file), a new chat in that
// workspace's project, the images attached, the prompt typed, the caller's watermark stored, Enter,
// and the id of the thread Codex opened. Every step is confirmed in the page before the next one,
// and every failure says whether the prompt may have reached Codex.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "desktop/codex_cdp/detail/cdp_failure.hpp"
#include "desktop/codex_cdp/detail/cdp_session.hpp"
#include "desktop/codex_cdp/detail/codex_home.hpp"
#include "desktop/codex_cdp/detail/workspace_state.hpp"

namespace tw::codex_cdp {

inline constexpr std::size_t kMaxPromptBytes = 1024 * 1024;
inline constexpr std::string_view kAttachmentNamePrefix = "tidewell-task-attachment-";

// Where the main page is, as the page probe sees it: its websocket address, nothing when no page
// is listed yet, or an error text when the probe could not vouch for the port.
class CodexPageLocator {
 public:
  virtual ~CodexPageLocator() = default;
  virtual Result<std::optional<std::string>> codex_page_websocket_url() = 0;
};

// The two members of a task attachment the submission uses.
struct CdpAttachment {
  std::string mime_type;
  std::string data_url;
};

struct NewChatSubmission {
  std::optional<std::string> thread_id;
  std::int64_t submitted_at_ms = 0;
};

// Stores the submission watermark; called at most once, just before Enter.
using PersistSubmission = std::function<Status(std::int64_t submitted_at_ms)>;

struct SubmissionContext {
  CodexPageLocator* page = nullptr;
  const CodexHomeSource* home = nullptr;
  CdpSessionSettings session;
  // Where the per-user folder of attachment images is made; nothing: the system's temporary
  // folder (TMPDIR when set).
  std::optional<std::filesystem::path> temp_dir;
  WorkspaceWait workspace_wait;
  // Every pause between attempts sleeps on it; the watermark reads its wall time.
  const Clock* clock = &system_clock();
};

CdpResult<NewChatSubmission> submit_new_chat(const SubmissionContext& context, std::string_view workspace_path,
                                             std::string_view prompt, const std::vector<CdpAttachment>& attachments,
                                             const PersistSubmission& persist);

// Attachment images are handed to the page as files, which Codex may still read after Enter; they
// stay for a week and are removed by a later submission.
inline constexpr std::string_view kAttachmentFolderPrefix = "tidewell-task-attachments-";
inline constexpr std::chrono::hours kAttachmentRetention{24 * 7};

// The folder of this user's attachment images under `temp_root`. Made with mode 0700 when missing;
// an existing one is used only when it is a real folder of this user (its mode is then set back to
// 0700), never through a link.
CdpResult<std::filesystem::path> attachment_folder(const std::filesystem::path& temp_root);
std::filesystem::path attachment_folder_path(const std::filesystem::path& temp_root);

// Removes the images in this user's folder whose last change lies more than the retention before
// `now`. Anything else there, and a folder that is missing or not this user's, is left alone.
void remove_expired_attachment_files(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// Decodes one image and writes it to a new file in `folder` (O_EXCL|O_NOFOLLOW, mode 0600); the
// path as text, invalid UTF-8 replaced.
CdpResult<std::string> write_attachment_temp_file(const CdpAttachment& attachment, const std::filesystem::path& folder);

// Milliseconds since the Unix epoch of the clock's wall time; 0 before the epoch.
std::int64_t current_unix_millis(const Clock& clock = system_clock());

}  // namespace tw::codex_cdp
