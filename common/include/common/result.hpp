#pragma once
// Failures are values. A failure carries the code callers decide on (empty when it has none) and
// the user text exactly as it is shown or stored. The code is set where the failure is made and
// never read back out of a text. Texts that show a code hold "（错误码：CODE）", or
// "（错误码：CODE，诊断 ID：…）" when the desktop error log recorded them, or "（错误码：CODE，请求 ID：…）"
// for a sidecar answer; these forms are made here and nowhere else.

#include <iosfwd>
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

// "message（错误码：CODE）"
std::string with_code(std::string_view message, std::string_view code);
// "message（错误码：CODE，诊断 ID：ID）"
std::string with_code_and_diagnostic(std::string_view message, std::string_view code, std::string_view diagnostic_id);
// "message（错误码：CODE，请求 ID：ID）"
std::string with_code_and_request_id(std::string_view message, std::string_view code, std::string_view request_id);

// A failure fixed in the source: its code and the message shown before it. Its text is
// "message（错误码：CODE）".
struct CodedText {
  std::string_view code;
  std::string_view message;

  std::string text() const { return with_code(message, code); }
};

// A failure with its code appended to the message.
Error coded_error(std::string_view code, std::string_view message);
Error coded_error(CodedText fixed);
// A failure whose text is the message alone while callers still see its code.
Error silent_code_error(std::string_view code, std::string message);
// A failure without a code. The text is kept whole and never read for one: a "错误码：" in it (a
// peer's or a provider's words) stays words.
Error plain_error(std::string text);
// A failure that wraps another one with a new whole text: it keeps the code it was given.
Error wrapped_error(const Error& inner, std::string text);

inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }
inline unexpected<Error> fail(CodedText fixed) { return unexpected<Error>(coded_error(fixed)); }
inline unexpected<Error> fail(std::string text) { return unexpected<Error>(plain_error(std::move(text))); }
inline unexpected<Error> fail(std::string_view text) { return fail(std::string(text)); }
inline unexpected<Error> fail(const char* text) { return fail(std::string(text)); }
inline unexpected<Error> fail_coded(std::string_view code, std::string_view message) {
  return unexpected<Error>(coded_error(code, message));
}
inline unexpected<Error> fail_wrapped(const Error& inner, std::string text) {
  return unexpected<Error>(wrapped_error(inner, std::move(text)));
}

// For test output and diagnostics.
std::ostream& operator<<(std::ostream& out, const Error& e);

// "X 状态锁已损坏" answers share one ending.
inline constexpr std::string_view kPoisonedLockSuffix = "状态锁已损坏";

}  // namespace tw
