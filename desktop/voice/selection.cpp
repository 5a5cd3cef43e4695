/*
 * Reads the text selected in the front application by sending the copy shortcut and reading the
 * clipboard. The user's clipboard is captured first, and a restore is attempted on each path after
 * that. The checks for a front application and for keyboard permission come before the clipboard
 * is touched.
 */
#include "desktop/voice/detail/selection.hpp"

#include "common/text.hpp"
#include "desktop/voice/detail/detail_text.hpp"

namespace tw::voice {

OrderedJson to_json(const SelectedTextResponse& r) {
  OrderedJson j;
  j["text"] = r.text;
  j["targetApp"] = r.target_app;
  j["accessibilityTrusted"] = r.accessibility_trusted;
  j["clipboardRestored"] = r.clipboard_restored;
  j["clipboardRestoreMessage"] = r.clipboard_restore_message;
  j["copyMethod"] = r.copy_method;
  return j;
}

std::string selection_marker_text(pid_t pid) { return "tidewell-selection-marker-" + std::to_string(pid); }

Result<SelectedTextResponse> read_selected_text(const PasteEnvironment& env, pid_t own_pid) {
  auto name = env.input.front->name();
  const std::string front = env.normalize_app(name ? *name : std::string());
  if (front.empty()) return fail("没有检测到可读取选中文本的外部应用。");
  if (!env.input.keyboard->trusted()) return fail("读取选中文本需要先给 Tidewell 开启辅助功能权限。");

  auto& clipboard = *env.input.clipboard;
  auto snapshot = clipboard.capture();
  if (!snapshot) return fail("备份用户原剪贴板失败：" + cut_detail(snapshot.error().text));
  // The marker replaces the old content so that a copy which changes nothing can be told from a
  // real one.
  const std::string marker = selection_marker_text(own_pid);
  if (auto written = clipboard.write_text(marker); !written) {
    [[maybe_unused]] auto restored = clipboard.restore(*snapshot);
    return fail(written.error());
  }
  auto method = env.input.keyboard->send_shortcut("c");
  if (!method) {
    auto s = build_clipboard_restore_status(clipboard.restore(*snapshot));
    return fail(method.error().text + "；" + s.message);
  }
  // The copy is done by another process, so the clipboard needs a moment before it is read.
  env.clock->sleep_for(std::chrono::milliseconds(120));
  auto copied = clipboard.read_text();
  if (!copied) {
    auto s = build_clipboard_restore_status(clipboard.restore(*snapshot));
    return fail("读取选中文本失败：" + cut_detail(copied.error().text) + "；" + s.message);
  }
  // Restoring comes before the text is judged, so it is tried even when nothing was selected, and
  // either answer can report its outcome.
  auto s = build_clipboard_restore_status(clipboard.restore(*snapshot));
  const std::string selected(text::trim(*copied));
  if (selected.empty() || selected == marker)
    return fail("没有读到选中文本，请先在外部应用中框选一段文字。" + s.message);
  return SelectedTextResponse{selected, front, true, s.restored, s.message, *method};
}

}  // namespace tw::voice
