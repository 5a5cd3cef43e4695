/*
 * Follows one running Codex task until its turn ends, by looking at its thread again and again.
 * Each TaskMonitor::step makes one look: look_at_thread reads the thread, binds its turn if the
 * record has none, and sorts what it saw into one of four outcomes. step then sleeps and asks for
 * another look, or writes the end to the task store, and only after a successful write tells the
 * reporter that the task changed. The delay and the count of empty looks live in the monitor
 * between steps, so steps must run one after another on the same monitor.
 */
#include "desktop/task_dispatch/detail/monitor.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <variant>

#include "common/text.hpp"
#include "common/text_helpers.hpp"
#include "desktop/codex_reader/codex_reader.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_dispatch {

namespace {

constexpr std::string_view kEmptyThreadConfirmed = "RECONCILE_EMPTY_THREAD_CONFIRMED";
constexpr std::string_view kEmptyThreadPersistFailed = "RECONCILE_EMPTY_THREAD_PERSIST_FAILED";
constexpr std::string_view kTerminalPersistFailed = "RECONCILE_TERMINAL_PERSIST_FAILED";
constexpr std::string_view kAmbiguousTurns = "RECONCILE_AMBIGUOUS_TURNS";
constexpr std::string_view kRetry = "RECONCILE_RETRY";
// Caps the delay before it is doubled, so the longest backoff sleep is 30 seconds, not 15.
constexpr long kDelayCapSeconds = 15;

// Nothing about the task may be decided from this outcome; several_turns only picks the code under
// which it is recorded.
struct LookFailed {
  std::string text;
  bool several_turns = false;
};
struct TurnRunning {};
struct ThreadEmpty {};
struct TurnTerminal {
  std::string status;
  std::string result_json;
  std::string error;
};
using Look = std::variant<LookFailed, TurnRunning, ThreadEmpty, TurnTerminal>;

LookFailed failed(const Error& e) { return LookFailed{e.text}; }

// The pointer leads into the given object, so it is good only while that object lives. A value
// that is not an object gives null, which lets lookups be chained.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string final_text_of(const Json& turn) {
  const Json* items = member(turn, "items");
  if (items == nullptr || !items->is_array()) return {};
  // Searched from the end, so the agent's last message wins; an agentMessage whose text is not a
  // string is passed over for an earlier one.
  for (auto it = items->rbegin(); it != items->rend(); ++it) {
    const Json* type = member(*it, "type");
    const Json* text = member(*it, "text");
    if (type != nullptr && *type == "agentMessage" && text != nullptr && text->is_string()) {
      return text::limit_chars(text->get<std::string>(), kFinalTextMaxChars);
    }
  }
  return {};
}

std::string turn_error_text(const Json& turn) {
  const Json* error = member(turn, "error");
  const Json* message = error != nullptr ? member(*error, "message") : nullptr;
  if (message == nullptr || !message->is_string()) return {};
  return text::limit_chars(message->get<std::string>(), kTurnErrorMaxChars);
}

// Codex's app-server can call a turn "interrupted" that in fact completed; its session file knows.
Look judge_interrupted(const MonitorServices& services, std::string_view thread_id, const std::string& turn_id,
                       const Json& turn) {
  auto path = codex::find_codex_session_file(*services.codex, thread_id);
  if (!path) return TurnRunning{};
  auto marker = codex::read_session_turn_marker(*path, turn_id, kTaskCompleteLabel);
  if (!marker) return failed(marker.error());
  // No session file, or no end of this turn in it, proves nothing yet, so the turn counts as
  // running and is looked at again.
  if (!*marker) return TurnRunning{};
  std::string result = codex_terminal_result_json(turn);
  if ((*marker)->completed) {
    const std::string final_text = text::limit_chars((*marker)->last_agent_message, kFinalTextMaxChars);
    // A completion without a usable message is not stored as an empty result; the turn is looked
    // at again instead.
    if (text::is_blank(final_text)) return TurnRunning{};
    auto replaced = with_codex_terminal_result_final_text(result, final_text);
    if (!replaced) return failed(replaced.error());
    result = std::move(*replaced);
  }
  // The status stays interrupted even when the marker says completed; only finalText and
  // finalTextSource differ.
  return TurnTerminal{"interrupted", std::move(result), turn_error_text(turn)};
}

Look look_at_thread(const MonitorServices& services, task_store::RunningTaskRecord& record) {
  if (record.external_thread_id.empty()) return LookFailed{std::string(kMissingThreadIdText)};
  auto response = services.threads->read_thread(record.external_thread_id);
  if (!response) return failed(response.error());
  const Json* result = member(*response, "result");
  const Json* thread = result != nullptr ? member(*result, "thread") : nullptr;
  const Json* turns = thread != nullptr ? member(*thread, "turns") : nullptr;
  if (turns == nullptr || !turns->is_array()) return LookFailed{std::string(kMissingTurnsText)};

  const Json* turn = nullptr;
  // A bound turn is found by its id alone, so other turns in the thread don't matter. Once a turn
  // is bound, an empty list is a failed look and not an empty thread.
  if (!record.external_turn_id.empty()) {
    for (const Json& candidate : *turns) {
      const Json* id = member(candidate, "id");
      if (id != nullptr && id->is_string() && id->get<std::string>() == record.external_turn_id) {
        turn = &candidate;
        break;
      }
    }
    if (turn == nullptr) return LookFailed{std::string(kBoundTurnMissingText)};
  } else {
    if (turns->empty()) return ThreadEmpty{};
    if (turns->size() > 1) return LookFailed{std::string(kSeveralTurnsText), true};
    turn = &turns->front();
    const Json* id = member(*turn, "id");
    if (id == nullptr || !id->is_string() || text::is_blank(id->get<std::string>())) {
      return LookFailed{std::string(kTurnWithoutIdText)};
    }
    const std::string turn_id = id->get<std::string>();
    // The store is written first and the record after it: if the write fails, the record stays
    // unbound and the next look tries to bind again. This comes before the status is read, so a
    // turn that has already completed is bound too.
    auto bound = task_store::bind_task_execution(services.store, record.task_id, record.session_id,
                                                 record.external_thread_id, turn_id);
    if (!bound) return failed(bound.error());
    record.external_turn_id = turn_id;
  }

  const Json* status = member(*turn, "status");
  if (status == nullptr || !status->is_string()) return LookFailed{std::string(kTurnWithoutStatusText)};
  const std::string status_text = status->get<std::string>();
  if (status_text == "inProgress") return TurnRunning{};
  if (status_text == "completed" || status_text == "failed") {
    return TurnTerminal{status_text, codex_terminal_result_json(*turn), turn_error_text(*turn)};
  }
  if (status_text == "interrupted") {
    return judge_interrupted(services, record.external_thread_id, record.external_turn_id, *turn);
  }
  // An unknown status is a failed look and not an end, so the task keeps running.
  return LookFailed{std::string(kTurnNotTerminalText) + status_text};
}

}  // namespace

Result<Json> AppServerThreadReader::read_thread(std::string_view thread_id) {
  auto session = codex::CodexAppServerSession::start(environment_->app_server, *clock_);
  if (!session) return fail(session.error());
  auto initialized = (*session)->initialize();
  if (!initialized) return fail(initialized.error());
  const Json params{{"includeTurns", true}, {"threadId", std::string(thread_id)}};
  return (*session)->request("thread/read", params);
}

// completedAt is copied whatever its type and is null when absent, while a status or id that isn't
// text becomes an empty string; the four keys are always there.
std::string codex_terminal_result_json(const Json& turn) {
  const Json* completed_at = member(turn, "completedAt");
  const Json* id = member(turn, "id");
  const Json* status = member(turn, "status");
  Json result{{"completedAt", completed_at != nullptr ? *completed_at : Json(nullptr)},
              {"finalText", final_text_of(turn)},
              {"status", status != nullptr && status->is_string() ? *status : Json("")},
              {"turnId", id != nullptr && id->is_string() ? *id : Json("")}};
  return dump_json(result);
}

Result<std::string> with_codex_terminal_result_final_text(std::string_view result_json, std::string_view final_text) {
  auto parsed = parse_json(result_json);
  if (!parsed) return fail(kResultNotJsonText);
  if (!parsed->is_object()) return fail(kResultNotObjectText);
  (*parsed)["finalText"] = text::limit_chars(final_text, kFinalTextMaxChars);
  (*parsed)["finalTextSource"] = std::string(kSessionTaskCompleteSource);
  return dump_json(*parsed);
}

bool TaskMonitor::step() {
  const Clock& clock = *services_.clock;
  TaskReporter& reporter = *services_.reporter;
  // From a delay of 2, repeated calls give 4, 8, 16, then 2 * min(16, 15) = 30, where it stays.
  const auto backoff = [this] { delay_seconds_ = 2 * std::min(delay_seconds_, kDelayCapSeconds); };
  Look look = look_at_thread(services_, record_);
  // A look cut short by the application's stop decides nothing: the task stays as it is for the
  // next start.
  if (clock.stop_requested()) return true;

  if (auto* failure = std::get_if<LookFailed>(&look)) {
    reporter.record_task_error(record_.task_id, failure->several_turns ? kAmbiguousTurns : kRetry, failure->text);
    backoff();
    clock.sleep_for(std::chrono::seconds(delay_seconds_));
    // Only empty looks in a row count towards failing the task.
    empty_looks_ = 0;
    return false;
  }
  if (std::holds_alternative<TurnRunning>(look)) {
    clock.sleep_for(kRunningLookDelay);
    empty_looks_ = 0;
    delay_seconds_ = 1;
    return false;
  }
  if (std::holds_alternative<ThreadEmpty>(look)) {
    // The count stops at the largest int, because it goes on growing while the failure can't be
    // stored and must not overflow.
    empty_looks_ = empty_looks_ == std::numeric_limits<int>::max() ? empty_looks_ : empty_looks_ + 1;
    if (empty_looks_ < kEmptyLooksBeforeFailing) {
      if (empty_looks_ == 1) {
        // Set outright, since earlier failures may have left a long delay behind.
        delay_seconds_ = 2;
      } else {
        backoff();
      }
      clock.sleep_for(std::chrono::seconds(delay_seconds_));
      return false;
    }
    // A thread that never got a turn: the prompt did not become a turn, and it is never sent again.
    const std::string message = reporter.record_task_error(record_.task_id, kEmptyThreadConfirmed, "");
    auto stored = task_store::mark_task_failed(services_.store, record_.task_id, record_.session_id, message);
    if (stored) {
      reporter.task_updated(record_.task_id, record_.project_id);
      return true;
    }
    // empty_looks_ is kept, so the next empty look goes straight to the write again.
    reporter.record_task_error(record_.task_id, kEmptyThreadPersistFailed, stored.error().text);
    clock.sleep_for(kEmptyPersistRetryDelay);
    return false;
  }
  auto& terminal = std::get<TurnTerminal>(look);
  auto stored = task_store::finish_task_execution(services_.store, record_, terminal.status, terminal.result_json,
                                                  terminal.error);
  if (stored) {
    reporter.task_updated(record_.task_id, record_.project_id);
    return true;
  }
  reporter.record_task_error(record_.task_id, kTerminalPersistFailed, stored.error().text);
  backoff();
  clock.sleep_for(std::chrono::seconds(delay_seconds_));
  return false;
}

void monitor_reconciled_task(MonitorServices services, task_store::RunningTaskRecord record) {
  const Clock& clock = *services.clock;
  TaskMonitor monitor(std::move(services), std::move(record));
  // A monitor ends with the application; the task stays running in the store, and the next start
  // takes it up again.
  while (!monitor.step()) {
    // step checks for a stop only straight after its look, so one that comes during its sleep is
    // caught here, before another look.
    if (clock.stop_requested()) return;
  }
}

}  // namespace tw::task_dispatch
