/*
 * Finds the Codex thread a prompt went to by polling the session files under the Codex home. Each
 * pass lists the files, keeps the ids of threads whose first user message since the submission
 * equals the prompt in the same workspace, and then needs exactly one id. An empty set leads to a
 * sleep and a fresh pass; several ids, or a failed listing, read or query, end the search at once.
 * Passes share no state, so a file still being written is judged anew next time.
 */
#include "desktop/task_dispatch/detail/thread_recovery.hpp"

#include <limits>

#include "common/text.hpp"
#include "desktop/codex_reader/codex_reader.hpp"

namespace tw::task_dispatch {

namespace {

// The trailing space is part of the match: an opening tag without attributes is not taken as a
// wrapper.
constexpr std::string_view kBrowserContextOpen = "<in-app-browser-context ";
constexpr std::string_view kBrowserContextClose = "</in-app-browser-context>";
constexpr std::string_view kFilesMentioned = "# Files mentioned by the user:";
constexpr std::string_view kMyRequest = "## My request:";
constexpr std::string_view kSessionLabel = "提交恢复";

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

std::string_view strip_leading_breaks(std::string_view s) {
  while (!s.empty() && is_line_break(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view strip_trailing_breaks(std::string_view s) {
  while (!s.empty() && is_line_break(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Trailing line breaks are ignored on both sides, while spaces always count. A leading break is
// forgiven only in front of a wrapper, so "\nabc" does not match "abc" but "\n\n## My request:abc"
// does.
bool codex_user_message_matches_prompt(std::string_view message, std::string_view expected_prompt) {
  const std::string_view expected = strip_trailing_breaks(expected_prompt);
  if (strip_trailing_breaks(message) == expected) return true;
  std::string_view rest = strip_leading_breaks(message);
  if (rest.starts_with(kBrowserContextOpen)) {
    const auto close = rest.find(kBrowserContextClose);
    if (close == std::string_view::npos) return false;
    rest = strip_leading_breaks(rest.substr(close + kBrowserContextClose.size()));
  }
  if (rest.starts_with(kFilesMentioned)) {
    const auto request = rest.find(kMyRequest);
    if (request == std::string_view::npos) return false;
    // The heading stays in the remainder, so the check below serves messages with and without a
    // file list.
    rest = rest.substr(request);
  }
  if (!rest.starts_with(kMyRequest)) return false;
  return strip_trailing_breaks(strip_leading_breaks(rest.substr(kMyRequest.size()))) == expected;
}

Result<std::string> select_unique_recovered_thread(const std::set<std::string>& candidates) {
  if (candidates.empty()) return fail(kNoMatchingThreadText);
  if (candidates.size() > 1) return fail(kAmbiguousThreadsText);
  return *candidates.begin();
}

Result<std::set<std::string>> matching_submission_threads(const codex::CodexEnvironment& environment,
                                                          const std::vector<codex::CodexSessionFileEntry>& files,
                                                          std::string_view workspace, std::string_view expected_prompt,
                                                          std::int64_t submitted_at_ms) {
  // The cast needs a non-negative watermark; a negative one would wrap to a huge value and reject
  // practically every file.
  const auto watermark_ms = static_cast<std::uint64_t>(submitted_at_ms);
  std::set<std::string> candidates;
  for (const auto& file : files) {
    auto read = codex::read_session_submission_identity(file.path, submitted_at_ms, kSessionLabel);
    if (!read) return fail(read.error());
    if (!*read) continue;
    const auto& identity = *read;
    // The completeness test must come first, since the optional message is dereferenced at the end
    // of this condition. Times equal to the watermark are accepted.
    if (!identity->complete() || file.modified_ms < watermark_ms ||
        identity->first_user_message_ms < submitted_at_ms || identity->cwd != workspace ||
        !codex_user_message_matches_prompt(*identity->first_user_message, expected_prompt)) {
      continue;
    }
    // Called for its error alone: a failed query ends the search, while an answer of false still
    // lets the thread in.
    auto created = codex::codex_thread_created_after(environment, identity->thread_id, workspace, submitted_at_ms);
    if (!created) return fail(created.error());
    candidates.insert(identity->thread_id);
  }
  return candidates;
}

Result<std::string> recover_cdp_thread_from_jsonl(const codex::CodexEnvironment& environment, const Clock& clock,
                                                  std::string_view workspace, std::string_view expected_prompt,
                                                  std::int64_t submitted_at_ms,
                                                  const std::vector<std::string>& known_thread_ids) {
  // Neither the known ids nor the state database's answer removes a candidate: Codex may list the
  // new thread late, and a thread it reused is still the one the prompt went to.
  (void)known_thread_ids;
  if (submitted_at_ms < 1) return fail(kWatermarkInvalidText);
  const auto deadline = clock.now() + kRecoveryTimeLimit;
  auto home = codex::codex_home_dir(environment);
  if (!home) return fail(home.error());
  const auto sessions = *home / "sessions";
  for (;;) {
    // Checked before each pass and only strictly past the deadline, so a pass at exactly the limit
    // still runs.
    if (clock.now() > deadline) return fail(kRecoveryTimedOutText);
    auto files = codex::collect_codex_session_files(sessions);
    if (!files) return fail(files.error());
    auto candidates = matching_submission_threads(environment, *files, workspace, expected_prompt, submitted_at_ms);
    if (!candidates) return fail(candidates.error());
    if (!candidates->empty()) {
      auto unique = select_unique_recovered_thread(*candidates);
      if (!unique) return fail(unique.error());
      // The id comes from file content, so it is validated before it is handed out.
      auto valid = codex::validate_codex_thread_id(*unique);
      if (!valid) return fail(valid.error());
      return unique;
    }
    clock.sleep_for(kRecoveryPollInterval);
  }
}

}  // namespace tw::task_dispatch
