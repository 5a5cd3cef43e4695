#pragma once
// Failures are values. Almost every failure in this system is a Chinese user text; a text that
// carries a code holds "（错误码：CODE）" (or "（错误码：CODE，诊断 ID：…）" from the desktop error
// sink), and callers recover the code from the characters after the first "错误码：".

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace tw {

// The usual result: a value, or the user text that explains the failure.
template <class T>
using Result = expected<T, std::string>;
using Status = expected<void, std::string>;

inline unexpected<std::string> fail(std::string text) { return unexpected<std::string>(std::move(text)); }

inline constexpr std::string_view kCodeMarker = "错误码：";

// "message（错误码：CODE）"
std::string with_code(std::string_view message, std::string_view code);

// The code after the first "错误码：": 1 to max_len characters of A-Z, 0-9 and "_". Longer runs
// and empty runs yield nothing, so a text with a malformed code is not mistaken for a coded one.
std::optional<std::string> extract_error_code(std::string_view text, std::size_t max_len = 128);

// "X 状态锁已损坏" answers share one ending.
inline constexpr std::string_view kPoisonedLockSuffix = "状态锁已损坏";

}  // namespace tw
