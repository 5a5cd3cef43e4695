/*
 * Looks up threads in Codex's state database and reads session files, one JSON record per line, to
 * learn how a turn ended or which thread a submission landed in. The two database functions open
 * the database, bind their values and turn SQLite exceptions into error results. The two file
 * readers pull frames through a BoundedReader, skip lines that do not parse and fail once the read
 * limit is used up, so a file cut off at the limit gives an error instead of an answer.
 * Submissions are matched by time: record stamps become milliseconds and are compared with the
 * caller's watermark.
 */
#include "desktop/codex_reader/detail/task_threads.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <set>

#include "common/json.hpp"
#include "common/time.hpp"
#include "desktop/codex_reader/detail/codex_home.hpp"
#include "desktop/codex_reader/detail/session_files.hpp"
#include "desktop/codex_reader/detail/session_messages.hpp"

namespace tw::codex {

namespace {

// The result points into `object`, so it holds only while that value lives unchanged. Null means
// the name is absent or `object` is not an object; a member written as JSON null still gives a
// non-null pointer.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string member_text(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// An empty line counts as blank too, since all_of holds over nothing.
bool is_blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; });
}

// Applies one record to the identity; the caller stops once the identity is complete.
void apply_identity_record(const Json& record, std::int64_t watermark, CodexSubmissionIdentity& identity) {
  if (!record.is_object()) return;
  const std::string type = member_text(record, "type");
  auto payload_it = record.find("payload");
  // A named local rather than a temporary: both arms of the choice below are then lvalues, and
  // `payload` refers to the record's own value without a copy.
  const Json empty = Json::object();
  const Json& payload = payload_it != record.end() && payload_it->is_object() ? *payload_it : empty;
  if (type == "session_meta") {
    // `id` wins by being present, not by being text: a non-text `id` leaves the thread id empty
    // and `session_id` is not tried. A later session_meta record overwrites the id and the cwd
    // again.
    identity.thread_id = payload.contains("id") ? member_text(payload, "id") : member_text(payload, "session_id");
    identity.cwd = member_text(payload, "cwd");
    return;
  }
  // The first accepted message stays: once it is set, later ones are dropped here.
  if (identity.first_user_message || type != "event_msg" || member_text(payload, "type") != "user_message") return;
  auto stamp = record.find("timestamp");
  if (stamp == record.end() || !stamp->is_string()) return;
  // A stamp that does not parse counts as 0 and so falls below any positive watermark.
  const std::int64_t at = parse_codex_jsonl_timestamp_ms(stamp->get<std::string>()).value_or(0);
  auto message = payload.find("message");
  // The watermark itself counts: with a watermark of 1000, a message at 1000 is taken and one at
  // 999 is passed over.
  if (at >= watermark && message != payload.end() && message->is_string()) {
    identity.first_user_message = message->get<std::string>();
    identity.first_user_message_ms = at;
  }
}

}  // namespace

Result<std::vector<std::string>> known_codex_thread_ids(const CodexEnvironment& environment,
                                                        const std::string& workspace) {
  auto db = open_codex_state_database(environment);
  if (!db) return fail(db.error());
  // Declared after `db` and so destroyed before it, as a SQLite statement has to go before its
  // connection. The optional lets preparing and stepping sit in separate try blocks with separate
  // error texts.
  std::optional<SQLite::Statement> query;
  try {
    query.emplace(**db, "SELECT id FROM threads WHERE cwd = ?1");
    query->bind(1, workspace);
  } catch (const std::exception&) {
    return fail(kKnownThreadsPrepareFailedText);
  }
  // The set drops duplicates and puts the ids in ascending order. A workspace without threads
  // gives an empty list, not an error.
  std::set<std::string> ids;
  try {
    while (query->executeStep()) ids.insert(query->getColumn(0).getString());
  } catch (const std::exception&) {
    return fail(kKnownThreadsReadFailedText);
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

// The creation time is created_at_ms where the row has it, else created_at in seconds times 1000,
// so 1700000000 is compared as 1700000000000. A row with neither compares as NULL and does not
// match; a thread created exactly at the watermark does.
Result<bool> codex_thread_created_after(const CodexEnvironment& environment, std::string_view thread_id,
                                        std::string_view workspace, std::int64_t watermark_ms) {
  auto db = open_codex_state_database(environment);
  if (!db) return fail(db.error());
  try {
    SQLite::Statement query(**db,
                            "SELECT EXISTS(SELECT 1 FROM threads WHERE id = ?1 AND cwd = ?2 AND "
                            "COALESCE(created_at_ms, created_at * 1000) >= ?3 LIMIT 1)");
    query.bind(1, std::string(thread_id));
    query.bind(2, std::string(workspace));
    query.bind(3, static_cast<std::int64_t>(watermark_ms));
    // SELECT EXISTS yields one row holding 0 or 1 whether or not a thread matches, so a step
    // without a row is a failure and not a `false`.
    if (!query.executeStep()) return fail(kThreadCreatedQueryFailedText);
    return query.getColumn(0).getInt64() != 0;
  } catch (const std::exception&) {
    return fail(kThreadCreatedQueryFailedText);
  }
}

// Reads on to the end of the file instead of stopping at the first match, because a later end for
// the same turn replaces an earlier one: aborted, then completed, gives completed. Success without
// a marker means no end for this turn was found.
Result<std::optional<SessionTurnMarker>> read_session_turn_marker(const std::filesystem::path& path,
                                                                  std::string_view turn_id, std::string_view label) {
  auto fd = open_bounded_codex_session_file(path, label);
  if (!fd) return fail(fd.error());
  BoundedReader reader(fd->get(), kSessionReadLimit, kReadBufferSize);
  std::optional<SessionTurnMarker> marker;
  std::string scratch;
  for (;;) {
    auto frame = read_bounded_codex_session_frame_view(reader, scratch);
    // Two layers: a failed result is a read error and ends the search, while a result without a
    // frame is the end of the data.
    if (!frame) return fail(frame.error());
    if (!*frame) break;
    if (is_blank_line(**frame)) continue;
    auto record = parse_codex_session_record(**frame);
    if (!record) continue;
    const Json* payload = member(*record, "payload");
    if (payload == nullptr) continue;
    const Json* type = member(*payload, "type");
    const Json* id = member(*payload, "turn_id");
    // Ids are compared whole, so turn-10 is no match for turn-1.
    if (type == nullptr || id == nullptr || !id->is_string() || id->get<std::string>() != turn_id) continue;
    // `type` needs no text check of its own: a JSON value of another kind compares unequal to a
    // string.
    if (*type == "task_complete") {
      // A turn without a text message still counts as completed, with an empty message.
      const Json* message = member(*payload, "last_agent_message");
      marker = SessionTurnMarker{true, message != nullptr && message->is_string() ? message->get<std::string>()
                                                                                   : std::string()};
    } else if (*type == "turn_aborted") {
      marker = SessionTurnMarker{false, {}};
    }
  }
  // A later end for the turn may lie beyond the limit, so the marker found so far cannot be given
  // out as the last one.
  if (reader.limit_used_up()) return fail(session_file_too_large_error());
  return marker;
}

// Reads only until the identity is complete. A file that cannot be opened or read gives an empty
// success, while one that merely lacks something gives a partial identity, so the caller has to
// check both the optional and complete().
Result<std::optional<CodexSubmissionIdentity>> read_session_submission_identity(const std::filesystem::path& path,
                                                                                std::int64_t watermark_ms,
                                                                                std::string_view label) {
  auto fd = open_bounded_codex_session_file(path, label);
  if (!fd) return std::optional<CodexSubmissionIdentity>{};
  BoundedReader reader(fd->get(), kSessionReadLimit, kReadBufferSize);
  CodexSubmissionIdentity identity;
  std::string scratch;
  while (!identity.complete()) {
    auto frame = read_bounded_codex_session_frame_view(reader, scratch);
    if (!frame) return std::optional<CodexSubmissionIdentity>{};
    if (!*frame) break;
    // A line Codex is still writing does not parse; the next poll reads it whole.
    auto record = parse_codex_session_record(**frame);
    if (!record) continue;
    apply_identity_record(*record, watermark_ms, identity);
  }
  if (reader.limit_used_up()) return fail(kSubmissionFileTooLargeText);
  return std::optional<CodexSubmissionIdentity>{std::move(identity)};
}

std::optional<std::int64_t> parse_codex_jsonl_timestamp_ms(std::string_view s) {
  // The shortest form, as in 2023-11-14T22:13:20Z, has 20 characters; testing the length first
  // keeps the fixed indexes in range.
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
  // Day 31 passes here whatever the month; days_from_civil has to turn down dates such as February
  // 30. Second 60 is refused, so a leap second does not parse.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::int64_t millis = 0;
  if (s[19] == '.') {
    // A length of 22 to 30 means one to nine fraction digits.
    if (s.size() < 22 || s.size() > 30) return std::nullopt;
    const std::string_view fraction = s.substr(20, s.size() - 21);
    for (char c : fraction) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // Pads or cuts the fraction to three digits without rounding: .5 goes 5, 50, 500, and .123456
    // stops at 123.
    for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  } else if (s[19] != 'Z') {
    return std::nullopt;
  }
  auto days = time::days_from_civil(static_cast<std::int32_t>(*year), *month, *day);
  if (!days) return std::nullopt;
  std::int64_t out = 0;
  // Days before 1970 are negative and the time of day is added on top: 1969-12-31T23:59:59.999Z is
  // -86400000 + 86399999 = -1. The checked built-ins turn an overflow into nullopt instead of
  // undefined behavior.
  if (__builtin_mul_overflow(*days, std::int64_t{86'400'000}, &out)) return std::nullopt;
  const std::int64_t in_day = std::int64_t{*hour} * 3'600'000 + std::int64_t{*minute} * 60'000 +
                              std::int64_t{*second} * 1'000 + millis;
  if (__builtin_add_overflow(out, in_day, &out)) return std::nullopt;
  return out;
}

}  // namespace tw::codex
