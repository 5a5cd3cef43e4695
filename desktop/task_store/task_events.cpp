/*
 * Sends task changes to the application as JSON events and turns failures into recorded errors. An
 * update first loads a snapshot of the task; if that fails, the failure goes through the error
 * path and the update still goes out with a null snapshot. A caller's failure text is never passed
 * on whole: at most a checked stage name cut from it reaches the message.
 */
#include "desktop/task_store/detail/task_events.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "desktop/app_core/app_core.hpp"
#include "common/text_helpers.hpp"
#include "desktop/task_store/task_store.hpp"
#include "desktop/task_store/detail/task_texts.hpp"

namespace tw::task_store {

namespace {

constexpr std::size_t kTaskIdCleanChars = 100;
constexpr std::size_t kCodeCleanChars = 80;
constexpr std::size_t kStageMaxBytes = 80;

bool is_stage_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
}

}  // namespace

std::string clean_event_text(std::string_view text, std::size_t limit) {
  // Limiting comes first; the replacement then swaps byte for byte, so it cannot change the
  // length.
  std::string out = text::limit_chars(text, limit);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return out;
}

std::string protocol_failure_stage(std::string_view failure_text) {
  auto at = failure_text.find(texts::kStageMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = failure_text.substr(at + texts::kStageMarker.size());
  std::size_t end = rest.size();
  for (std::string_view stop : {std::string_view(")"), std::string_view("）"), std::string_view("。")}) {
    // find returns npos, the largest size_t, for an absent stop, so min keeps the earliest stop
    // present, or the end of the text if there is none.
    end = std::min(end, rest.find(stop));
  }
  std::string_view stage = text::trim(rest.substr(0, end));
  if (stage.empty() || stage.size() > kStageMaxBytes) return {};
  // One other character drops the whole stage: "Runtime evaluate" passes, while the hyphen in
  // "run-time" gives an empty result.
  if (!std::all_of(stage.begin(), stage.end(), is_stage_char)) return {};
  return std::string(stage);
}

Json session_task_reconcile_error_payload(std::string_view code, std::string_view message, std::string_view task_id) {
  return Json{{"code", std::string(code)}, {"message", std::string(message)}, {"taskId", std::string(task_id)}};
}

std::string record_desktop_task_error(const framework::AppHandle& app, std::string_view task_id,
                                      std::string_view code, std::string_view failure_text) {
  std::string clean_task = clean_event_text(task_id, kTaskIdCleanChars);
  std::string clean_code = clean_event_text(code, kCodeCleanChars);
  // The sink receives only a code, not failure_text. It may fall back to another code, but the
  // event below still carries clean_code.
  std::string message = app_core::record_desktop_error(app, app_core::desktop_error_code_or_fallback(clean_code),
                                                       app_core::DesktopOperation::codex_task)
                            .text;
  if (clean_code == texts::kProtocolFailedCode) {
    std::string stage = protocol_failure_stage(failure_text);
    if (!stage.empty()) {
      message += texts::kStageOpen;
      message += stage;
      message += texts::kStageClose;
    }
  }
  (void)app.emit(std::string(texts::kReconcileErrorEvent),
                 session_task_reconcile_error_payload(clean_code, message, clean_task));
  return message;
}

void emit_session_task_updated(const framework::AppHandle& app, std::string_view task_id,
                               std::string_view project_id) {
  Json snapshot = nullptr;
  auto loaded = load_task_update_snapshot(app, task_id, project_id);
  if (loaded) {
    snapshot = to_json(*loaded);
  } else {
    // Emits its own event before the update below, so listeners get the reason ahead of the null
    // snapshot.
    record_desktop_task_error(app, task_id, texts::kIncrementalReadFailed, loaded.error().text);
  }
  Json payload{{"projectId", std::string(project_id)},
               {"snapshot", std::move(snapshot)},
               {"taskId", std::string(task_id)}};
  (void)app.emit(std::string(texts::kTaskUpdatedEvent), payload);
}

}  // namespace tw::task_store
