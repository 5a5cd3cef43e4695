#pragma once
// One JSON object per line, to standard output and a rotating file, with credential and audio keys
// redacted from the context. Until logging is configured, lines go to standard error.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tw::sidecar_service {

enum class LogLevel { info, warning, error };

struct LogOptions {
  std::string file;
  std::int64_t max_bytes = 10485760;
  std::int64_t backup_count = 5;
  std::string home{};  // what a leading "~" of `file` stands for; empty leaves it as written
};

// Replaces the handlers of an earlier configuration. Fails when the folder or file cannot be made.
Status configure_logging(const LogOptions& options);

// Writes one record. `context` is redacted; `exception` is a failure's description, when any.
void log_event(LogLevel level, std::string_view logger, std::string_view message);
void log_event(LogLevel level, std::string_view logger, std::string_view message, const OrderedJson& context,
               std::string_view exception = {});

// Writes out the lines gathered so far (info lines are written at most 50 ms after they are logged).
void flush_log();

// Bearer credentials, the value of every "name=value" assignment and texts that look like common API
// keys become "[REDACTED]", in time linear in the text's length.
std::string scrub_log_text(std::string_view text);

// Values of the credential and audio keys become "[REDACTED]", recursively; texts are cut to 2,048
// characters and scrubbed.
OrderedJson redact_context(const OrderedJson& context);

// The line that a record would be written as (without the line feed), for tests.
std::string format_log_record(LogLevel level, std::string_view logger, std::string_view message,
                              const OrderedJson* context, std::string_view exception);

}  // namespace tw::sidecar_service
