#pragma once
// A fast look at one session-file line: checks that it is exactly one JSON value (with the same
// acceptance as the strict parser for the lines it decides) and picks out the few members that
// decide whether the line is a message and how it moves a thread's status. Lines that it cannot
// decide cheaply (escapes in those members, surrogate escapes, deep nesting, numbers the parser
// could refuse as out of range, anything it finds invalid) are left to the full parser, so both
// always agree.

#include <optional>
#include <string_view>

namespace tw::codex {

struct ScannedRecord {
  std::optional<std::string_view> type;  // top-level "type" when the last one is a string
  bool payload_present = false;          // the last top-level "payload" (of any JSON type)
  std::optional<std::string_view> payload_type, payload_phase, payload_role, payload_status;
  // The payload's last "summary" is an array with an element whose last "type" is "summary_text"
  // and whose last "text" is a string that is not blank: a reasoning record with something to say.
  bool summary_has_text = false;
};

enum class ScanResult { decided, needs_full_parse };

ScanResult scan_codex_record(std::string_view line, ScannedRecord& out);

// Whether a decided record gives a message.
bool yields_message(const ScannedRecord& record);

// The status fold on a decided record.
void update_status_from_scan(const ScannedRecord& record, std::string& status);

}  // namespace tw::codex
