#pragma once
// The providers' JSON result messages turned into text without knowing which provider sent them:
// where the text sits, whether a message closes a segment, the segments and the partial text of
// one run, and a one-line summary of an error message's fields.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tw::realtime_asr {

using LiveTextCallback = std::function<void(const std::string&)>;

class RealtimeTextCollector {
 public:
  // Takes one message: a final one adds a segment, any other replaces the partial text and reports
  // the live text (segments and partial run together) to `live`.
  void accept(const Json& message, const LiveTextCallback* live);
  std::string final_text() const;

  const std::vector<std::string>& final_segments() const { return segments_; }
  const std::string& partial_text() const { return partial_; }

 private:
  std::vector<std::string> segments_;
  std::string joined_;  // the segments run together, kept as they come
  std::string partial_;
};

bool is_final_message(const Json& message);
// Depth first: an object's own `voice_text_str`, then its own `text`, then its members in name
// order; untrimmed.
std::optional<std::string> find_text_by_key(const Json& value);
// The words of an iFlytek result document ("/cn/st/rt"), joined without separator.
std::string extract_iflytek_text(const Json& inner);

void push_json_field_summary(std::vector<std::string>& items, std::string_view name, const Json* value);
std::string summarize_provider_error_message(const Json& message);

// Tabs and line breaks become spaces; trimmed; cut to 180 characters and "..." when longer.
std::string sanitize_diagnostic_value(std::string_view value);

// A JSON number that reads as a signed 64-bit integer.
std::optional<std::int64_t> json_integer(const Json* value);
const Json* json_at(const Json& value, const char* pointer);

}  // namespace tw::realtime_asr
