#include "sidecar_service/app/logging_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

namespace fs = std::filesystem;

namespace {

class Sink {
 public:
  Status configure(const LogOptions& o) {
    std::string path = o.file;
    if (!path.empty() && path[0] == '~' && !o.home.empty() && (path.size() == 1 || path[1] == '/')) {
      path = o.home + path.substr(1);
    }
    if (const fs::path folder = fs::path(path).parent_path(); !folder.empty() && !files::ensure_private_dirs(folder)) {
      return fail("日志目录无法创建");
    }
    auto opened = files::open_private_log(path);
    if (!opened) return fail("日志文件无法打开");
    UniqueFd fd = std::move(*opened);
    struct stat st {};
    const std::int64_t size = ::fstat(fd.get(), &st) == 0 ? st.st_size : 0;
    std::lock_guard lk(mutex_);
    flush_locked();
    fd_ = std::move(fd);
    size_ = size;
    path_ = path;
    max_bytes_ = o.max_bytes;
    backups_ = o.backup_count;
    configured_ = true;
    return {};
  }

  // Lines are gathered and written at most 50 ms later (at once when a batch grows large, and for
  // warnings and errors), so that a busy service does not pay two system calls per request.
  void write(std::string line, bool urgent) {
    line.push_back('\n');
    std::unique_lock lk(mutex_);
    if (!configured_) {
      write_all(2, line);
      return;
    }
    pending_.push_back(std::move(line));
    pending_bytes_ += pending_.back().size();
    if (urgent || pending_bytes_ >= 64 * 1024) {
      flush_locked();
      return;
    }
    if (!flusher_started_) {
      flusher_started_ = true;
      std::thread([this] { flush_loop(); }).detach();  // lives as long as the process, like the sink
    }
  }

  void flush() {
    std::lock_guard lk(mutex_);
    flush_locked();
  }

 private:
  static void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
      const ssize_t w = ::write(fd, s.data(), s.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return;  // a log write failing never fails the request
      }
      s.remove_prefix(static_cast<std::size_t>(w));
    }
  }

  void flush_loop() {
    std::unique_lock lk(mutex_);
    for (;;) {
      wake_.wait_for(lk, std::chrono::milliseconds(50));
      flush_locked();
    }
  }

  void flush_locked() {
    if (pending_.empty()) return;
    std::string out_batch;
    out_batch.reserve(pending_bytes_);
    for (const auto& l : pending_) out_batch += l;
    write_all(1, out_batch);
    for (const auto& l : pending_) {
      if (!fd_) break;
      const auto n = static_cast<std::int64_t>(l.size());
      if (max_bytes_ > 0 && size_ > 0 && size_ + n >= max_bytes_) {
        flush_file();
        rotate();
      }
      file_batch_ += l;
      size_ += n;
    }
    flush_file();
    pending_.clear();
    pending_bytes_ = 0;
  }

  void flush_file() {
    if (fd_ && !file_batch_.empty()) write_all(fd_.get(), file_batch_);
    file_batch_.clear();
  }

  void rotate() {
    fd_.reset();
    std::error_code ec;
    for (std::int64_t i = backups_ - 1; i >= 1; --i) {
      const std::string src = path_ + "." + std::to_string(i);
      const std::string dst = path_ + "." + std::to_string(i + 1);
      if (fs::exists(src, ec)) {
        fs::remove(dst, ec);
        fs::rename(src, dst, ec);
      }
    }
    const std::string first = path_ + ".1";
    fs::remove(first, ec);
    fs::rename(path_, first, ec);
    auto reopened = files::open_private_log(path_);
    fd_ = reopened ? std::move(*reopened) : UniqueFd();
    size_ = 0;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool flusher_started_ = false;
  std::vector<std::string> pending_;
  std::size_t pending_bytes_ = 0;
  std::string file_batch_;
  bool configured_ = false;
  UniqueFd fd_;
  std::int64_t size_ = 0;
  std::string path_;
  std::int64_t max_bytes_ = 0;
  std::int64_t backups_ = 0;
};

Sink& sink() {
  static Sink* s = new Sink();  // outlives every thread that may still log at exit
  return *s;
}

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

// Local time to the second with the zone offset; recomputed once a second.
std::string timestamp_now() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_word(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_word(c) || c == '.' || c == '-'; }

std::size_t skip(std::string_view s, std::size_t i, bool (*pred)(char)) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

bool iequals_at(std::string_view s, std::size_t i, std::string_view lower) {
  if (s.size() - i < lower.size()) return false;
  for (std::size_t k = 0; k < lower.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

// Each rule is one left-to-right scan that never steps back more than a fixed few characters, so
// a text costs time in proportion to its length whatever it holds.

// "Bearer <credential>" (any case; the credential runs to a space, "," or ";") keeps the word.
std::string scrub_bearer(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (iequals_at(s, i, "bearer")) {
      const std::size_t ws = skip(s, i + 6, is_space);
      std::size_t end = ws;
      while (end < s.size() && !is_space(s[end]) && s[end] != ',' && s[end] != ';') ++end;
      if (ws > i + 6 && end > ws) {
        out.append(s.substr(i, 6)).append(" [REDACTED]");
        i = end;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// "name = value": the value (up to a space, "&", "," or ";") goes, the name stays.
std::string scrub_assignments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_name_start(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t name_end = skip(s, i + 1, is_name_char);
    const std::size_t eq = skip(s, name_end, is_space);
    if (eq < s.size() && s[eq] == '=') {
      const std::size_t value = skip(s, eq + 1, is_space);
      std::size_t end = value;
      while (end < s.size() && !is_space(s[end]) && s[end] != '&' && s[end] != ',' && s[end] != ';') ++end;
      if (end > value) {
        out.append(s.substr(i, name_end - i)).append("=[REDACTED]");
        i = end;
        continue;
      }
    }
    // Any later start inside this name reaches the same end and fails the same way.
    out.append(s.substr(i, name_end - i));
    i = name_end;
  }
  return out;
}

bool is_key_char(char c) { return is_word(c) || c == '-'; }
bool is_alnum(char c) { return is_word(c) && c != '_'; }
bool is_slack_char(char c) { return is_alnum(c) || c == '-'; }
bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The length of a key of a common provider starting at `i`, or 0.
std::size_t key_length(std::string_view s, std::size_t i) {
  struct Prefix {
    std::string_view text;
    bool (*body)(char);
    std::size_t min;
    bool exact;
  };
  static constexpr Prefix kPrefixes[] = {
      {"sk-", is_key_char, 8, false},
      {"quorlink_", is_key_char, 8, false},
      {"ghp_", is_alnum, 8, false},
      {"AKIA", is_upper_or_digit, 16, true},
  };
  for (const auto& p : kPrefixes) {
    if (s.substr(i, p.text.size()) != p.text) continue;
    const std::size_t from = i + p.text.size();
    std::size_t end = from;
    while (end < s.size() && p.body(s[end]) && !(p.exact && end - from == p.min)) ++end;
    return end - from >= p.min ? end - i : 0;
  }
  if (s.substr(i, 3) == "xox" && i + 4 < s.size() && std::string_view("abprs").find(s[i + 3]) != std::string_view::npos &&
      s[i + 4] == '-') {
    const std::size_t end = skip(s, i + 5, is_slack_char);
    return end - (i + 5) >= 8 ? end - i : 0;
  }
  return 0;
}

// Texts that look like common API keys, starting where a word starts.
std::string scrub_keys(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (i == 0 || !is_word(s[i - 1])) {
      if (const std::size_t n = key_length(s, i); n > 0) {
        out.append("[REDACTED]");
        i += n;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// A logged text keeps at most this many characters: nothing a client sends makes a log line long.
constexpr std::size_t kLoggedTextChars = 2048;

std::string_view cut_to_logged_length(std::string_view s) {
  if (s.size() <= kLoggedTextChars) return s;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A character starts at every byte that does not continue a UTF-8 sequence.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == kLoggedTextChars) return s.substr(0, i);
  }
  return s;
}

bool is_redacted_key(const std::string& key) {
  const std::string k = tw::text::ascii_lower(key);
  return k == "audio_base64" || k == "api_key" || k == "authorization" || k == "token" || k == "apikey" ||
         k == "audiobase64";
}

}  // namespace

Status configure_logging(const LogOptions& options) { return sink().configure(options); }

std::string scrub_log_text(std::string_view text) { return scrub_keys(scrub_assignments(scrub_bearer(text))); }

OrderedJson redact_context(const OrderedJson& context) {
  if (context.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, v] : context.items()) out[k] = is_redacted_key(k) ? OrderedJson("[REDACTED]") : redact_context(v);
    return out;
  }
  if (context.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& v : context) out.push_back(redact_context(v));
    return out;
  }
  if (context.is_string()) return scrub_log_text(cut_to_logged_length(context.get_ref<const std::string&>()));
  return context;
}

std::string format_log_record(LogLevel level, std::string_view logger, std::string_view message,
                              const OrderedJson* context, std::string_view exception) {
  OrderedJson rec;
  rec["timestamp"] = timestamp_now();
  rec["level"] = level_name(level);
  rec["logger"] = std::string(logger);
  rec["message"] = std::string(message);
  if (context != nullptr) rec["context"] = redact_context(*context);
  if (!exception.empty()) rec["exception"] = std::string(exception);
  return dump_compact(rec);
}

void log_event(LogLevel level, std::string_view logger, std::string_view message) {
  sink().write(format_log_record(level, logger, message, nullptr, {}), level != LogLevel::info);
}

void flush_log() { sink().flush(); }

void log_event(LogLevel level, std::string_view logger, std::string_view message, const OrderedJson& context,
               std::string_view exception) {
  sink().write(format_log_record(level, logger, message, &context, exception), level != LogLevel::info);
}

}  // namespace tw::sidecar_service
