#pragma once
// Template bodies of the execution-and-restart gate (included by codex_desktop.hpp).

namespace tw::codex_desktop {

RuntimeCodexDesktop& runtime_of(const framework::AppHandle& app);

template <class T>
Result<T> with_execution_start_gate(RuntimeCodexDesktop& runtime, const ErrorSink& sink,
                                    const std::function<Result<T>()>& step) {
  auto gate = runtime.execution_gate.lock();
  if (!gate) return fail(kGatePoisonedText);
  if (auto refusal = execution_gate_refusal(runtime, sink)) return fail(std::move(*refusal));
  // A step that unwinds leaves the gate poisoned (the guard sees the exception).
  return step();
}

template <class T>
Result<T> with_execution_start_gate(const framework::AppHandle& app, const std::function<Result<T>()>& step) {
  return with_execution_start_gate<T>(runtime_of(app), app_error_sink(app), step);
}

}  // namespace tw::codex_desktop
