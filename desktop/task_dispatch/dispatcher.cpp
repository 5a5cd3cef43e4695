#include "desktop/task_dispatch/detail/dispatcher.hpp"

#include <array>
#include <filesystem>
#include <system_error>
#include <thread>
#include <variant>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "desktop/codex_cdp/codex_cdp.hpp"
#include "desktop/codex_desktop/codex_desktop.hpp"
#include "desktop/codex_reader/codex_reader.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_dispatch {

namespace {

namespace ts = task_store;

constexpr std::string_view kRunningRecoveryListFailed = "RUNNING_RECOVERY_LIST_FAILED";
constexpr std::string_view kRunningListFailed = "TASK_DISPATCH_RUNNING_LIST_FAILED";
constexpr std::string_view kQueueListFailed = "TASK_DISPATCH_QUEUE_LIST_FAILED";
constexpr std::string_view kRecoveryLoadFailed = "CDP_SUBMISSION_RECOVERY_LOAD_FAILED";
constexpr std::string_view kIdentifiersMissing = "RECONCILE_IDENTIFIERS_MISSING";
constexpr std::string_view kUnrecoverablePersistFailed = "RECONCILE_UNRECOVERABLE_PERSIST_FAILED";
constexpr std::string_view kSendUncertain = "CODEX_SEND_UNCERTAIN";
constexpr std::string_view kFailurePersistFailed = "TASK_FAILURE_PERSIST_FAILED";
constexpr std::string_view kExecutionFailed = "TASK_EXECUTION_FAILED";

// The driver's codes a worker's failure is recorded under, in the order they are looked for.
constexpr std::array<std::string_view, 15> kWorkerFailureCodes = {
    "CODEX_CDP_TARGET_CHECK_FAILED",   "CODEX_NOT_CONNECTED",
    "CODEX_CDP_INPUT_INVALID",         "CODEX_CDP_PROMPT_TOO_LARGE",
    "CODEX_CDP_WORKSPACE_SWITCH_FAILED", "CODEX_CDP_NEW_CHAT_FAILED",
    "CODEX_CDP_COMPOSER_NOT_READY",    "CODEX_CDP_COMPOSER_WRITE_FAILED",
    "CODEX_CDP_ATTACHMENT_INPUT_MISSING", "CODEX_CDP_ATTACHMENT_INVALID",
    "CODEX_CDP_ATTACHMENT_WRITE_FAILED", "CODEX_CDP_SUBMISSION_PERSIST_FAILED",
    "CODEX_CDP_CONNECT_FAILED",        "CODEX_CDP_PROTOCOL_FAILED",
    "CODEX_CDP_TARGET_INVALID",
};

Result<std::string> canonical_workspace_text(std::string_view path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (ec) return fail(std::string(kWorkspaceGoneText) + ec.message());
  if (!std::filesystem::is_directory(canonical, ec)) return fail(kWorkspaceNotFolderText);
  return text::sanitize_utf8(canonical.string());
}

}  // namespace

std::int64_t task_concurrency_limit(const Result<app_core::LocalConfigDocument>& document) {
  if (!document || !document->items.is_object()) return kDefaultConcurrencyLimit;
  auto settings = document->items.find(std::string(app_core::kSettingsKey));
  if (settings == document->items.end() || !settings->is_object()) return kDefaultConcurrencyLimit;
  auto limit = settings->find(std::string(kConcurrencyLimitMember));
  // Only a number written as an integer counts: 2.5, "4" and true fall back like a missing member.
  if (limit == settings->end() || !limit->is_number_integer()) return kDefaultConcurrencyLimit;
  if (limit->is_number_unsigned()) {
    const auto value = limit->get<std::uint64_t>();
    return value >= 1 && value <= kMaxConcurrencyLimit ? static_cast<std::int64_t>(value) : kDefaultConcurrencyLimit;
  }
  const auto value = limit->get<std::int64_t>();
  return value >= 1 && value <= kMaxConcurrencyLimit ? value : kDefaultConcurrencyLimit;
}

std::string worker_failure_code(std::string_view error_text) {
  // The table's order decides, not the order in the text: a relayed text can carry several codes.
  for (std::string_view code : kWorkerFailureCodes) {
    if (error_text.find(with_code("", code)) != std::string_view::npos) return std::string(code);
  }
  return std::string(kExecutionFailed);
}

// ---- execution --------------------------------------------------------------------------------

Status execute_codex_task(const DispatchServices& services, const ts::QueuedTaskRecord& record,
                          std::string_view session_id) {
  const auto& store = services.tasks.store;
  TaskReporter& reporter = *services.tasks.reporter;
  auto workspace = canonical_workspace_text(record.workspace_path);
  if (!workspace) return fail(workspace.error());
  auto known = codex::known_codex_thread_ids(*services.tasks.codex, *workspace);
  if (!known) return fail(known.error());
  const std::string client_message_id = crypto::uuid_v4();

  const codex_cdp::PersistSubmission persist = [&](std::int64_t submitted_at_ms) -> Status {
    return ts::mark_task_submission_started(store, record.task_id, session_id, client_message_id, submitted_at_ms,
                                            *known);
  };
  std::vector<codex_cdp::CdpAttachment> attachments;
  attachments.reserve(record.attachments.size());
  for (const auto& a : record.attachments) attachments.push_back({a.mime_type, a.data_url});

  auto submitted = services.submitter->submit_new_chat(*workspace, record.prompt, attachments, persist);
  if (!submitted) {
    const auto& failure = submitted.error();
    if (!failure.uncertain) return fail_coded(failure.code, failure.message);
    const std::string message = reporter.record_task_error(record.task_id, failure.code, failure.message);
    auto stored = ts::mark_task_send_uncertain(store, record.task_id, session_id, message);
    if (stored) {
      reporter.task_updated(record.task_id, record.project_id);
    } else {
      reporter.record_task_error(record.task_id, kFailurePersistFailed, stored.error().text);
    }
    return {};
  }

  // The thread id the page showed after Enter is not trusted: only Codex's own files name it.
  auto thread = recover_cdp_thread_from_jsonl(*services.tasks.codex, *services.tasks.clock, *workspace,
                                              record.prompt, submitted->submitted_at_ms, *known);
  // A search cut short by the application's stop decides nothing: the task stays running, and the
  // next start's recovery pass looks for its thread again.
  if (!thread && services.tasks.clock->stop_requested()) return {};
  if (!thread) {
    const std::string message = reporter.record_task_error(record.task_id, kSendUncertain, thread.error().text);
    auto stored = ts::mark_task_send_uncertain(store, record.task_id, session_id, message);
    if (!stored) return fail(stored.error());
    reporter.task_updated(record.task_id, record.project_id);
    return {};
  }
  auto bound = ts::bind_task_thread(store, record.task_id, session_id, *thread, client_message_id);
  if (!bound) return fail(bound.error());
  ts::RunningTaskRecord running{record.task_id, record.project_id, std::string(session_id), *thread, ""};
  services.start_thread({BackgroundThread::Kind::monitor, record.task_id,
                         [tasks = services.tasks, running]() mutable { monitor_reconciled_task(tasks, running); }});
  return {};
}

void execute_dispatched_codex_task(const DispatchServices& services, ts::QueuedTaskRecord record) {
  const auto& store = services.tasks.store;
  TaskReporter& reporter = *services.tasks.reporter;
  std::string session_id;
  auto outcome = services.submitter->with_execution_gate([&]() -> Status {
    auto started = ts::mark_task_running(store, record);
    if (!started) return fail(started.error());
    session_id = started->session_id;
    reporter.task_updated(record.task_id, record.project_id);
    // What gets submitted is the context read when the task was taken, edits while waiting included.
    return execute_codex_task(services, started->record, session_id);
  });
  if (outcome) return;
  const std::string message =
      reporter.record_task_error(record.task_id, worker_failure_code(outcome.error().text), outcome.error().text);
  if (session_id.empty()) return;  // refused before the task was taken: it stays queued
  auto stored = ts::mark_task_failed(store, record.task_id, session_id, message);
  if (stored) {
    reporter.task_updated(record.task_id, record.project_id);
  } else {
    reporter.record_task_error(record.task_id, kFailurePersistFailed, stored.error().text);
  }
}

// ---- dispatcher -------------------------------------------------------------------------------

CodexTaskDispatcher::CodexTaskDispatcher(DispatchServices services) : services_(std::move(services)) {}

void CodexTaskDispatcher::start_monitor(ts::RunningTaskRecord record) {
  std::string task_id = record.task_id;
  services_.start_thread({BackgroundThread::Kind::monitor, std::move(task_id),
                          [tasks = services_.tasks, record = std::move(record)]() mutable {
                            monitor_reconciled_task(std::move(tasks), std::move(record));
                          }});
}

void CodexTaskDispatcher::mark_send_uncertain(std::string_view task_id, std::string_view project_id,
                                              std::string_view session_id, std::string_view failure_text) {
  TaskReporter& reporter = *services_.tasks.reporter;
  const std::string message = reporter.record_task_error(task_id, kSendUncertain, failure_text);
  // A failed write leaves the task running; the next start's pass tries again.
  if (ts::mark_task_send_uncertain(services_.tasks.store, task_id, session_id, message)) {
    reporter.task_updated(task_id, project_id);
  }
}

void CodexTaskDispatcher::reconcile_codex_tasks() {
  const auto& store = services_.tasks.store;
  TaskReporter& reporter = *services_.tasks.reporter;
  auto running = ts::list_running_tasks(store);
  if (!running) {
    reporter.record_task_error("", kRunningRecoveryListFailed, running.error().text);
    return;
  }
  for (auto& task : *running) {
    if (!task.external_thread_id.empty()) {
      start_monitor(task);
      continue;
    }
    auto pending = ts::load_pending_submission(store, task.task_id, task.session_id);
    if (!pending) {
      // The watermark may be what could not be read, and then the prompt may have reached Codex.
      reporter.record_task_error(task.task_id, kRecoveryLoadFailed, pending.error().text);
      mark_send_uncertain(task.task_id, task.project_id, task.session_id, pending.error().text);
      continue;
    }
    if (!*pending) {
      // No watermark: Enter was never pressed, so failing the task loses nothing.
      const std::string message = reporter.record_task_error(task.task_id, kIdentifiersMissing, "");
      auto stored = ts::mark_task_failed(store, task.task_id, task.session_id, message);
      if (stored) {
        reporter.task_updated(task.task_id, task.project_id);
      } else {
        reporter.record_task_error(task.task_id, kUnrecoverablePersistFailed, stored.error().text);
      }
      continue;
    }
    const ts::PendingSubmissionRecord& submission = **pending;
    auto thread = recover_cdp_thread_from_jsonl(*services_.tasks.codex, *services_.tasks.clock,
                                                submission.workspace_path, submission.prompt,
                                                submission.submitted_at_ms, submission.known_thread_ids);
    if (!thread && services_.tasks.clock->stop_requested()) return;  // as in a worker: decided next time
    Status bound = thread ? ts::bind_task_thread(store, task.task_id, task.session_id, *thread,
                                                 submission.client_message_id)
                          : Status(fail(thread.error()));
    if (!bound) {
      mark_send_uncertain(task.task_id, task.project_id, task.session_id, bound.error().text);
      continue;
    }
    start_monitor({task.task_id, task.project_id, task.session_id, *thread, ""});
  }
}

void CodexTaskDispatcher::tick() {
  const auto& store = services_.tasks.store;
  TaskReporter& reporter = *services_.tasks.reporter;
  auto running = ts::list_running_tasks(store);
  if (!running) {
    reporter.record_task_error("", kRunningListFailed, running.error().text);
    return;
  }
  const auto limit = task_concurrency_limit(services_.read_config());
  const auto running_count = static_cast<std::int64_t>(running->size());
  if (running_count >= limit) return;
  auto queued = ts::list_queued_tasks(store);
  if (!queued) {
    reporter.record_task_error("", kQueueListFailed, queued.error().text);
    return;
  }
  std::int64_t free_slots = limit - running_count;
  for (auto& record : *queued) {
    if (free_slots == 0) break;
    // The slot goes to the oldest queued tasks whether or not their worker has started: a worker
    // still waiting for the gate holds its slot, or the tasks behind it would exceed the limit once
    // they are all marked running.
    --free_slots;
    {
      std::lock_guard guard(workers_->lock);
      // A worker still waiting for the gate keeps its task; a second one would only be refused.
      if (!workers_->task_ids.insert(record.task_id).second) continue;
    }
    std::string task_id = record.task_id;
    auto body = [services = services_, workers = workers_, record]() mutable {
      const std::string id = record.task_id;
      execute_dispatched_codex_task(services, std::move(record));
      std::lock_guard guard(workers->lock);
      workers->task_ids.erase(id);
    };
    if (!services_.start_thread({BackgroundThread::Kind::worker, task_id, std::move(body)})) {
      std::lock_guard guard(workers_->lock);
      workers_->task_ids.erase(task_id);
    }
  }
}

void CodexTaskDispatcher::run() {
  // Once the application has ended no tick starts: the end of the run joins this thread.
  const auto ended = [this] { return services_.ended && services_.ended(); };
  if (ended()) return;
  reconcile_codex_tasks();
  while (!ended()) {
    tick();
    services_.tasks.clock->sleep_for(kTickPause);
  }
}

// ---- the running application ------------------------------------------------------------------

namespace {

class AppTaskReporter final : public TaskReporter {
 public:
  explicit AppTaskReporter(framework::AppHandle app) : app_(std::move(app)) {}
  std::string record_task_error(std::string_view task_id, std::string_view code,
                                std::string_view failure_text) override {
    return ts::record_desktop_task_error(app_, task_id, code, failure_text);
  }
  void task_updated(std::string_view task_id, std::string_view project_id) override {
    ts::emit_session_task_updated(app_, task_id, project_id);
  }

 private:
  framework::AppHandle app_;
};

class AppCodexSubmitter final : public CodexSubmitter {
 public:
  AppCodexSubmitter(framework::AppHandle app, codex_desktop::RuntimeCodexDesktop& desktop,
                    std::shared_ptr<const codex::CodexEnvironment> environment, const Clock& clock)
      : app_(std::move(app)), desktop_(&desktop), environment_(std::move(environment)), home_(*environment_),
        clock_(&clock) {}

  Status with_execution_gate(const std::function<Status()>& step) override {
    auto held = codex_desktop::with_execution_start_gate<std::monostate>(
        *desktop_, codex_desktop::app_error_sink(app_), [&]() -> Result<std::monostate> {
          auto done = step();
          if (!done) return fail(done.error());
          return std::monostate{};
        });
    if (!held) return fail(held.error());
    return {};
  }

  codex_cdp::CdpResult<codex_cdp::NewChatSubmission> submit_new_chat(
      std::string_view workspace, std::string_view prompt, const std::vector<codex_cdp::CdpAttachment>& attachments,
      const codex_cdp::PersistSubmission& persist) override {
    codex_cdp::SubmissionContext context;
    context.page = desktop_->driver.get();
    context.home = &home_;
    context.clock = clock_;
    return codex_cdp::submit_new_chat(context, workspace, prompt, attachments, persist);
  }

 private:
  framework::AppHandle app_;
  codex_desktop::RuntimeCodexDesktop* desktop_;
  std::shared_ptr<const codex::CodexEnvironment> environment_;
  codex_cdp::EnvironmentCodexHome home_;
  const Clock* clock_;
};

// Workers and monitors are service threads of the application: they end at its stop signal
// through the clock they wait on, and the end of the run joins them. Their names fit Linux's
// 15-byte thread names, so that a debugger shows them whole.
auto start_service_thread(framework::AppHandle app) {
  return [app = std::move(app)](BackgroundThread thread) {
    const char* name = thread.kind == BackgroundThread::Kind::monitor ? "task-monitor" : "task-worker";
    return app.start_service_thread(name, [body = std::move(thread.body)](std::stop_token) { body(); }).has_value();
  };
}

}  // namespace

DispatchServices application_dispatch_services(const framework::AppHandle& app,
                                               codex_desktop::RuntimeCodexDesktop& desktop,
                                               std::shared_ptr<const codex::CodexEnvironment> environment,
                                               const Clock& clock) {
  DispatchServices services{
      MonitorServices{ts::StoreLocation(app), environment, std::make_shared<AppServerThreadReader>(environment, clock),
                      std::make_shared<AppTaskReporter>(app), &clock},
      // A prompt being typed at the stop is finished on the machine's clock rather than cut short
      // into an uncertain send: its own limits bound it, and the end of the run waits for it.
      std::make_shared<AppCodexSubmitter>(app, desktop, environment, system_clock()),
      [app] { return app_core::read_local_config_document(app); },
      start_service_thread(app),
      [app] { return app.run_ended(); },
  };
  return services;
}

void run_codex_task_dispatcher(const framework::AppHandle& app, codex_desktop::RuntimeCodexDesktop& desktop,
                               std::shared_ptr<const codex::CodexEnvironment> environment, const Clock& clock) {
  if (environment == nullptr) return;
  CodexTaskDispatcher dispatcher(application_dispatch_services(app, desktop, std::move(environment), clock));
  dispatcher.run();
}

}  // namespace tw::task_dispatch
