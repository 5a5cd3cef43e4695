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
#include <regex>
#include <thread>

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
    std::error_code ec;
    const fs::path p(path);
    if (p.has_parent_path()) {
      fs::create_directories(p.parent_path(), ec);
      if (ec) return fail("日志目录无法创建");
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return fail("日志文件无法打开");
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
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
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

// Text values are scrubbed too: the value of every "name=value" assignment, Bearer credentials and
// texts that look like common API keys. Most values hold none of the markers and skip the scan.
std::string scrub_text(const std::string& text) {
  static constexpr std::string_view kMarkers[] = {"=", "earer", "EARER", "sk-", "quorlink_", "ghp_", "AKIA", "xox"};
  bool suspicious = false;
  for (auto m : kMarkers) suspicious = suspicious || text.find(m) != std::string::npos;
  if (!suspicious) return text;
  static const std::regex kBearer(R"((bearer)\s+[^\s,;]+)", std::regex::icase);
  static const std::regex kAssignment(R"(([A-Za-z_][A-Za-z0-9_.-]*)\s*=\s*[^\s&,;]+)");
  static const std::regex kKeys(R"(\b(sk-[A-Za-z0-9_-]{8,}|quorlink_[A-Za-z0-9_-]{8,}|ghp_[A-Za-z0-9]{8,}|AKIA[0-9A-Z]{16}|xox[abprs]-[A-Za-z0-9-]{8,}))");
  std::string out = std::regex_replace(text, kBearer, "$1 [REDACTED]");
  out = std::regex_replace(out, kAssignment, "$1=[REDACTED]");
  out = std::regex_replace(out, kKeys, "[REDACTED]");
  return out;
}

bool is_redacted_key(const std::string& key) {
  const std::string k = tw::text::ascii_lower(key);
  return k == "audio_base64" || k == "api_key" || k == "authorization" || k == "token" || k == "apikey" ||
         k == "audiobase64";
}

}  // namespace

Status configure_logging(const LogOptions& options) { return sink().configure(options); }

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
  if (context.is_string()) return scrub_text(context.get<std::string>());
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
