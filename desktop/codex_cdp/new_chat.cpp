/*
 * Carries one task into a new Codex chat as a fixed list of steps over a single DevTools session,
 * ending at the first step that fails. What one step learns (page address, session, project label,
 * result) stays in the run object for the later ones. Until the prompt is typed, a failure simply
 * ends the run; after that, the composer is emptied first, and if that does not work the failure
 * is reported as uncertain. From the focus step on, each failing call is uncertain. Images travel
 * through files in a folder of the user's own, which a later run with images sweeps by age.
 */
#include "desktop/codex_cdp/detail/new_chat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "desktop/codex_cdp/detail/page_scripts.hpp"
#include "desktop/codex_cdp/detail/request_ids.hpp"

namespace tw::codex_cdp {

namespace fs = std::filesystem;

namespace {

// Shared by both polling steps. Each has 40 request ids, so the pauses alone add up to about 4
// seconds.
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// Makes a quoted and escaped JSON string, so a quote or newline in a path or prompt stays inside
// its script argument.
std::string json_text(std::string_view s) { return dump_json(Json(std::string(s))); }

// The type is tested first because get<bool>() throws on another type. Null, 1 and "true" all
// count as not true.
bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// The unsigned case comes first: a value above the signed range would turn negative if read as
// int64. Negative numbers and floats, 1.0 included, give nothing.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// contains() guards the lookup, since reading a missing path from a const value throws. A missing
// member and one of the wrong type both give nothing.
std::optional<std::uint64_t> integer_at(const Json& v, const char* pointer) {
  Json::json_pointer p(pointer);
  if (!v.contains(p)) return std::nullopt;
  return non_negative_integer(v[p]);
}

// The folder name of the workspace, as a path's last normal component (trailing "/" and "."
// ignored; ".." or the root alone have none).
std::optional<std::string> workspace_label(std::string_view path) {
  std::string_view rest = path;
  // Cutting a final "." can expose another "/", so both cuts repeat until neither applies:
  // "/work/app/./" becomes "/work/app/.", then "/work/app/", then "/work/app", and the label is
  // "app".
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.ends_with("/.") || rest == ".") {
      rest.remove_suffix(1);
      continue;
    }
    break;
  }
  // "/" and "." end up here, with no name left.
  if (rest.empty()) return std::nullopt;
  auto slash = rest.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

// A fresh id for each call, so that the selector "#" + id in attach_images finds this run's input
// and no other. Letters, hyphens and hex digits need no escaping in a selector.
std::string input_id() {
  std::string uuid = crypto::uuid_v4();
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex.push_back(c);
  }
  return std::string(kAttachmentNamePrefix) + hex;
}

// Folder and file problems share this failure. It arises before the prompt is typed, so it is a
// pre-submission one.
CodexCdpFailure attachment_write_failure() {
  return pre_submission_failure("CODEX_CDP_ATTACHMENT_WRITE_FAILED", "任务图片附件写入失败。");
}

// A folder that only this user can enter: itself, not a link, owned by us.
bool is_own_folder(const struct stat& info) { return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid(); }

// The explicit cast is needed because the system clock's tick may be coarser than a nanosecond;
// the remainder is cut off.
std::chrono::system_clock::time_point modified_at(const struct stat& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// One submission, step by step. Each step either confirms what it did in the page or ends the
// submission with a failure that says whether the prompt may have reached Codex.
class NewChatRun {
 public:
  // Keeps references and views, not copies, so the arguments must outlive the run. The context's
  // clock, page and home pointers must be set.
  NewChatRun(const SubmissionContext& context, std::string_view workspace_path, std::string_view prompt,
             const std::vector<CdpAttachment>& attachments, const PersistSubmission& persist)
      : context_(context),
        clock_(*context.clock),
        workspace_path_(workspace_path),
        prompt_(prompt),
        attachments_(attachments),
        persist_(persist) {}

  // The result is returned only when all steps succeed. A failing step's error is passed on
  // unchanged, and the steps after it do not run.
  CdpResult<NewChatSubmission> run() {
    using Step = CdpStatus (NewChatRun::*)();
    // The order carries dependencies: find_page supplies the address for open_session, which
    // supplies the session for the steps that talk to the page; read_project_label prepares the
    // argument for the two steps after it; and persist_watermark must come before press_enter.
    static constexpr Step kSteps[] = {
        &NewChatRun::check_inputs,           &NewChatRun::find_page,
        &NewChatRun::open_session,           &NewChatRun::bring_page_to_front,
        &NewChatRun::switch_workspace,       &NewChatRun::check_single_composer,
        &NewChatRun::read_project_label,     &NewChatRun::open_new_chat,
        &NewChatRun::wait_for_empty_composer, &NewChatRun::confirm_workspace_again,
        &NewChatRun::clear_leftover_attachments, &NewChatRun::attach_images,
        &NewChatRun::insert_prompt,          &NewChatRun::check_prompt_text,
        &NewChatRun::persist_watermark,      &NewChatRun::focus_composer,
        &NewChatRun::press_enter,            &NewChatRun::read_new_thread_id,
    };
    for (Step step : kSteps) {
      if (auto done = (this->*step)(); !done) return cdp_fail(std::move(done.error()));
    }
    return result_;
  }

 private:
  // For commands that own a single id. The polling steps call the session directly, with a new id
  // for each attempt. Callers pass uncertain as true from focus_composer on, when the prompt may
  // already be on its way.
  CdpResult<Json> evaluate(RequestIdRange id, const std::string& script, bool uncertain = false) {
    return session_->evaluate(id.first, script, uncertain);
  }
  CdpResult<Json> request(RequestIdRange id, std::string_view method, const Json& params, bool uncertain = false) {
    return session_->request(id.first, method, params, uncertain);
  }

  // Nothing has touched Codex yet.
  CdpStatus check_inputs() {
    if (text::is_blank(workspace_path_) || text::is_blank(prompt_)) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_INPUT_INVALID", "Codex Desktop 提交参数无效。"));
    }
    // Counts bytes, not characters: a three-byte UTF-8 character counts as three. A prompt of
    // exactly kMaxPromptBytes passes.
    if (prompt_.size() > kMaxPromptBytes) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_PROMPT_TOO_LARGE", "任务内容超过 Codex Desktop 提交上限。"));
    }
    return {};
  }

  // Keeps two outcomes apart: the probe itself failed, or it worked but no page is listed yet.
  // Only the second is reported as not connected.
  CdpStatus find_page() {
    auto url = context_.page->codex_page_websocket_url();
    if (!url) return cdp_fail(pre_submission_failure("CODEX_CDP_TARGET_CHECK_FAILED", "无法验证 Codex Desktop 主页面。"));
    if (!*url) return cdp_fail(pre_submission_failure("CODEX_NOT_CONNECTED", "Codex Desktop 尚未建立本机连接。"));
    page_url_ = std::move(**url);
    return {};
  }

  // session_ is empty until this step has succeeded, and the later steps dereference it without
  // asking.
  CdpStatus open_session() {
    auto connected = CdpSession::connect(page_url_, context_.session);
    if (!connected) return cdp_fail(std::move(connected.error()));
    session_.emplace(std::move(*connected));
    return {};
  }

  // Only the success of the route snapshot matters: the page answers scripts.
  CdpStatus bring_page_to_front() {
    if (auto r = request(kRequestIds.runtime_enable, "Runtime.enable", Json::object()); !r) {
      return cdp_fail(std::move(r.error()));
    }
    if (auto r = request(kRequestIds.bring_to_front, "Page.bringToFront", Json::object()); !r) {
      return cdp_fail(std::move(r.error()));
    }
    if (auto r = evaluate(kRequestIds.route_snapshot, page_scripts::route_snapshot()); !r) {
      return cdp_fail(std::move(r.error()));
    }
    return {};
  }

  // The page is asked, and Codex's own state file must then name the workspace.
  CdpStatus switch_workspace() {
    auto switched = evaluate(kRequestIds.switch_workspace, page_scripts::switch_workspace(json_text(workspace_path_)));
    if (!switched) return cdp_fail(std::move(switched.error()));
    if (!is_true(*switched)) return cdp_fail(workspace_state_failure());
    // With the default wait this makes up to 40 reads, 100 ms apart.
    return wait_for_selected_workspace(*context_.home, workspace_path_, clock_, context_.workspace_wait);
  }

  // Passes only for an object whose "count" is the integer 1. For a missing or mistyped count
  // non_negative_integer gives nothing, which compares unequal to 1, just as 0 or 2 does.
  CdpStatus check_single_composer() {
    auto counted = evaluate(kRequestIds.composer_count, page_scripts::composer_count());
    if (!counted) return cdp_fail(std::move(counted.error()));
    auto it = counted->is_object() ? counted->find("count") : counted->end();
    bool one = counted->is_object() && it != counted->end() && non_negative_integer(*it) == std::uint64_t{1};
    if (!one) return cdp_fail(protocol_failure_at(false, "selected workspace composer count invalid"));
    return {};
  }

  // Works on the path alone, without the page. The UTF-8 test precedes json_text because JSON text
  // has to be valid UTF-8. "/work/app/" gives the label "app"; "/" has none and ends the
  // submission.
  CdpStatus read_project_label() {
    auto label = workspace_label(workspace_path_);
    if (!label || !text::is_valid_utf8(*label) || text::is_blank(*label)) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_INPUT_INVALID", "无法准备 Codex Desktop 工作空间。"));
    }
    label_json_ = json_text(*label);
    return {};
  }

  // The project's own new-chat button when its row has one, else the root route; only the button
  // makes the active row's label a condition of the next step.
  CdpStatus open_new_chat() {
    auto navigated = evaluate(kRequestIds.open_new_chat, page_scripts::open_new_chat(label_json_));
    if (!navigated) return cdp_fail(std::move(navigated.error()));
    // contains() comes before [], which on a non-const JSON object would insert the missing key as
    // null.
    if (!navigated->is_object() || !navigated->contains("ok") || !is_true((*navigated)["ok"])) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_NEW_CHAT_FAILED", "Codex Desktop 未确认新会话导航。"));
    }
    // An answer without "navigation" counts as the root route, so the label is then not required.
    label_required_ = navigated->contains("navigation") && (*navigated)["navigation"] == "project-button";
    return {};
  }

  // Asks the same script again until it answers true. Each attempt has an id of its own, 10 to 49,
  // so a late answer to one attempt cannot pass for the answer to the next. Only an answer other
  // than true is retried; a failing call ends the submission at once.
  CdpStatus wait_for_empty_composer() {
    const std::string script = page_scripts::composer_ready(label_json_, label_required_);
    const RequestIdRange ids = kRequestIds.composer_ready;
    for (std::uint64_t attempt = 0; attempt < ids.attempts(); ++attempt) {
      auto r = session_->evaluate(ids.at(attempt), script, false);
      if (!r) return cdp_fail(std::move(r.error()));
      if (is_true(*r)) return {};
      clock_.sleep_for(kRetryPause);
    }
    return cdp_fail(
        pre_submission_failure("CODEX_CDP_COMPOSER_NOT_READY", "Codex Desktop 新会话输入框未在限定时间内就绪。"));
  }

  // The new chat may have been opened in another project (two rows with one label): the state
  // file tells.
  CdpStatus confirm_workspace_again() {
    // A single read without waiting: the file already named this workspace after the switch, so a
    // different answer now means the selection has moved.
    auto home = context_.home->codex_home_dir();
    if (!home) return cdp_fail(workspace_state_failure());
    auto selected = read_selected_workspace_state(*home / std::string(kCodexGlobalStateFileName), workspace_path_);
    if (!selected) return cdp_fail(std::move(selected.error()));
    if (!*selected) return cdp_fail(workspace_state_failure());
    return {};
  }

  // Runs before attach_images, so it cannot remove this task's own images. It also runs for a task
  // without images, since leftover ones would otherwise go out with the prompt.
  CdpStatus clear_leftover_attachments() {
    auto cleaned = evaluate(kRequestIds.leftover_attachments, page_scripts::clear_leftover_attachments());
    if (!cleaned) return cdp_fail(std::move(cleaned.error()));
    if (!is_true(*cleaned)) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INPUT_MISSING",
                                             "Codex Desktop 当前输入框残留图片附件未清理完成。"));
    }
    return {};
  }

  // The images go in as files through a hidden input and are dropped on the composer, as a user's
  // drag would; the previews must show before the prompt is typed.
  // A task without images touches no temporary folder at all.
  CdpStatus attach_images() {
    if (attachments_.empty()) return {};
    auto temp_root = temporary_folder();
    if (!temp_root) return cdp_fail(std::move(temp_root.error()));
    // The folder may not exist yet; the sweep then returns without doing anything, and
    // attachment_folder creates it below.
    remove_expired_attachment_files(attachment_folder_path(*temp_root), clock_.wall_now());

    auto folder = attachment_folder(*temp_root);
    if (!folder) return cdp_fail(std::move(folder.error()));
    Json paths = Json::array();
    // All files are written before the page gets its input control, so an image that cannot be
    // decoded leaves the page untouched by this step. The files are not deleted here; the sweep of
    // a later run with images takes them once they are old enough.
    for (const auto& attachment : attachments_) {
      auto path = write_attachment_temp_file(attachment, *folder);
      if (!path) return cdp_fail(std::move(path.error()));
      paths.push_back(std::move(*path));
    }

    const std::string id = input_id();
    const std::string id_json = json_text(id);
    auto created = evaluate(kRequestIds.create_file_input, page_scripts::create_file_input(id_json));
    if (!created) return cdp_fail(std::move(created.error()));
    if (!created->is_object() || !created->contains("ok") || !is_true((*created)["ok"])) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INPUT_MISSING",
                                             "Codex Desktop 当前输入框未找到可接收图片的区域。"));
    }
    // The count from before the drop is the baseline for the previews: with 1 image already there
    // and 3 attached, wait_for_previews is asked for 4.
    auto before = integer_at(*created, "/attachmentImagesBefore");
    if (!before) return cdp_fail(protocol_failure_at(false, "attachment count missing"));

    if (auto r = request(kRequestIds.dom_enable, "DOM.enable", Json::object()); !r) {
      return cdp_fail(std::move(r.error()));
    }
    // Only the root's node id is needed, as the starting point for the selector search, so the
    // children are left out.
    auto document = request(kRequestIds.get_document, "DOM.getDocument", Json{{"depth", 0}});
    if (!document) return cdp_fail(std::move(document.error()));
    // request() hands back the whole DevTools answer, hence the "/result" in front; evaluate()
    // gives the script's value itself.
    auto root = integer_at(*document, "/result/root/nodeId");
    if (!root) return cdp_fail(protocol_failure_at(false, "attachment document node missing"));
    auto found = request(kRequestIds.query_selector, "DOM.querySelector", Json{{"nodeId", *root}, {"selector", "#" + id}});
    if (!found) return cdp_fail(std::move(found.error()));
    auto node = integer_at(*found, "/result/nodeId");
    if (!node) return cdp_fail(protocol_failure_at(false, "attachment input node missing"));
    // DOM.querySelector answers node id 0 when nothing matches. That means the input is not in the
    // page, unlike a missing id, which is a malformed answer.
    if (*node == 0) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INPUT_MISSING",
                                             "Codex Desktop 图片附件临时输入控件创建失败。"));
    }
    // A page script may not put local paths into a file input, so the files go in through the DOM
    // domain.
    if (auto r = request(kRequestIds.set_file_input_files, "DOM.setFileInputFiles",
                         Json{{"nodeId", *node}, {"files", paths}});
        !r) {
      return cdp_fail(std::move(r.error()));
    }
    auto dropped = evaluate(kRequestIds.drop_files, page_scripts::drop_files(id_json));
    if (!dropped) return cdp_fail(std::move(dropped.error()));
    if (!is_true(*dropped)) {
      return cdp_fail(
          pre_submission_failure("CODEX_CDP_ATTACHMENT_INPUT_MISSING", "Codex Desktop 未接收图片附件拖拽事件。"));
    }
    auto previews = evaluate(kRequestIds.preview_wait, page_scripts::wait_for_previews(*before + attachments_.size()));
    if (!previews) return cdp_fail(std::move(previews.error()));
    (void)evaluate(kRequestIds.remove_file_input, page_scripts::remove_file_input(id_json));
    // Tested only after the input has been removed, so that missing previews do not leave the
    // temporary control in the page.
    if (!is_true(*previews)) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INPUT_MISSING",
                                             "Codex Desktop 当前输入框未确认图片附件预览。"));
    }
    return {};
  }

  // Input.insertText names no element; the text goes to whatever has the focus. After an error
  // some of it may already be there, so the composer is emptied. If that works, the insert error
  // is reported as it came; if not, the failure becomes uncertain.
  CdpStatus insert_prompt() {
    auto inserted = request(kRequestIds.insert_text, "Input.insertText", Json{{"text", std::string(prompt_)}});
    if (inserted) return {};
    if (!composer_cleared()) return cdp_fail(protocol_failure_at(true, "composer cleanup failed after insert error"));
    return cdp_fail(std::move(inserted.error()));
  }

  // Character for character; anything else is emptied again rather than sent.
  CdpStatus check_prompt_text() {
    auto checked = evaluate(kRequestIds.composer_text_check, page_scripts::composer_text_equals(json_text(prompt_)));
    // A failing call and an answer other than true are treated alike: the text is unconfirmed
    // either way, and the call's own error is dropped for the write failure below.
    if (checked && is_true(*checked)) return {};
    if (!composer_cleared()) return cdp_fail(protocol_failure_at(true, "composer cleanup failed after write check"));
    return cdp_fail(
        pre_submission_failure("CODEX_CDP_COMPOSER_WRITE_FAILED", "Codex Desktop 输入框未确认完整任务内容。"));
  }

  // The caller's watermark is stored before Enter, so that a thread Codex opens is always found.
  CdpStatus persist_watermark() {
    // Taken before the store and before Enter, so the watermark is not later than the moment the
    // prompt is sent.
    result_.submitted_at_ms = current_unix_millis(clock_);
    if (auto stored = persist_(result_.submitted_at_ms); stored) return {};
    // Without a stored watermark Enter must not follow, and the typed prompt must not stay behind
    // in the composer.
    if (!composer_cleared()) return cdp_fail(protocol_failure_at(true, "composer cleanup failed after persist error"));
    return cdp_fail(pre_submission_failure("CODEX_CDP_SUBMISSION_PERSIST_FAILED",
                                           "无法在发送前持久化 Codex Desktop 提交阶段。"));
  }

  // From here on the prompt may reach Codex at any moment: every failure is uncertain. The focus
  // script's value is not used; only a failing call ends the submission.
  CdpStatus focus_composer() {
    if (auto r = evaluate(kRequestIds.focus_composer, page_scripts::focus_composer_end(), true); !r) {
      return cdp_fail(std::move(r.error()));
    }
    return {};
  }

  CdpStatus press_enter() {
    const Json enter_down = {{"type", "rawKeyDown"},       {"key", "Enter"},         {"code", "Enter"},
                             {"windowsVirtualKeyCode", 13}, {"nativeVirtualKeyCode", 36}, {"macCharCode", 13},
                             {"unmodifiedText", "\r"},     {"text", "\r"}};
    const Json enter_up = {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"},
                           {"windowsVirtualKeyCode", 13}, {"nativeVirtualKeyCode", 36}};
    // Key down goes first and may already send the prompt. If key up then fails, the prompt may be
    // with Codex all the same, so both calls are marked uncertain.
    if (auto r = request(kRequestIds.enter_down, "Input.dispatchKeyEvent", enter_down, true); !r) {
      return cdp_fail(std::move(r.error()));
    }
    if (auto r = request(kRequestIds.enter_up, "Input.dispatchKeyEvent", enter_up, true); !r) {
      return cdp_fail(std::move(r.error()));
    }
    return {};
  }

  // Not seeing the thread id is no failure: the caller finds the thread by the watermark.
  CdpStatus read_new_thread_id() {
    // Polls because the thread may open some time after Enter. An answer that is not a string, or
    // a blank one, is asked for again under the next id, 70 to 109. A failing call still ends the
    // submission, as uncertain.
    const std::string script = page_scripts::active_thread_id();
    const RequestIdRange ids = kRequestIds.new_thread_id;
    for (std::uint64_t attempt = 0; attempt < ids.attempts(); ++attempt) {
      auto r = session_->evaluate(ids.at(attempt), script, true);
      if (!r) return cdp_fail(std::move(r.error()));
      if (r->is_string() && !text::is_blank(r->get<std::string>())) {
        result_.thread_id = r->get<std::string>();
        return {};
      }
      // No pause after the last attempt: 40 attempts make 39 pauses, 3.9 seconds in all.
      if (attempt + 1 < ids.attempts()) clock_.sleep_for(kRetryPause);
    }
    // The result then has its submitted_at_ms but no thread id.
    return {};
  }

  // Empties the composer after a failed step, on the session that failed. A session whose socket
  // failed can tell nothing more, and it is never reconnected: whatever the page did with the
  // prompt is unknown, so the caller reports the send as uncertain rather than risk sending twice.
  bool composer_cleared() {
    if (session_->connection_lost()) return false;
    return session_->clear_composer().has_value();
  }

  // The folder the caller named, else the system's temporary folder (TMPDIR when set); one that is
  // missing or no folder fails the attachment step like any other write failure.
  CdpResult<fs::path> temporary_folder() const {
    // A folder named by the caller is passed on unchecked here; creating the attachment folder
    // inside it shows whether it can be used.
    if (context_.temp_dir) return *context_.temp_dir;
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) return cdp_fail(attachment_write_failure());
    return folder;
  }

  // These refer to the caller's objects and hold only while submit_new_chat is running.
  const SubmissionContext& context_;
  const Clock& clock_;
  std::string_view workspace_path_;
  std::string_view prompt_;
  const std::vector<CdpAttachment>& attachments_;
  const PersistSubmission& persist_;
  std::string page_url_;
  // Optional because a session exists only once connected; open_session fills it once and it is
  // not replaced.
  std::optional<CdpSession> session_;
  // Already encoded as a JSON string, ready to be handed to a script.
  std::string label_json_;
  // Set by open_new_chat and read by wait_for_empty_composer.
  bool label_required_ = false;
  // Filled in two stages: the time before Enter, the thread id after it.
  NewChatSubmission result_;
};

}  // namespace

// Cuts to whole milliseconds, so 1.9996 seconds gives 1999. A wall clock set before 1970 gives 0,
// not a negative number.
std::int64_t current_unix_millis(const Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return 0;
  return static_cast<std::int64_t>(ms);
}

// The effective user id is part of the name, so users who share a temporary folder do not meet in
// one attachment folder. For user 501 the name is the prefix followed by "501".
fs::path attachment_folder_path(const fs::path& temp_root) {
  return temp_root / (std::string(kAttachmentFolderPrefix) + std::to_string(::geteuid()));
}

// Tries to create the folder first and looks at it only if the name is taken, so there is no gap
// between a check and the creation. An existing folder is used only if it is the user's own, and
// other permissions, such as 0755, are set back to 0700.
CdpResult<fs::path> attachment_folder(const fs::path& temp_root) {
  fs::path folder = attachment_folder_path(temp_root);
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // mkdir's mode is cut by the umask; the folder gets exactly 0700.
    if (::chmod(folder.c_str(), 0700) != 0) return cdp_fail(attachment_write_failure());
    return folder;
  }
  if (errno != EEXIST) return cdp_fail(attachment_write_failure());
  struct stat info {};
  // lstat does not follow links, so a link under this name is refused even if it leads to a folder
  // of ours.
  if (::lstat(folder.c_str(), &info) != 0 || !is_own_folder(info)) return cdp_fail(attachment_write_failure());
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return cdp_fail(attachment_write_failure());
  return folder;
}

// Housekeeping that reports nothing: a folder that is missing or not ours is left alone, and an
// error while listing ends the sweep without failing the submission.
void remove_expired_attachment_files(const fs::path& folder, std::chrono::system_clock::time_point now) {
  struct stat folder_info {};
  if (::lstat(folder.c_str(), &folder_info) != 0 || !is_own_folder(folder_info)) return;
  // With the error code the iterator does not throw; a failed open or step sets it, and the loop
  // condition then stops.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!path.filename().string().starts_with(kAttachmentNamePrefix)) continue;
    struct stat info {};
    // Links and folders stay, even when their name carries the prefix.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // The age must exceed the retention, so a file exactly that old stays. One dated in the future
    // has a negative age and stays too.
    if (now - modified_at(info) > kAttachmentRetention) ::unlink(path.c_str());
  }
}

// Returns the path of the new file. The text in front of the data must repeat the attachment's own
// type exactly: for "image/png" it is "data:image/png;base64,", 22 characters, and decoding starts
// right after them.
CdpResult<std::string> write_attachment_temp_file(const CdpAttachment& attachment, const fs::path& folder) {
  const std::string prefix = "data:" + attachment.mime_type + ";base64,";
  if (!std::string_view(attachment.data_url).starts_with(prefix)) {
    return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INVALID", "任务图片附件格式无效。"));
  }
  auto bytes = crypto::base64_decode(std::string_view(attachment.data_url).substr(prefix.size()));
  if (!bytes) return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INVALID", "任务图片附件无法解码。"));
  std::string_view extension;
  // The extension comes from the declared type, not from the decoded bytes. Types other than these
  // three are refused before a file is created.
  if (attachment.mime_type == "image/jpeg") {
    extension = "jpg";
  } else if (attachment.mime_type == "image/png") {
    extension = "png";
  } else if (attachment.mime_type == "image/webp") {
    extension = "webp";
  } else {
    return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INVALID", "任务图片附件类型不支持。"));
  }
  // A fresh name created exclusively and readable only by us: an existing file (or a link planted
  // under the name) is never written through.
  fs::path path = folder / (std::string(kAttachmentNamePrefix) + crypto::uuid_v4() + "." + std::string(extension));
  if (!files::create_exclusive(path, *bytes, fs::perms(0600))) return cdp_fail(attachment_write_failure());
  // The path goes into a JSON request, so it has to be valid UTF-8.
  return text::sanitize_utf8(path.string());
}

// Builds a new run for each call, since the session, label and result belong to one submission.
// The call blocks until the run ends, which keeps the views and references it holds valid.
CdpResult<NewChatSubmission> submit_new_chat(const SubmissionContext& context, std::string_view workspace_path,
                                             std::string_view prompt, const std::vector<CdpAttachment>& attachments,
                                             const PersistSubmission& persist) {
  return NewChatRun(context, workspace_path, prompt, attachments, persist).run();
}

}  // namespace tw::codex_cdp
