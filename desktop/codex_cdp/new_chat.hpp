#pragma once
// Puts one task into the Codex desktop application the way a user would: main page to the front,
// the task's workspace made active (and confirmed in Codex's own state file), a new chat in that
// workspace's project, the images attached, the prompt typed, the caller's watermark stored, Enter,
// and the id of the thread Codex opened. Every step is confirmed in the page before the next one,
// and every failure says whether the prompt may have reached Codex.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "desktop/codex_cdp/cdp_failure.hpp"
#include "desktop/codex_cdp/cdp_session.hpp"
#include "desktop/codex_cdp/codex_home.hpp"
#include "desktop/codex_cdp/workspace_state.hpp"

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
  // Temporary images go here; nothing: the system's temporary folder (TMPDIR when set).
  std::optional<std::filesystem::path> temp_dir;
  WorkspaceWait workspace_wait;
};

CdpResult<NewChatSubmission> submit_new_chat(const SubmissionContext& context, std::string_view workspace_path,
                                             std::string_view prompt, const std::vector<CdpAttachment>& attachments,
                                             const PersistSubmission& persist);

// A decoded attachment image in a file of its own, created new (O_EXCL, mode 0600) and removed
// when this object goes away.
class AttachmentTempFile {
 public:
  explicit AttachmentTempFile(std::filesystem::path path) : path_(std::move(path)) {}
  AttachmentTempFile(AttachmentTempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  AttachmentTempFile& operator=(AttachmentTempFile&&) = delete;
  AttachmentTempFile(const AttachmentTempFile&) = delete;
  AttachmentTempFile& operator=(const AttachmentTempFile&) = delete;
  ~AttachmentTempFile();
  const std::filesystem::path& path() const { return path_; }
  // The path as text, invalid UTF-8 replaced.
  std::string path_text() const;

 private:
  std::filesystem::path path_;
};

CdpResult<AttachmentTempFile> write_attachment_temp_file(const CdpAttachment& attachment,
                                                         const std::filesystem::path& temp_dir);

// Milliseconds since the Unix epoch; 0 before the epoch.
std::int64_t current_unix_millis();

}  // namespace tw::codex_cdp
