/*
 * Exposes local ports under public subdomains by running frpc as a child process. A start finds
 * the binary, or downloads and unpacks it, writes a TOML config, spawns the client and polls its
 * captured output until it shows a connection, a conflict, an exit or no result in time. A reader
 * thread per client drains both pipes into a buffer under a lock, and the polling side searches
 * that buffer. AppTunnelClients holds one client per app id in a locked map and starts and kills
 * processes outside that lock. The availability trial takes the same path with a short-lived
 * client.
 */
#include "desktop/frp_tunnel/frp_tunnel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace tw::frp_tunnel {

namespace {

// Enough to hold every line a client prints while it connects; the log files get all of it.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;
// Bounds the wait for the reader after the child has exited. A process that inherited the pipes
// can keep them open for much longer, and a caller must not hang on it.
constexpr auto kOutputDrainGrace = std::chrono::milliseconds(500);

// The error_code overload does not throw, so a missing or unreachable path simply counts as "not a
// file" and the search moves on to the next candidate.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string sys_text(const std::error_code& ec) { return ec.message(); }

// Empty entries are dropped, so "/a::/b:" gives "/a" and "/b". An end without a colon is clamped
// to the size, which puts `start` one past it and ends the loop.
std::vector<std::string> split_search_path(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = std::min(value.find(':', start), value.size());
    if (end > start) out.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string env_value(const Environment& env, std::string_view name) {
  auto v = env.non_empty(name);
  return v ? std::string(*v) : std::string();
}

bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A write may take only part of the data, so the rest is offered again until nothing is left; an
// interrupted call is simply repeated.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(process::errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Each start empties the previous log. O_NOFOLLOW makes the open fail when the last path component
// is a symbolic link, and O_CLOEXEC keeps the descriptor out of spawned programs. The mode applies
// only when the file is created.
UniqueFd open_log(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
}

}  // namespace

// Unset and empty variables both become empty strings here, and the checks on them come later:
// without an https URL and a full digest, resolve_frpc_binary refuses to download.
FrpSettings frp_settings_from(const Environment& env) {
  FrpSettings s;
  s.server_addr = env_value(env, "TARVIK_FRP_SERVER_ADDR");
  s.auth_token = env_value(env, "TARVIK_FRP_AUTH_TOKEN");
  s.base_domain = env_value(env, "TARVIK_FRP_BASE_DOMAIN");
  s.archive_url = env_value(env, "TARVIK_FRPC_ARCHIVE_URL");
  // Trimmed and lowercased because the digest check accepts lowercase hex only and the later
  // comparison is an exact string match.
  s.archive_sha256 = text::ascii_lower(text::trim(env_value(env, "TARVIK_FRPC_ARCHIVE_SHA256")));
  if (auto p = env.get("TARVIK_FRPC_PATH")) s.frpc_path_override = std::string(*p);
  if (auto p = env.get("PATH")) s.search_path = split_search_path(*p);
  s.programs = platform::make_program_runner(platform::ProgramPaths{});
  return s;
}

Result<fs::path> frpc_data_dir(const framework::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail("读取 App 数据目录失败：" + dir.error().text);
  return *dir / "frpc";
}

// The first hit wins: the configured path, the unpacked release, the bundled copy, then the search
// path. A configured path that is empty, not valid UTF-8 or not a file is passed over without an
// error. Nothing is downloaded here, which is why the availability trial calls this function
// directly.
Result<fs::path> resolve_existing_frpc_binary(const FrpSettings& settings, const fs::path& frpc_dir) {
  if (settings.frpc_path_override && text::is_valid_utf8(*settings.frpc_path_override) &&
      !settings.frpc_path_override->empty() && is_file(*settings.frpc_path_override)) {
    return fs::path(*settings.frpc_path_override);
  }
  if (auto installed = frpc_dir / std::string(kFrpcRelease) / "frpc"; is_file(installed)) return installed;
  if (settings.resource_dir) {
    if (auto bundled = *settings.resource_dir / "frpc"; is_file(bundled)) return bundled;
  }
  for (const auto& entry : settings.search_path) {
    if (auto candidate = fs::path(entry) / "frpc"; is_file(candidate)) return candidate;
  }
  return fail(kFrpcMissing);
}

namespace {

// The downloaded archive is trusted only when its bytes hash to the configured digest.
bool archive_matches_digest(const FrpSettings& settings, const fs::path& archive) {
  std::error_code ec;
  const auto size = fs::file_size(archive, ec);
  // The size is checked before the file is read, since read_all brings the whole archive into
  // memory.
  if (ec || size > settings.max_archive_bytes) return false;
  auto bytes = files::read_all(archive);
  if (!bytes) return false;
  const std::string digest = crypto::sha256_hex(*bytes);
  return digest == settings.archive_sha256;
}

}  // namespace

// Returns an existing binary without touching the network. Otherwise it downloads, checks the
// digest, unpacks and looks for the binary again; each step runs only if the one before succeeded,
// so tar never sees bytes that did not match.
Result<fs::path> resolve_frpc_binary(const FrpSettings& settings, const fs::path& frpc_dir) {
  if (auto existing = resolve_existing_frpc_binary(settings, frpc_dir)) return existing;

  std::error_code ec;
  fs::create_directories(frpc_dir, ec);
  if (ec) return fail("创建公网访问客户端目录失败：" + sys_text(ec));

  // Only an https location with a configured digest is ever fetched.
  if (!text::starts_with(settings.archive_url, "https://") || !is_lower_hex_digest(settings.archive_sha256)) {
    return fail(kDownloadFailed);
  }
  auto runner = settings.programs ? settings.programs : platform::make_program_runner(platform::ProgramPaths{});
  const fs::path archive = frpc_dir / (std::string(kFrpcRelease) + ".tar.gz");

  platform::ProgramRequest download;
  download.program = settings.curl_program;
  // -L follows redirects and --proto-redir holds each of them to https. --fail turns an HTTP error
  // status into a non-zero exit, so an error page is not taken for the archive. curl limits itself
  // to 12 seconds; `time_limit` is a separate bound on the process.
  download.args = {"--proto", "=https", "--proto-redir", "=https", "-L", "--fail", "--silent", "--show-error",
                   "--connect-timeout", "5", "--max-time", "12", "-o", archive.string()};
  download.args.insert(download.args.end(), settings.curl_extra_args.begin(), settings.curl_extra_args.end());
  // Ends curl's options, so the URL cannot be read as one. Extra arguments have to go in before
  // this point.
  download.args.push_back("--");
  download.args.push_back(settings.archive_url);
  download.time_limit = settings.download_time_limit;
  auto fetched = runner->run(download);
  if (!fetched) return fail("下载公网访问客户端失败：" + fetched.error().text);
  if (fetched->timed_out || !fetched->status.success()) return fail(kDownloadFailed);

  if (!archive_matches_digest(settings, archive)) {
    // A mismatching archive is never unpacked, now or by a later start.
    fs::remove(archive, ec);
    return fail(kDownloadFailed);
  }

  platform::ProgramRequest unpack;
  unpack.program = settings.tar_program;
  unpack.args = {"-xzf", archive.string(), "-C", frpc_dir.string()};
  unpack.time_limit = settings.unpack_time_limit;
  auto unpacked = runner->run(unpack);
  if (!unpacked) return fail("解压公网访问客户端失败：" + unpacked.error().text);
  if (unpacked->timed_out || !unpacked->status.success()) return fail(kUnpackFailed);

  // A successful tar run does not prove that the archive had the expected layout, so the binary is
  // looked up in the release directory before its path is returned.
  if (auto installed = frpc_dir / std::string(kFrpcRelease) / "frpc"; is_file(installed)) return installed;
  return fail(kInstalledWithoutFrpc);
}

// Makes a value fit for a TOML basic string; the caller adds the quotes. Without this, a quote or
// newline in a token could end the string and add keys of its own. TOML must be UTF-8, hence the
// sanitizing first.
std::string toml_escape(std::string_view value) {
  const std::string clean = text::sanitize_utf8(value);
  std::string out;
  out.reserve(clean.size());
  for (char c : clean) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          std::array<char, 8> buf{};
          std::snprintf(buf.data(), buf.size(), "\\u%04X", static_cast<unsigned>(u));
          out += buf.data();
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Order matters in TOML: keys after [[proxies]] belong to that proxy, so the server and auth
// settings must stay above it. The proxy forwards to the loopback address only.
std::string frpc_config_text(const FrpSettings& settings, std::string_view tunnel_name, std::string_view subdomain,
                             std::uint16_t local_port) {
  auto quoted = [](std::string_view v) { return "\"" + toml_escape(v) + "\""; };
  std::string t;
  t += "serverAddr = " + quoted(settings.server_addr) + "\n";
  t += "serverPort = " + std::to_string(kTunnelServerPort) + "\n";
  t += "\n";
  t += "auth.method = " + quoted("token") + "\n";
  t += "auth.token = " + quoted(settings.auth_token) + "\n";
  t += "\n";
  t += "[[proxies]]\n";
  t += "name = " + quoted(std::string(kProxyNamePrefix) + std::string(tunnel_name)) + "\n";
  t += "type = " + quoted("http") + "\n";
  t += "localIP = " + quoted("127.0.0.1") + "\n";
  t += "localPort = " + std::to_string(local_port) + "\n";
  t += "subdomain = " + quoted(subdomain) + "\n";
  return t;
}

Result<fs::path> write_frpc_config(const FrpSettings& settings, const fs::path& frpc_dir, std::string_view tunnel_name,
                                   std::string_view subdomain, std::uint16_t local_port) {
  const fs::path configs = frpc_dir / "configs";
  std::error_code ec;
  fs::create_directories(configs, ec);
  if (ec) return fail("创建公网访问配置目录失败：" + sys_text(ec));
  // The file carries the tunnel's authentication token: owner-only, and a path component can
  // never come from the tunnel name.
  const std::string file_name = std::string(tunnel_name) + ".toml";
  // The name becomes a file name, so an empty name, one with a slash such as "a/b", or one with a
  // leading dot is refused with EINVAL before anything is written.
  if (tunnel_name.empty() || tunnel_name.find('/') != std::string_view::npos || tunnel_name.front() == '.') {
    return fail("写入公网访问配置失败：" + process::errno_text(EINVAL));
  }
  const fs::path path = configs / file_name;
  if (auto w = files::write_atomic(path, frpc_config_text(settings, tunnel_name, subdomain, local_port),
                                   fs::perms(0600));
      !w) {
    return fail("写入公网访问配置失败：" + w.error().text);
  }
  return path;
}

std::string public_url_for_subdomain(const FrpSettings& settings, std::string_view subdomain) {
  return "https://" + std::string(subdomain) + "." + settings.base_domain;
}

// Yields one lowercase label: " My-App. " becomes "my-app". Blank input or dots alone mean "no
// subdomain", which is a success with an empty optional and not an error. An inner dot, as in
// "a.b", fails the character check.
Result<std::optional<std::string>> normalize_public_subdomain(const std::optional<std::string>& value) {
  const std::string raw = value.value_or(std::string());
  std::string_view v = text::trim(raw);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  if (v.empty()) return std::optional<std::string>();
  const std::string lower = text::ascii_lower(v);
  // A DNS label holds at most 63 bytes, so 63 passes and 64 fails.
  if (lower.size() >= 64) return fail("公网二级域名前缀最多 63 个字符。");
  if (lower.front() == '-' || lower.back() == '-') return fail("公网二级域名前缀不能以短横线开头或结尾。");
  for (char c : lower) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return fail("公网二级域名仅支持小写字母、数字和短横线。");
    }
  }
  return std::optional<std::string>(lower);
}

// Compares exact text, so both sides must already be normalized. `skip_app_id` lets an app keep
// the subdomain it holds itself when its settings are saved again.
Status ensure_unique_public_subdomain(const std::vector<SubdomainClaim>& claims,
                                      const std::optional<std::string>& skip_app_id,
                                      const std::optional<std::string>& subdomain) {
  if (!subdomain) return {};
  for (const auto& claim : claims) {
    if (claim.subdomain && *claim.subdomain == *subdomain && (!skip_app_id || claim.app_id != *skip_app_id)) {
      return fail(kSubdomainTakenByOtherApp);
    }
  }
  return {};
}

// Needs one word from each list, in any case and anywhere in the output, not necessarily on the
// same line. "proxy already exists" matches through "already" and "proxy"; "already running" alone
// does not.
bool is_frpc_public_subdomain_conflict_output(std::string_view output) {
  const std::string lower = text::ascii_lower(output);
  auto has_any = [&lower](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  return has_any({"already", "duplicate", "repeated", "conflict"}) &&
         has_any({"subdomain", "custom domain", "domain", "proxy"});
}

// Skips blank lines and cuts the first other one to 180 characters, as it ends up inside an error
// message. A last line without a newline still counts, and a trailing carriage return is removed.
std::optional<std::string> first_meaningful_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::is_blank(line)) return std::string(text::take_chars(text::trim(line), 180));
    start = end + 1;
  }
  return std::nullopt;
}

// ---- a running client ---------------------------------------------------------------------------

struct FrpcClient::Shared {
  // Guards the three members below: the reader thread writes them while the client's methods read
  // them.
  mutable std::mutex lock;
  std::string out;
  std::string err;
  bool done = false;
};

namespace {

// Keeps the beginning of a stream and drops what follows: with 65,000 bytes held, a chunk of 4,096
// adds only 536 to reach 65,536. The connection and conflict messages are searched for in this
// text.
void keep_bounded(std::string& kept, const char* data, std::size_t n) {
  if (kept.size() >= kKeptOutputBytes) return;
  kept.append(data, std::min(n, kKeptOutputBytes - kept.size()));
}

}  // namespace

// Owns and closes the streams and the logs; the stop descriptor stays with the client, so that
// telling a finished reader to stop never writes into a closed pipe. Reads both streams to their
// end, or until the stop descriptor becomes readable while nothing else is.
void FrpcClient::read_output(std::array<UniqueFd, 2> streams, int stop_fd, std::array<UniqueFd, 2> logs,
                             std::shared_ptr<Shared> shared) {
  std::array<char, 4096> buf{};
  while (streams[0] || streams[1]) {
    std::array<pollfd, 3> fds{pollfd{streams[0].get(), POLLIN, 0}, pollfd{streams[1].get(), POLLIN, 0},
                              pollfd{stop_fd, POLLIN, 0}};
    const int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool read_any = false;
    for (std::size_t i = 0; i < 2; ++i) {
      // A hang-up or error also leads to a read, because a pipe whose writer is gone can still
      // hold data. Only a read that returns 0 or fails for good closes the stream.
      if (!streams[i] || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(streams[i].get(), buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        streams[i].reset();
        continue;
      }
      read_any = true;
      // The log is written before the lock is taken, so a slow disk does not hold up output(). A
      // failed log write is ignored: the pipes must still be drained, or the child would block
      // once one is full.
      if (logs[i]) (void)write_all(logs[i].get(), std::string_view(buf.data(), static_cast<std::size_t>(n)));
      std::lock_guard<std::mutex> g(shared->lock);
      keep_bounded(i == 0 ? shared->out : shared->err, buf.data(), static_cast<std::size_t>(n));
    }
    // The stop byte is never read, so it stays visible in later rounds. Output already in the
    // pipes is therefore taken first, and the loop ends in the first round that reads nothing.
    if (!read_any && (fds[2].revents & (POLLIN | POLLHUP)) != 0) break;
  }
  // Closed before the reader reports itself done.
  for (UniqueFd& fd : streams) fd.reset();
  for (UniqueFd& fd : logs) fd.reset();
  std::lock_guard<std::mutex> g(shared->lock);
  shared->done = true;
}

// Logs and the stop pipe are opened before the spawn, so a failure there leaves no process behind.
// Once spawned, the child belongs to `client`, whose destructor cleans up on each later failure.
Result<std::unique_ptr<FrpcClient>> FrpcClient::start(const fs::path& executable, const fs::path& config,
                                                      const std::optional<FrpcLogFiles>& logs) {
  std::array<UniqueFd, 2> log_fds;
  if (logs) {
    log_fds[0] = open_log(logs->out);
    if (!log_fds[0]) return fail(process::errno_text(errno));
    log_fds[1] = open_log(logs->err);
    if (!log_fds[1]) return fail(process::errno_text(errno));
  }
  int stop_ends[2];
  if (::pipe2(stop_ends, O_CLOEXEC) != 0) return fail(process::errno_text(errno));
  UniqueFd stop_read(stop_ends[0]);
  UniqueFd stop_write(stop_ends[1]);

  process::SpawnOptions options;
  options.program = executable.string();
  options.args = {"-c", config.string()};
  options.in = process::Stdio::null;
  options.out = process::Stdio::pipe;
  options.err = process::Stdio::pipe;
  auto child = process::spawn(options);
  if (!child) return fail(child.error());

  std::unique_ptr<FrpcClient> client(new FrpcClient());
  client->child_ = std::move(*child);
  client->shared_ = std::make_shared<Shared>();
  // The reader gets the plain descriptor number, taken before ownership moves into the client. It
  // stays valid because the destructor joins the reader before closing it.
  const int stop_fd = stop_read.get();
  client->stop_read_ = std::move(stop_read);
  client->stop_write_ = std::move(stop_write);
  std::array<UniqueFd, 2> streams{client->child_.release_stdout(), client->child_.release_stderr()};
  try {
    // A thread that cannot start drops the streams and logs it was given, which closes them.
    client->reader_ = std::thread(&FrpcClient::read_output, std::move(streams), stop_fd, std::move(log_fds),
                                  client->shared_);
  } catch (const std::system_error& e) {
    // The destructor kills and reaps the child.
    return fail(std::string(e.what()));
  }
  return client;
}

// Order matters: the kill normally ends both streams, the stop byte covers a descendant that still
// holds them, and the join must come before the stop pipe is closed. Destroying a thread that is
// still joinable would terminate the program.
FrpcClient::~FrpcClient() {
  if (child_.running()) (void)kill_and_wait();
  if (reader_.joinable()) {
    if (stop_write_) (void)write_all(stop_write_.get(), "x");
    reader_.join();
  }
  stop_write_.reset();
  stop_read_.reset();
}

pid_t FrpcClient::pid() const { return child_.pid(); }

// All of stdout comes before all of stderr, so the text does not show the order in which lines of
// the two streams were printed.
std::string FrpcClient::output() const {
  std::lock_guard<std::mutex> g(shared_->lock);
  return shared_->out + shared_->err;
}

std::optional<process::ExitStatus> FrpcClient::poll() { return child_.try_wait(); }

// Waits until the reader is done, so the last lines before the exit are included. When the grace
// period runs out it returns what has been kept so far.
std::string FrpcClient::output_after_exit(const Clock& clock, Clock::Duration interval) {
  // The streams end with the child unless something it started still holds them.
  (void)poll_until(clock, clock.now() + kOutputDrainGrace, interval, [this] {
    std::lock_guard<std::mutex> g(shared_->lock);
    return shared_->done;
  });
  return output();
}

// A repeated call returns at once, since a reaped pid may already belong to another process. The
// result of the signal is ignored because the child may have exited by itself; the wait decides.
// If the wait fails, `reaped_` stays false and a later call tries again.
Status FrpcClient::kill_and_wait() {
  if (reaped_) return {};
  (void)child_.signal(SIGKILL);
  auto waited = child_.wait();
  if (!waited) return fail(waited.error());
  reaped_ = true;
  return {};
}

// Polls until one outcome is settled or `limit` passes. It never kills the client, so after a
// conflict or silence the caller has to end it. `report.status` is set only when the child was
// seen to exit.
FrpcReport FrpcClient::wait_connected(const Clock& clock, Clock::Duration limit, Clock::Duration interval,
                                      const std::function<bool(std::string_view)>& is_conflict) {
  FrpcReport report;
  bool decided = false;
  (void)poll_until(clock, clock.now() + limit, interval, [&] {
    // The exit is checked first because only then can the output be collected to its end; a
    // conflict found there takes precedence over a plain exit.
    if (auto exited = child_.try_wait()) {
      report.status = *exited;
      report.output = output_after_exit(clock, interval);
      report.outcome = is_conflict(report.output) ? FrpcOutcome::conflict : FrpcOutcome::exited;
      return decided = true;
    }
    report.output = output();
    // Tested before the connected marker, so output that contains both counts as a conflict.
    if (is_conflict(report.output)) {
      report.outcome = FrpcOutcome::conflict;
      return decided = true;
    }
    if (report.output.find(kConnectedMarker) != std::string::npos) {
      report.outcome = FrpcOutcome::connected;
      return decided = true;
    }
    return false;
  });
  if (!decided) report.outcome = FrpcOutcome::silent;
  return report;
}

// ---- hosted apps' clients and the availability trial ------------------------------------------

namespace {

// A client that did not exit normally, for example one ended by a signal, has no exit code and is
// shown as -1.
int exit_code_of(const process::ExitStatus& status) { return status.exited() ? status.code : -1; }

std::string occupied_text(const FrpSettings& settings, std::string_view subdomain) {
  return "公网二级域名 " + public_url_for_subdomain(settings, subdomain) + " 已被占用，请更换后再保存。";
}

}  // namespace

// Blocks through a possible download and then for up to `connect_wait`. Only a connected client is
// handed over; on each other outcome the process is gone and the caller gets just the error text.
// The config is named after the app id, so a restart overwrites the app's earlier one.
Result<ManagedFrpcClient> start_app_frpc_client(const FrpSettings& settings, const Clock& clock,
                                                const fs::path& frpc_dir, const std::string& app_id,
                                                const std::string& subdomain, std::uint16_t local_port) {
  auto executable = resolve_frpc_binary(settings, frpc_dir);
  if (!executable) return fail(executable.error());
  auto config = write_frpc_config(settings, frpc_dir, app_id, subdomain, local_port);
  if (!config) return fail(config.error());
  auto started = FrpcClient::start(*executable, *config);
  if (!started) return fail("启动公网访问客户端失败：" + started.error().text);
  auto client = std::move(*started);

  const FrpcReport report =
      client->wait_connected(clock, settings.connect_wait, settings.poll_interval, is_frpc_public_subdomain_conflict_output);
  switch (report.outcome) {
    case FrpcOutcome::connected:
      return ManagedFrpcClient{subdomain, std::move(client)};
    case FrpcOutcome::exited:
      return fail("公网访问客户端启动后退出，状态码：" + std::to_string(exit_code_of(report.status)) + "。");
    case FrpcOutcome::conflict:
      (void)client->kill_and_wait();
      return fail(occupied_text(settings, subdomain));
    // A client that says nothing in time counts as a failure here, unlike in the availability
    // trial, where silence passes.
    case FrpcOutcome::silent:
      break;
  }
  (void)client->kill_and_wait();
  return fail(kAppTunnelNotConnected);
}

// The client is dropped even when the kill reports an error, and its destructor then tries again
// if the child still runs. A second call finds no client and succeeds.
Status stop_app_frpc_client(ManagedFrpcClient& managed) {
  if (!managed.client) return {};
  auto stopped = managed.client->kill_and_wait();
  managed.client.reset();
  if (!stopped) return fail("停止公网访问客户端失败：" + stopped.error().text);
  return {};
}

// Claims the subdomain briefly with a real client and watches for a refusal. A conflict or an
// early exit fails; connecting or staying silent for `trial_wait` passes, provided the full output
// shows no conflict either.
Status ensure_remote_public_subdomain_available(const FrpSettings& settings, const Clock& clock,
                                                const fs::path& frpc_dir, const std::optional<std::string>& subdomain) {
  if (!subdomain) return {};
  constexpr std::string_view kTrialFailed = "检测公网二级域名可用性失败：";
  std::string uuid = crypto::uuid_v4();
  std::erase(uuid, '-');
  // The random part keeps trials apart that run at the same time, in both the config file and the
  // proxy name. Without its hyphens the UUID adds 32 characters.
  const std::string tunnel_name = "my-app-domain-probe-" + *subdomain + "-" + uuid;

  // Uses only a binary that is already there; a check must not set off a download.
  auto executable = resolve_existing_frpc_binary(settings, frpc_dir);
  if (!executable) {
    return fail(std::string(kTrialFailed) + executable.error().text +
                "请安装内置 frpc 的新版 Tidewell，或配置 TARVIK_FRPC_PATH 后重试。");
  }
  auto config = write_frpc_config(settings, frpc_dir, tunnel_name, *subdomain, 9);
  if (!config) return fail(config.error());
  // A trial's configuration holds the token too and is of no use once the trial ends.
  struct RemoveWhenDone {
    fs::path path;
    ~RemoveWhenDone() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_config{*config};

  auto started = FrpcClient::start(*executable, *config);
  if (!started) return fail(std::string(kTrialFailed) + started.error().text);
  // Declared after `remove_config` and so destroyed before it: the client is gone by the time its
  // config file is deleted.
  auto client = std::move(*started);

  const FrpcReport report =
      client->wait_connected(clock, settings.trial_wait, settings.poll_interval, is_frpc_public_subdomain_conflict_output);
  // A conflict reported by a client that still runs does not return here. It goes on to the kill
  // below, and the check of the final output then reports the same conflict.
  if (report.outcome == FrpcOutcome::exited || (report.outcome == FrpcOutcome::conflict && client->poll())) {
    if (report.outcome == FrpcOutcome::conflict) return fail(occupied_text(settings, *subdomain));
    const std::string detail = first_meaningful_line(report.output)
                                   .value_or("frpc 退出状态码 " + std::to_string(exit_code_of(report.status)));
    return fail(std::string(kTrialFailed) + detail + "。");
  }
  if (auto stopped = client->kill_and_wait(); !stopped) {
    return fail("结束公网二级域名检测客户端失败：" + stopped.error().text);
  }
  // Read again after the kill, so a refusal printed after the last poll still counts.
  const std::string output = client->output_after_exit(clock, settings.poll_interval);
  if (is_frpc_public_subdomain_conflict_output(output)) return fail(occupied_text(settings, *subdomain));
  return {};
}

}  // namespace tw::frp_tunnel

namespace tw::frp_tunnel {

// Only the clock's address is stored, so the clock must outlive this object.
AppTunnelClients::AppTunnelClients(FrpSettings settings, const Clock& clock)
    : settings_(std::move(settings)), clock_(&clock) {}

// Returns true when the app has a client for `subdomain`, and false when no subdomain was asked
// for, in which case nothing is started or stopped. The lock is released between the lookup and
// the insertion, as resolving and connecting can take many seconds.
Result<bool> AppTunnelClients::start(const framework::AppHandle& app, const std::string& app_id,
                                     const std::optional<std::string>& subdomain, std::uint16_t local_port) {
  if (!subdomain) return false;
  {
    auto lock = clients.lock();
    if (!lock) return fail(kAppTunnelsLockPoisoned);
    // The same subdomain keeps the held client without a restart; a different one goes on to stop
    // it first.
    if (auto it = (**lock).find(app_id); it != (**lock).end() && it->second.subdomain == *subdomain) return true;
  }
  if (auto stopped = stop(app_id); !stopped) return fail(stopped.error());
  auto frpc_dir = frpc_data_dir(app);
  if (!frpc_dir) return fail(frpc_dir.error());
  auto started = start_app_frpc_client(settings_, *clock_, *frpc_dir, app_id, *subdomain, local_port);
  if (!started) return fail(started.error());

  auto lock = clients.lock();
  if (!lock) {
    // A client nobody holds would outlive every stop: end it here.
    (void)stop_app_frpc_client(*started);
    return fail(kAppTunnelsLockPoisoned);
  }
  // Two starts of one app that raced: the later one wins and the earlier client ends.
  std::optional<ManagedFrpcClient> replaced;
  if (auto it = (**lock).find(app_id); it != (**lock).end()) replaced = std::move(it->second);
  (**lock)[app_id] = std::move(*started);
  // Released before the replaced client is killed, so other apps do not wait for that process to
  // end.
  lock.reset();
  if (replaced) (void)stop_app_frpc_client(*replaced);
  return true;
}

// The entry is moved out under the lock and the process is killed outside it. An app without a
// client is a success. The entry is gone even if the kill fails.
Status AppTunnelClients::stop(const std::string& app_id) {
  std::optional<ManagedFrpcClient> taken;
  {
    auto lock = clients.lock();
    if (!lock) return fail(kAppTunnelsLockPoisoned);
    auto it = (**lock).find(app_id);
    if (it == (**lock).end()) return {};
    taken = std::move(it->second);
    (**lock).erase(it);
  }
  return stop_app_frpc_client(*taken);
}

// The swap empties the map in one step, so clients added afterwards are not affected by this call.
Status AppTunnelClients::stop_all() {
  std::map<std::string, ManagedFrpcClient> taken;
  {
    auto lock = clients.lock();
    if (!lock) return fail(kAppTunnelsLockPoisoned);
    taken.swap(**lock);
  }
  Status first;
  for (auto& [id, managed] : taken) {
    // One failure does not keep the remaining clients from being stopped; only the first error is
    // returned.
    if (auto r = stop_app_frpc_client(managed); !r && first) first = r;
  }
  return first;
}

Status AppTunnelClients::ensure_available(const framework::AppHandle& app, const std::optional<std::string>& subdomain) {
  if (!subdomain) return {};
  auto frpc_dir = frpc_data_dir(app);
  if (!frpc_dir) return fail(frpc_dir.error());
  return ensure_remote_public_subdomain_available(settings_, *clock_, *frpc_dir, subdomain);
}

}  // namespace tw::frp_tunnel
