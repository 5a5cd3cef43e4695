#include "desktop/codex_cdp/new_chat.hpp"

#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "desktop/codex_cdp/page_scripts.hpp"

namespace tw::codex_cdp {

namespace fs = std::filesystem;

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(100);

std::string json_text(std::string_view s) { return dump_json(Json(std::string(s))); }

bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> integer_at(const Json& v, const char* pointer) {
  Json::json_pointer p(pointer);
  if (!v.contains(p)) return std::nullopt;
  return non_negative_integer(v[p]);
}

// The folder name of the workspace, as a path's last normal component (trailing "/" and "."
// ignored; ".." or the root alone have none).
std::optional<std::string> workspace_label(std::string_view path) {
  std::string_view rest = path;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.ends_with("/.") || rest == ".") {
      rest.remove_suffix(1);
      continue;
    }
    break;
  }
  if (rest.empty()) return std::nullopt;
  auto slash = rest.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

std::string input_id() {
  std::string uuid = crypto::uuid_v4();
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex.push_back(c);
  }
  return std::string(kAttachmentNamePrefix) + hex;
}

}  // namespace

AttachmentTempFile::~AttachmentTempFile() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

std::string AttachmentTempFile::path_text() const { return text::sanitize_utf8(path_.string()); }

std::int64_t current_unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return 0;
  return static_cast<std::int64_t>(ms);
}

CdpResult<AttachmentTempFile> write_attachment_temp_file(const CdpAttachment& attachment,
                                                         const fs::path& temp_dir) {
  const std::string prefix = "data:" + attachment.mime_type + ";base64,";
  if (!std::string_view(attachment.data_url).starts_with(prefix)) {
    return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INVALID", "任务图片附件格式无效。"));
  }
  auto bytes = crypto::base64_decode(std::string_view(attachment.data_url).substr(prefix.size()));
  if (!bytes) return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INVALID", "任务图片附件无法解码。"));
  std::string_view extension;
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
  fs::path path = temp_dir / (std::string(kAttachmentNamePrefix) + crypto::uuid_v4() + "." + std::string(extension));
  auto written = files::create_exclusive(path, *bytes, fs::perms(0600));
  if (!written) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec) && fs::exists(path, ec)) fs::remove(path, ec);
    return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_WRITE_FAILED", "任务图片附件写入失败。"));
  }
  return AttachmentTempFile(std::move(path));
}

CdpResult<NewChatSubmission> submit_new_chat(const SubmissionContext& context, std::string_view workspace_path,
                                             std::string_view prompt, const std::vector<CdpAttachment>& attachments,
                                             const PersistSubmission& persist) {
  // 1-2: inputs, before anything touches Codex.
  if (text::is_blank(workspace_path) || text::is_blank(prompt)) {
    return cdp_fail(pre_submission_failure("CODEX_CDP_INPUT_INVALID", "Codex Desktop 提交参数无效。"));
  }
  if (prompt.size() > kMaxPromptBytes) {
    return cdp_fail(pre_submission_failure("CODEX_CDP_PROMPT_TOO_LARGE", "任务内容超过 Codex Desktop 提交上限。"));
  }

  // 3: the page.
  auto url = context.page->codex_page_websocket_url();
  if (!url) return cdp_fail(pre_submission_failure("CODEX_CDP_TARGET_CHECK_FAILED", "无法验证 Codex Desktop 主页面。"));
  if (!*url) return cdp_fail(pre_submission_failure("CODEX_NOT_CONNECTED", "Codex Desktop 尚未建立本机连接。"));

  // 4: connect.
  auto connected = CdpSession::connect(**url, context.session);
  if (!connected) return cdp_fail(std::move(connected.error()));
  CdpSession& session = *connected;

  // 5-6.
  if (auto r = session.request(1, "Runtime.enable", Json::object(), false); !r) return cdp_fail(std::move(r.error()));
  if (auto r = session.request(9000, "Page.bringToFront", Json::object(), false); !r) {
    return cdp_fail(std::move(r.error()));
  }
  if (auto r = session.evaluate(2, page_scripts::route_snapshot(), false); !r) return cdp_fail(std::move(r.error()));

  // 7-8: switch the workspace and see Codex record it.
  const std::string workspace_json = json_text(workspace_path);
  auto switched = session.evaluate(3, page_scripts::switch_workspace(workspace_json), false);
  if (!switched) return cdp_fail(std::move(switched.error()));
  if (!is_true(*switched)) return cdp_fail(workspace_state_failure());
  if (auto waited = wait_for_selected_workspace(*context.home, workspace_path, context.workspace_wait); !waited) {
    return cdp_fail(std::move(waited.error()));
  }

  // 9: exactly one composer.
  auto counted = session.evaluate(4, page_scripts::composer_count(), false);
  if (!counted) return cdp_fail(std::move(counted.error()));
  {
    auto it = counted->is_object() ? counted->find("count") : counted->end();
    bool one = counted->is_object() && it != counted->end() && non_negative_integer(*it) == std::uint64_t{1};
    if (!one) return cdp_fail(protocol_failure_at(false, "selected workspace composer count invalid"));
  }

  // 10: the project's label.
  auto label = workspace_label(workspace_path);
  if (!label || !text::is_valid_utf8(*label) || text::is_blank(*label)) {
    return cdp_fail(pre_submission_failure("CODEX_CDP_INPUT_INVALID", "无法准备 Codex Desktop 工作空间。"));
  }
  const std::string label_json = json_text(*label);

  // 11: a new chat.
  auto navigated = session.evaluate(5, page_scripts::open_new_chat(label_json), false);
  if (!navigated) return cdp_fail(std::move(navigated.error()));
  if (!navigated->is_object() || !navigated->contains("ok") || !is_true((*navigated)["ok"])) {
    return cdp_fail(pre_submission_failure("CODEX_CDP_NEW_CHAT_FAILED", "Codex Desktop 未确认新会话导航。"));
  }
  const bool label_required = navigated->contains("navigation") && (*navigated)["navigation"] == "project-button";

  // 12: the new chat's composer, empty and focused.
  bool ready = false;
  for (std::uint64_t id = 10; id <= 49; ++id) {
    auto r = session.evaluate(id, page_scripts::composer_ready(label_json, label_required), false);
    if (!r) return cdp_fail(std::move(r.error()));
    if (is_true(*r)) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  if (!ready) {
    return cdp_fail(pre_submission_failure("CODEX_CDP_COMPOSER_NOT_READY", "Codex Desktop 新会话输入框未在限定时间内就绪。"));
  }

  // 13: still the right workspace.
  {
    auto home = context.home->codex_home_dir();
    if (!home) return cdp_fail(workspace_state_failure());
    auto selected = read_selected_workspace_state(*home / std::string(kCodexGlobalStateFileName), workspace_path);
    if (!selected) return cdp_fail(std::move(selected.error()));
    if (!*selected) return cdp_fail(workspace_state_failure());
  }

  // 14: no images left over from an earlier draft.
  auto cleaned = session.evaluate(51, page_scripts::clear_leftover_attachments(), false);
  if (!cleaned) return cdp_fail(std::move(cleaned.error()));
  if (!is_true(*cleaned)) {
    return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INPUT_MISSING", "Codex Desktop 当前输入框残留图片附件未清理完成。"));
  }

  // 15-20: the images. The files live exactly as long as this submission.
  std::vector<AttachmentTempFile> temp_files;
  if (!attachments.empty()) {
    const fs::path dir = context.temp_dir ? *context.temp_dir : fs::temp_directory_path();
    Json paths = Json::array();
    temp_files.reserve(attachments.size());
    for (const auto& attachment : attachments) {
      auto file = write_attachment_temp_file(attachment, dir);
      if (!file) return cdp_fail(std::move(file.error()));
      paths.push_back(file->path_text());
      temp_files.push_back(std::move(*file));
    }

    const std::string id = input_id();
    const std::string id_json = json_text(id);
    auto created = session.evaluate(59, page_scripts::create_file_input(id_json), false);
    if (!created) return cdp_fail(std::move(created.error()));
    if (!created->is_object() || !created->contains("ok") || !is_true((*created)["ok"])) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INPUT_MISSING", "Codex Desktop 当前输入框未找到可接收图片的区域。"));
    }
    auto before = integer_at(*created, "/attachmentImagesBefore");
    if (!before) return cdp_fail(protocol_failure_at(false, "attachment count missing"));

    if (auto r = session.request(58, "DOM.enable", Json::object(), false); !r) return cdp_fail(std::move(r.error()));
    auto document = session.request(56, "DOM.getDocument", Json{{"depth", 0}}, false);
    if (!document) return cdp_fail(std::move(document.error()));
    auto root = integer_at(*document, "/result/root/nodeId");
    if (!root) return cdp_fail(protocol_failure_at(false, "attachment document node missing"));
    auto found = session.request(57, "DOM.querySelector", Json{{"nodeId", *root}, {"selector", "#" + id}}, false);
    if (!found) return cdp_fail(std::move(found.error()));
    auto node = integer_at(*found, "/result/nodeId");
    if (!node) return cdp_fail(protocol_failure_at(false, "attachment input node missing"));
    if (*node == 0) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INPUT_MISSING", "Codex Desktop 图片附件临时输入控件创建失败。"));
    }
    if (auto r = session.request(55, "DOM.setFileInputFiles", Json{{"nodeId", *node}, {"files", paths}}, false); !r) {
      return cdp_fail(std::move(r.error()));
    }
    auto dropped = session.evaluate(54, page_scripts::drop_files(id_json), false);
    if (!dropped) return cdp_fail(std::move(dropped.error()));
    if (!is_true(*dropped)) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INPUT_MISSING", "Codex Desktop 未接收图片附件拖拽事件。"));
    }
    auto previews = session.evaluate(53, page_scripts::wait_for_previews(*before + attachments.size()), false);
    if (!previews) return cdp_fail(std::move(previews.error()));
    (void)session.evaluate(52, page_scripts::remove_file_input(id_json), false);
    if (!is_true(*previews)) {
      return cdp_fail(pre_submission_failure("CODEX_CDP_ATTACHMENT_INPUT_MISSING", "Codex Desktop 当前输入框未确认图片附件预览。"));
    }
  }

  // 21: the prompt.
  if (auto inserted = session.request(60, "Input.insertText", Json{{"text", std::string(prompt)}}, false); !inserted) {
    if (auto cleared = session.clear_composer(); !cleared) {
      return cdp_fail(protocol_failure_at(true, "composer cleanup failed after insert error"));
    }
    return cdp_fail(std::move(inserted.error()));
  }

  // 22: exactly the prompt, character for character.
  auto checked = session.evaluate(61, page_scripts::composer_text_equals(json_text(prompt)), false);
  if (!checked || !is_true(*checked)) {
    if (auto cleared = session.clear_composer(); !cleared) {
      return cdp_fail(protocol_failure_at(true, "composer cleanup failed after write check"));
    }
    return cdp_fail(pre_submission_failure("CODEX_CDP_COMPOSER_WRITE_FAILED", "Codex Desktop 输入框未确认完整任务内容。"));
  }

  // 23: the watermark, before Enter.
  const std::int64_t submitted_at_ms = current_unix_millis();
  if (auto stored = persist(submitted_at_ms); !stored) {
    if (auto cleared = session.clear_composer(); !cleared) {
      return cdp_fail(protocol_failure_at(true, "composer cleanup failed after persist error"));
    }
    return cdp_fail(pre_submission_failure("CODEX_CDP_SUBMISSION_PERSIST_FAILED", "无法在发送前持久化 Codex Desktop 提交阶段。"));
  }

  // 24-26: from here on the prompt may reach Codex at any moment.
  if (auto r = session.evaluate(62, page_scripts::focus_composer_end(), true); !r) return cdp_fail(std::move(r.error()));
  const Json enter_down = {{"type", "rawKeyDown"},       {"key", "Enter"},         {"code", "Enter"},
                           {"windowsVirtualKeyCode", 13}, {"nativeVirtualKeyCode", 36}, {"macCharCode", 13},
                           {"unmodifiedText", "\r"},     {"text", "\r"}};
  const Json enter_up = {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"},
                         {"windowsVirtualKeyCode", 13}, {"nativeVirtualKeyCode", 36}};
  if (auto r = session.request(63, "Input.dispatchKeyEvent", enter_down, true); !r) return cdp_fail(std::move(r.error()));
  if (auto r = session.request(64, "Input.dispatchKeyEvent", enter_up, true); !r) return cdp_fail(std::move(r.error()));

  NewChatSubmission result;
  result.submitted_at_ms = submitted_at_ms;
  for (std::uint64_t id = 70; id <= 109; ++id) {
    auto r = session.evaluate(id, page_scripts::active_thread_id(), true);
    if (!r) return cdp_fail(std::move(r.error()));
    if (r->is_string() && !text::is_blank(r->get<std::string>())) {
      result.thread_id = r->get<std::string>();
      break;
    }
    if (id < 109) std::this_thread::sleep_for(kRetryPause);
  }
  return result;
}

}  // namespace tw::codex_cdp
