#include "desktop/task_dispatch/thread_recovery.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <limits>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "desktop/codex_reader/codex_home.hpp"
#include "desktop/codex_reader/session_files.hpp"
#include "desktop/codex_reader/session_messages.hpp"

namespace tw::task_dispatch {

namespace {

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

std::string member_text(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Applies one record to the identity; the caller stops once the identity is complete.
void apply_identity_record(const Json& record, std::int64_t watermark, CodexSubmissionIdentity& identity) {
  if (!record.is_object()) return;
  const std::string type = member_text(record, "type");
  auto payload_it = record.find("payload");
  const Json empty = Json::object();
  const Json& payload = payload_it != record.end() && payload_it->is_object() ? *payload_it : empty;
  if (type == "session_meta") {
    identity.thread_id = payload.contains("id") ? member_text(payload, "id") : member_text(payload, "session_id");
    identity.cwd = member_text(payload, "cwd");
    return;
  }
  if (identity.first_user_message || type != "event_msg" || member_text(payload, "type") != "user_message") return;
  auto stamp = record.find("timestamp");
  if (stamp == record.end() || !stamp->is_string()) return;
  const std::int64_t at = parse_codex_jsonl_timestamp_ms(stamp->get<std::string>()).value_or(0);
  auto message = payload.find("message");
  if (at >= watermark && message != payload.end() && message->is_string()) {
    identity.first_user_message = message->get<std::string>();
    identity.first_user_message_ms = at;
  }
}

// Nothing when the file cannot be opened or read: Codex may have removed or rotated it since the
// listing, and a file that cannot be read is passed over. Only one that grew past the read limit
// while read ends the search.
Result<std::optional<CodexSubmissionIdentity>> read_codex_submission_identity(const codex::fs::path& path,
                                                                              std::int64_t watermark) {
  auto fd = codex::open_bounded_codex_session_file(path, kSessionLabel);
  if (!fd) return std::optional<CodexSubmissionIdentity>{};
  codex::BoundedReader reader(fd->get(), codex::kSessionReadLimit, codex::kReadBufferSize);
  CodexSubmissionIdentity identity;
  std::string scratch;
  while (!identity.complete()) {
    auto frame = codex::read_bounded_codex_session_frame_view(reader, scratch);
    if (!frame) return std::optional<CodexSubmissionIdentity>{};
    if (!*frame) break;
    // A line Codex is still writing does not parse; the next poll reads it whole.
    auto record = parse_json(**frame);
    if (!record) continue;
    apply_identity_record(*record, watermark, identity);
  }
  if (reader.limit_used_up()) return fail(kRecoveryFileTooLargeText);
  return std::optional<CodexSubmissionIdentity>{std::move(identity)};
}

}  // namespace

std::optional<std::int64_t> parse_codex_jsonl_timestamp_ms(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s.back() != 'Z') {
    return std::nullopt;
  }
  auto year = time::parse_fixed_digits(s, 0, 4);
  auto month = time::parse_fixed_digits(s, 5, 2);
  auto day = time::parse_fixed_digits(s, 8, 2);
  auto hour = time::parse_fixed_digits(s, 11, 2);
  auto minute = time::parse_fixed_digits(s, 14, 2);
  auto second = time::parse_fixed_digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::int64_t millis = 0;
  if (s[19] == '.') {
    if (s.size() < 22 || s.size() > 30) return std::nullopt;
    const std::string_view fraction = s.substr(20, s.size() - 21);
    for (char c : fraction) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  } else if (s[19] != 'Z') {
    return std::nullopt;
  }
  auto days = time::days_from_civil(static_cast<std::int32_t>(*year), *month, *day);
  if (!days) return std::nullopt;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(*days, std::int64_t{86'400'000}, &out)) return std::nullopt;
  const std::int64_t in_day = std::int64_t{*hour} * 3'600'000 + std::int64_t{*minute} * 60'000 +
                              std::int64_t{*second} * 1'000 + millis;
  if (__builtin_add_overflow(out, in_day, &out)) return std::nullopt;
  return out;
}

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

Result<bool> codex_thread_created_after_watermark(const codex::CodexEnvironment& environment,
                                                  std::string_view thread_id, std::string_view workspace,
                                                  std::int64_t watermark) {
  auto db = codex::open_codex_state_database(environment);
  if (!db) return fail(db.error());
  try {
    SQLite::Statement query(**db,
                            "SELECT EXISTS(SELECT 1 FROM threads WHERE id = ?1 AND cwd = ?2 AND "
                            "COALESCE(created_at_ms, created_at * 1000) >= ?3 LIMIT 1)");
    query.bind(1, std::string(thread_id));
    query.bind(2, std::string(workspace));
    query.bind(3, static_cast<std::int64_t>(watermark));
    if (!query.executeStep()) return fail(kWatermarkQueryFailedText);
    return query.getColumn(0).getInt64() != 0;
  } catch (const std::exception&) {
    return fail(kWatermarkQueryFailedText);
  }
}

Result<std::set<std::string>> matching_submission_threads(const codex::CodexEnvironment& environment,
                                                          const std::vector<codex::CodexSessionFileEntry>& files,
                                                          std::string_view workspace, std::string_view expected_prompt,
                                                          std::int64_t submitted_at_ms) {
  const auto watermark_ms = static_cast<std::uint64_t>(submitted_at_ms);
  std::set<std::string> candidates;
  for (const auto& file : files) {
    auto read = read_codex_submission_identity(file.path, submitted_at_ms);
    if (!read) return fail(read.error());
    if (!*read) continue;
    const auto& identity = *read;
    if (!identity->complete() || file.modified_ms < watermark_ms ||
        identity->first_user_message_ms < submitted_at_ms || identity->cwd != workspace ||
        !codex_user_message_matches_prompt(*identity->first_user_message, expected_prompt)) {
      continue;
    }
    auto created = codex_thread_created_after_watermark(environment, identity->thread_id, workspace, submitted_at_ms);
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
    if (clock.now() > deadline) return fail(kRecoveryTimedOutText);
    auto files = codex::collect_codex_session_files(sessions);
    if (!files) return fail(files.error());
    auto candidates = matching_submission_threads(environment, *files, workspace, expected_prompt, submitted_at_ms);
    if (!candidates) return fail(candidates.error());
    if (!candidates->empty()) {
      auto unique = select_unique_recovered_thread(*candidates);
      if (!unique) return fail(unique.error());
      auto valid = codex::validate_codex_thread_id(*unique);
      if (!valid) return fail(valid.error());
      return unique;
    }
    clock.sleep_for(kRecoveryPollInterval);
  }
}

}  // namespace tw::task_dispatch
