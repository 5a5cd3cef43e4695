#pragma once
// Failures are values. A failure carries the code callers decide on (empty when it has none) and
// the user text exactly as it is shown or stored. Texts that carry a code hold "（错误码：CODE）",
// or "（错误码：CODE，诊断 ID：…）" when the desktop error log recorded them; both forms are made
// here and nowhere else.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace tw {

struct Error {
  std::string code;  // upper-case code such as "TASK_QUEUE_FAILED"; empty when the failure has none
  std::string text;  // the whole user text

  bool has_code(std::string_view c) const { return !code.empty() && code == c; }
};

template <class T>
using Result = expected<T, Error>;
using Status = expected<void, Error>;

inline constexpr std::string_view kCodeMarker = "错误码：";

// "message（错误码：CODE）"
std::string with_code(std::string_view message, std::string_view code);
// "message（错误码：CODE，诊断 ID：ID）"
std::string with_code_and_diagnostic(std::string_view message, std::string_view code, std::string_view diagnostic_id);

// The code after the first "错误码：": 1 to max_len characters of A-Z, 0-9 and "_". Longer runs
// and empty runs yield nothing, so a text with a malformed code is not mistaken for a coded one.
std::optional<std::string> extract_error_code(std::string_view text, std::size_t max_len = 128);

// A failure whose text is given whole; a code the text already carries (a fixed text with its code
// written in, a text relayed from a peer) becomes the failure's code.
Error error_from_text(std::string text);
// A failure with its code appended to the message.
Error coded_error(std::string_view code, std::string_view message);
// A failure whose text is the message alone while callers still see its code.
Error silent_code_error(std::string_view code, std::string message);

inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }
inline unexpected<Error> fail(std::string text) { return unexpected<Error>(error_from_text(std::move(text))); }
inline unexpected<Error> fail(std::string_view text) { return fail(std::string(text)); }
inline unexpected<Error> fail(const char* text) { return fail(std::string(text)); }
inline unexpected<Error> fail_coded(std::string_view code, std::string_view message) {
  return unexpected<Error>(coded_error(code, message));
}

// For test output and diagnostics.
std::ostream& operator<<(std::ostream& out, const Error& e);

// "X 状态锁已损坏" answers share one ending.
inline constexpr std::string_view kPoisonedLockSuffix = "状态锁已损坏";

}  // namespace tw
