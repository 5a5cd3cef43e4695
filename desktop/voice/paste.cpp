/*
 * Pastes a transcript into the focused application by borrowing the clipboard: the text is written
 * there, one paste shortcut is sent, and the user's own contents are put back. paste_text_core
 * runs the sequence and checks the front application, the right to send keys and the focus first,
 * so a refusal leaves the clipboard as it was. The order matters: capture before write, write
 * before keystroke, restore last. A refusal is a successful Result whose response says notSent,
 * while blank text, a failed write or a failed keystroke is an error Result.
 */
#include "desktop/voice/detail/paste.hpp"

#include <vector>

#include "common/text.hpp"
#include "desktop/voice/detail/detail_text.hpp"

namespace tw::voice {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotWrittenNote = "未写入临时剪贴板，避免覆盖用户原剪贴板。";
constexpr std::string_view kSentDelivery = "直接向当前焦点发送，不激活目标 App";
// Upper bound on the wait for the receiver's fetch; when it runs out, the paste goes on to the
// restore all the same.
constexpr std::chrono::milliseconds kReceiverFetchLimit{2000};

// An unreadable name becomes an empty one, so both end in the same refusal.
std::string front_name_or_empty(const PasteEnvironment& env) {
  auto name = env.input.front->name();
  return name ? *name : std::string();
}

}  // namespace

OrderedJson to_json(const PasteResponse& r) {
  OrderedJson j;
  j["commandSent"] = r.command_sent;
  j["insertionVerified"] = r.insertion_verified;
  j["message"] = r.message;
  j["requiresAccessibility"] = r.requires_accessibility;
  j["targetApp"] = r.target_app;
  j["clipboardWritten"] = r.clipboard_written;
  j["clipboardMatchesExpected"] = r.clipboard_matches_expected;
  j["clipboardRestoreAttempted"] = r.clipboard_restore_attempted;
  j["clipboardRestored"] = r.clipboard_restored;
  j["clipboardRestoreMessage"] = r.clipboard_restore_message;
  j["accessibilityTrusted"] = r.accessibility_trusted;
  j["pasteMethod"] = r.paste_method;
  j["frontmostBeforePaste"] = r.frontmost_before_paste;
  j["frontmostAfterActivate"] = r.frontmost_after_activate;
  j["frontmostAfterPaste"] = r.frontmost_after_paste;
  j["verificationStatus"] = r.verification_status;
  j["focusedElementBeforePaste"] = r.focused_element_before_paste;
  j["focusedElementAfterActivate"] = r.focused_element_after_activate;
  j["focusedElementAfterPaste"] = r.focused_element_after_paste;
  return j;
}

// The first flag says a restore was tried, true in both outcomes; the second says whether it
// worked.
ClipboardRestoreStatus build_clipboard_restore_status(const Status& restore) {
  if (restore) return {"已恢复用户原剪贴板。", true, true};
  return {"恢复用户原剪贴板失败：" + cut_detail(restore.error().text), true, false};
}

ClipboardRestoreStatus clipboard_restore_not_attempted(std::string message) { return {std::move(message), false, false}; }

// A miss is read again up to four times, 4 x 75 ms = 300 ms in all. An editable first read comes
// back unchanged and a later one carries the recovery note; after five misses the summaries are
// joined in reading order and the status is not editable.
platform::FocusStatus read_stable_paste_focus_status(const PasteEnvironment& env) {
  auto first = env.input.front->focus();
  if (first.editable) return first;
  std::vector<std::string> summaries{first.summary};
  for (int retry = 0; retry < 4; ++retry) {
    env.clock->sleep_for(75ms);
    auto next = env.input.front->focus();
    if (next.editable) return {next.summary + "；焦点短暂丢失后已恢复，重试窗口约 300ms", true};
    summaries.push_back(next.summary);
  }
  std::string joined;
  for (const auto& s : summaries) joined += (joined.empty() ? "" : " -> ") + s;
  return {joined + "；已重试 4 次", false};
}

// The click lands at screen coordinates, whatever is there now, so the caller must first check
// that the saved application is still in front.
Result<std::string> restore_paste_focus_target(const PasteEnvironment& env, const PasteFocusTarget& target) {
  if (env.normalize_app(target.app_name).empty()) return fail("没有可恢复的外部目标 App。");
  if (auto clicked = env.input.keyboard->click(target.point); !clicked) return fail(clicked.error());
  return "已点击录音开始时的输入区域：" + target.focus_summary + " (" + std::to_string(target.point.x) + ", " +
         std::to_string(target.point.y) + ")";
}

Result<PasteTriggerResult> trigger_system_paste(const PasteEnvironment& env) {
  const bool trusted = env.input.keyboard->trusted();
  auto method = env.input.keyboard->send_shortcut("v");
  if (!method) return fail(method.error());
  return PasteTriggerResult{*method, trusted};
}

Result<PasteResponse> paste_text_core(const PasteEnvironment& env, RuntimePasteFocusTarget& saved_focus,
                                      std::string_view text_in, std::string_view target_app) {
  // An owned copy without outer blanks; this, not text_in, is what reaches the clipboard.
  const std::string text(text::trim(text_in));
  if (text.empty()) return fail("转写结果为空，无法自动粘贴");
  // The program's own windows must be gone before the front is read, or its own name would
  // normalise to empty and the paste would be refused.
  env.hide_voice_windows();
  env.clock->sleep_for(40ms);

  PasteResponse r;
  r.frontmost_before_paste = front_name_or_empty(env);
  const std::string front = env.normalize_app(r.frontmost_before_paste);
  const bool trusted = env.input.keyboard->trusted();

  if (front.empty()) {
    r.message = "当前前台不是可粘贴的外部应用；已保持原剪贴板不变。";
    r.clipboard_restore_message = kNotWrittenNote;
    r.paste_method = "notSent";
    r.verification_status = "没有可恢复的目标输入框";
    r.accessibility_trusted = trusted;
    return r;
  }
  r.target_app = front;
  if (!trusted) {
    r.message = "自动粘贴需要先给 Tidewell 开启辅助功能权限；已保持原剪贴板不变。";
    r.clipboard_restore_message = "辅助功能未授权，未写入临时剪贴板。";
    r.paste_method = "notSent";
    r.verification_status = "辅助功能未授权，无法发送系统粘贴";
    r.requires_accessibility = true;
    return r;
  }
  r.accessibility_trusted = true;

  // front is not empty here, so a target that normalises to empty cannot match.
  const bool target_matches = env.normalize_app(target_app) == front;
  const std::string mode_note =
      target_matches ? "显式目标快速粘贴：录音开始目标 App 与粘贴前前台 App 一致，跳过 App 激活、输入区域恢复和 AX 文本焦点轮询。"
                     : "直接粘贴模式：没有录音开始时的明确外部目标 App，未执行前台恢复。";

  // Focus never blocks the paste: without an editable element only the note changes, and the
  // shortcut is still sent once.
  auto focus = read_stable_paste_focus_status(env);
  if (!focus.editable) {
    if (target_matches) {
      std::optional<PasteFocusTarget> saved;
      // Copied out so that the lock is not held during the click and the 160 ms wait; the saved
      // target stays in place for later pastes.
      if (auto lock = saved_focus.target.lock()) saved = **lock;
      if (saved && env.normalize_app(saved->app_name) == front) {
        // A failed click is ignored because the focus read below decides what is reported.
        [[maybe_unused]] auto clicked = restore_paste_focus_target(env, *saved);
        env.clock->sleep_for(160ms);
      }
    }
    focus = read_stable_paste_focus_status(env);
    if (!focus.editable)
      focus.summary += "；当前前台目标 " + front + " 未变化，AX 未暴露文本输入角色，改为发送一次系统粘贴指令。";
  }
  r.focused_element_before_paste = focus.summary;
  r.focused_element_after_activate = mode_note;

  // The focus steps can take 300 + 160 + 300 ms, time enough for the user to switch applications,
  // so the front is compared again before the clipboard is touched.
  const std::string now_front = env.normalize_app(front_name_or_empty(env));
  if (now_front != front) {
    r.message = "准备粘贴时的目标是 " + front + "，但写入剪贴板前当前前台已变为 " +
                (now_front.empty() ? std::string("未知应用") : now_front) + "；已阻止自动粘贴，避免写入错误应用。";
    r.clipboard_restore_message = kNotWrittenNote;
    r.paste_method = "notSent";
    r.frontmost_after_paste = now_front;
    r.verification_status = "粘贴前目标 App 已变化，未发送 Cmd+V";
    return r;
  }

  // Without a snapshot there would be nothing to put back, so a failed capture stops before the
  // write.
  auto snapshot = env.input.clipboard->capture();
  if (!snapshot) {
    r.message = "无法备份原剪贴板，已停止自动粘贴，避免覆盖你的剪贴板内容。";
    r.clipboard_restore_message = "备份用户原剪贴板失败：" + cut_detail(snapshot.error().text);
    r.paste_method = "notSent";
    r.verification_status = "原剪贴板备份失败，未写入临时剪贴板";
    return r;
  }
  if (auto written = env.input.clipboard->write_text(text); !written) {
    // The write may have cleared the clipboard already: the user's contents go back regardless.
    [[maybe_unused]] auto restored = env.input.clipboard->restore(*snapshot);
    return fail(written.error());
  }

  env.hide_voice_windows();
  // Counted before the keystroke: a quick fetch counted afterwards would already be in the
  // baseline, and the wait would not see it as new.
  const std::uint64_t fetches_before = env.input.clipboard->fetches_answered();
  const auto sent_at = env.clock->now();
  auto sent = trigger_system_paste(env);
  if (!sent) {
    auto s = build_clipboard_restore_status(env.input.clipboard->restore(*snapshot));
    env.show_main_window();
    return fail(sent.error().text + "；" + s.message);
  }
  // The receiver fetches the text only while it handles the keystroke, late under load: the
  // user's clipboard comes back once that fetch was answered, and never before 45 ms, for
  // receivers that fetch more than one type.
  env.input.clipboard->wait_for_fetch(fetches_before, kReceiverFetchLimit);
  // The 45 ms run from just before the keystroke: if sending and waiting took 12 ms, 33 ms are
  // slept; after 60 ms, none.
  if (const auto waited = env.clock->now() - sent_at; waited < 45ms) env.clock->sleep_for(45ms - waited);
  auto s = build_clipboard_restore_status(env.input.clipboard->restore(*snapshot));
  r.frontmost_after_paste = front_name_or_empty(env);

  r.message = s.restored ? "已向当前焦点发送一次粘贴指令，并已恢复原剪贴板。当前前台：" + front + "。"
                         : "已向当前焦点发送一次粘贴指令，但原剪贴板恢复失败，请留意当前剪贴板内容。当前前台：" + front + "。";
  // Taken from the permission read again at the moment of sending, not from the earlier check.
  r.command_sent = sent->trusted;
  r.clipboard_written = true;
  r.clipboard_matches_expected = true;
  r.clipboard_restore_attempted = true;
  r.clipboard_restored = s.restored;
  r.clipboard_restore_message = s.message;
  r.paste_method = sent->method + " -> " + std::string(kSentDelivery);
  r.verification_status = "粘贴前已确认目标 App 未变化，并完成输入焦点门禁判断，已发出一次系统粘贴指令；" + s.message +
                          "；快速模式未回读目标输入框正文。";
  r.focused_element_after_paste = "直接粘贴模式：发送后未读取输入框正文，避免拖慢主链路。";
  return r;
}

}  // namespace tw::voice
