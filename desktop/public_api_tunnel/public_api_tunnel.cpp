/*
 * Starts, watches and stops an frpc child process that makes the relay port reachable under a
 * public subdomain. A command checks the calling window, reads the settings and then calls the
 * state object, which keeps the client in one guarded slot. Starting reuses a live client for the
 * same subdomain; otherwise it stops the old one, writes the configuration, empties the logs,
 * launches and waits for an outcome. Stopping and status take the client out under the lock and
 * kill it after releasing it. Settings are written only after the start or stop has succeeded, so
 * a failed switch leaves them as they were.
 */
#include "desktop/public_api_tunnel/public_api_tunnel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "desktop/app_core/app_core.hpp"

namespace tw::public_api_tunnel {

namespace fs = std::filesystem;

namespace {


struct LogPaths {
  fs::path out;
  fs::path err;
};

// The tunnel name is the file prefix, giving for example logs/public-api-stdout.log inside the
// frpc folder.
LogPaths log_paths(const fs::path& frpc_dir) {
  const fs::path logs = frpc_dir / "logs";
  return {logs / (std::string(kTunnelName) + "-stdout.log"), logs / (std::string(kTunnelName) + "-stderr.log")};
}

// Truncating matters because the logs are later searched for conflicts and exit reasons, and text
// from an earlier run would be taken for this one's. A symbolic link at the path is refused, and
// the mode applies only when the file is newly created.
Status create_empty(const fs::path& path) {
  if (!UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600))) {
    return fail(process::errno_text(errno));
  }
  return {};
}

std::string occupied_text(const frp_tunnel::FrpSettings& frp, const std::string& subdomain) {
  return "HTTP API 公网域名 " + frp_tunnel::public_url_for_subdomain(frp, subdomain) + " 已被占用，请更换用户英文名后重试。";
}

// A client that did not end by exiting, such as one killed by a signal, has no exit code and is
// shown as -1.
int exit_code_of(const process::ExitStatus& status) { return status.exited() ? status.code : -1; }

// Kills and reaps a client we no longer keep; its errors change nothing for the caller.
void discard(std::optional<ManagedPublicApiFrpcClient>& slot) {
  if (slot && slot->client) (void)slot->client->kill_and_wait();
  slot.reset();
}

}  // namespace

// A missing subdomain or URL is written as null instead of being left out, so the members are the
// same in every answer.
OrderedJson PublicApiTunnelStatus::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = enabled;
  j["subdomain"] = subdomain ? OrderedJson(*subdomain) : OrderedJson(nullptr);
  j["publicUrl"] = public_url ? OrderedJson(*public_url) : OrderedJson(nullptr);
  j["running"] = running;
  return j;
}

RuntimePublicApiTunnel::RuntimePublicApiTunnel() : RuntimePublicApiTunnel(PublicApiTunnelConfig{}) {}
RuntimePublicApiTunnel::RuntimePublicApiTunnel(PublicApiTunnelConfig config) : config_(std::move(config)) {}

// Only for a client known to be running: both flags are simply set to true and the stored settings
// are not consulted.
PublicApiTunnelStatus RuntimePublicApiTunnel::status_from_subdomain(const std::string& subdomain) const {
  return {true, subdomain, frp_tunnel::public_url_for_subdomain(config_.frp, subdomain), true};
}

// Leaves either a connected client in the slot or an error. Until the very end the new client is
// held only by this call, so each failing path has to deal with the process itself.
Result<PublicApiTunnelStatus> RuntimePublicApiTunnel::start(const framework::AppHandle& app,
                                                            const std::string& requested) {
  // From here on only the trimmed, lower-case form is used, so a request for " Blue " finds a
  // running client for "blue".
  auto subdomain = validate_public_api_subdomain(requested);
  if (!subdomain) return fail(subdomain.error());
  {
    // The block ends the lock before stop() below takes it again.
    auto lock = client.lock();
    if (!lock) return fail(kLockPoisoned);
    // A poll result means that the process has ended, so a dead client for the same subdomain is
    // not reused but falls through to a fresh start.
    if (auto& current = **lock; current && current->subdomain == *subdomain && current->client &&
                                !current->client->poll()) {
      return status_from_subdomain(*subdomain);
    }
  }
  // The old client ends before anything else is tried, so a failure further down leaves no tunnel
  // running.
  if (auto stopped = stop(); !stopped) return fail(stopped.error());
  // Checked before any file is written, so a refusal leaves no configuration behind.
  if (!config_.relay_port) return fail(kNoRelayPort);

  auto frpc_dir = frp_tunnel::frpc_data_dir(app);
  if (!frpc_dir) return fail(frpc_dir.error());
  auto executable = frp_tunnel::resolve_frpc_binary(config_.frp, *frpc_dir);
  if (!executable) return fail(executable.error());
  auto config_path =
      frp_tunnel::write_frpc_config(config_.frp, *frpc_dir, kTunnelName, *subdomain, *config_.relay_port);
  if (!config_path) return fail(config_path.error());

  const LogPaths logs = log_paths(*frpc_dir);
  std::error_code ec;
  fs::create_directories(logs.out.parent_path(), ec);
  if (ec) return fail("创建公网访问日志目录失败：" + ec.message());
  if (auto r = create_empty(logs.out); !r) return fail("创建 HTTP API 公网访问输出日志失败：" + r.error().text);
  if (auto r = create_empty(logs.err); !r) return fail("创建 HTTP API 公网访问错误日志失败：" + r.error().text);

  auto started = frp_tunnel::FrpcClient::start(*executable, *config_path, frp_tunnel::FrpcLogFiles{logs.out, logs.err});
  if (!started) return fail("启动 HTTP API 公网访问客户端失败：" + started.error().text);
  auto running = std::move(*started);

  // The wait runs without the lock, so status and stop are not held up by a slow connection. The
  // test passed in is this namespace's own, which also knows the router conflict text.
  const frp_tunnel::FrpcReport report = running->wait_connected(
      *config_.clock, config_.frp.connect_wait, config_.frp.poll_interval, is_frpc_public_subdomain_conflict_output);
  switch (report.outcome) {
    case frp_tunnel::FrpcOutcome::connected:
      break;
    case frp_tunnel::FrpcOutcome::conflict:
      (void)running->kill_and_wait();
      return fail(occupied_text(config_.frp, *subdomain));
    // The process has already ended, so there is nothing to kill. The message uses the first
    // meaningful log line, or the exit code when the logs say nothing useful, as in "状态码：1".
    case frp_tunnel::FrpcOutcome::exited: {
      const std::string output = read_public_api_frpc_output(logs.out, logs.err);
      const std::string detail = frp_tunnel::first_meaningful_line(output).value_or(
          "状态码：" + std::to_string(exit_code_of(report.status)));
      return fail("HTTP API 公网访问客户端启动后退出，" + detail + "。");
    }
    // The client is alive but never reported success, so it must be ended before returning.
    case frp_tunnel::FrpcOutcome::silent:
      (void)running->kill_and_wait();
      return fail(kNotConnected);
  }

  auto lock = client.lock();
  if (!lock) {
    // A client nobody holds would outlive every stop: end it here.
    (void)running->kill_and_wait();
    return fail(kLockPoisoned);
  }
  // Another start may have stored its client during the wait. It is killed here before the slot is
  // overwritten.
  discard(**lock);
  **lock = ManagedPublicApiFrpcClient{*subdomain, std::move(running)};
  return status_from_subdomain(*subdomain);
}

Status RuntimePublicApiTunnel::stop() {
  std::optional<ManagedPublicApiFrpcClient> taken;
  {
    auto lock = client.lock();
    if (!lock) return fail(kLockPoisoned);
    // Moving from an optional leaves it holding a moved-from value, so the slot is also reset to
    // count as empty.
    taken = std::move(**lock);
    (**lock).reset();
  }
  // Stopping when nothing runs succeeds, which lets start() call it without asking first.
  if (!taken || !taken->client) return {};
  if (auto r = taken->client->kill_and_wait(); !r) return fail("停止 HTTP API 公网访问客户端失败：" + r.error().text);
  return {};
}

// More than a query: a client that no longer fits the given subdomain, or has died, is taken out
// and ended. The enabled flag is only passed through, so a fitting client keeps running even while
// the switch is off.
Result<PublicApiTunnelStatus> RuntimePublicApiTunnel::status(bool enabled, const std::optional<std::string>& subdomain) {
  bool running = false;
  std::optional<ManagedPublicApiFrpcClient> dropped;
  {
    auto lock = client.lock();
    if (!lock) return fail(kLockPoisoned);
    auto& current = **lock;
    if (current) {
      // If the client serves "blue" and the settings now say "green", it is dropped and the answer
      // is not running.
      if (!subdomain || current->subdomain != *subdomain || !current->client || current->client->poll()) {
        dropped = std::move(current);
        current.reset();
      } else {
        running = true;
      }
    }
  }
  // The kill and wait happen without the lock.
  discard(dropped);
  PublicApiTunnelStatus s;
  s.enabled = enabled;
  s.subdomain = subdomain;
  if (subdomain) s.public_url = frp_tunnel::public_url_for_subdomain(config_.frp, *subdomain);
  s.running = running;
  return s;
}

// Returns the normalised form, which callers should use in place of their input. Length is checked
// before characters, and characters before the position of hyphens, so an input with several
// problems gets the first message in that order.
Result<std::string> validate_public_api_subdomain(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return fail("HTTP API 公网二级域名不能为空。");
  const std::string lower = text::ascii_lower(trimmed);
  // Counts bytes, so 32 ASCII characters pass, while eleven three-byte characters make 33 and get
  // this message instead of the one about characters.
  if (lower.size() >= 33) return fail("HTTP API 公网二级域名最长支持 32 位。");
  for (char c : lower) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return fail("HTTP API 公网二级域名仅支持小写字母、数字和短横线。");
    }
  }
  if (lower.front() == '-' || lower.back() == '-') return fail("HTTP API 公网二级域名不能以短横线开头或结尾。");
  return lower;
}

std::optional<std::string> generate_public_api_subdomain() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Bytes of 252 and above are drawn again, so every character is equally likely.
  for (int round = 0; round < 16 && out.size() < 6; ++round) {
    auto bytes = crypto::random_bytes(16);
    if (!bytes) return std::nullopt;
    for (std::uint8_t b : *bytes) {
      // 252 is 7 × 36, so each of the 36 characters is hit by exactly seven byte values. Byte 37,
      // for example, gives 37 % 36 = 1, the letter b.
      if (b >= 252 || out.size() == 6) continue;
      out += kAlphabet[b % kAlphabet.size()];
    }
  }
  // The rounds are limited, so a source that kept giving unusable bytes ends in no result and not
  // in an endless loop or a short name.
  if (out.size() != 6) return std::nullopt;
  return out;
}

// Only an unreadable document is an error. Missing settings or members of the wrong type fall back
// to switched off and no subdomain.
Result<PublicApiTunnelSettings> read_public_api_tunnel_settings(const framework::AppHandle& app) {
  auto doc = app_core::read_local_config_document(app);
  if (!doc) return fail(doc.error());
  PublicApiTunnelSettings settings;
  auto it = doc->items.find(std::string(app_core::kSettingsKey));
  if (it == doc->items.end() || !it->is_object()) return settings;
  if (auto e = it->find("publicApiExternalAccessEnabled"); e != it->end() && e->is_boolean()) {
    settings.enabled = e->get<bool>();
  }
  // The order sets the priority: a valid English name wins over the stored subdomain. An invalid
  // one is passed over, so "Al ice" with " Bob " gives "bob".
  for (const char* member : {"userEnglishName", "publicApiSubdomain"}) {
    auto m = it->find(member);
    if (m == it->end() || !m->is_string()) continue;
    if (auto valid = validate_public_api_subdomain(m->get<std::string>())) {
      settings.subdomain = std::move(*valid);
      break;
    }
  }
  return settings;
}

Status write_public_api_tunnel_settings(const framework::AppHandle& app, bool enabled,
                                        const std::optional<std::string>& subdomain) {
  auto written = app_core::update_local_config(app, [&](Json& items) -> Status {
    const std::string key(app_core::kSettingsKey);
    // Starts from the existing settings so that unrelated members survive; a value that is not an
    // object is replaced by a new one.
    Json settings = items.contains(key) && items[key].is_object() ? items[key] : Json::object();
    settings["publicApiExternalAccessEnabled"] = enabled;
    settings["publicApiSubdomain"] = subdomain ? Json(*subdomain) : Json(nullptr);
    items[key] = std::move(settings);
    return {};
  });
  if (!written) return fail(written.error());
  return {};
}

std::string read_public_api_frpc_output(const fs::path& out_log, const fs::path& err_log) {
  std::string text;
  if (auto out = files::read_all(out_log)) text += *out;
  if (auto err = files::read_all(err_log)) text += *err;
  return text;
}

bool is_frpc_public_subdomain_conflict_output(std::string_view output) {
  if (text::ascii_lower(output).find("router config conflict") != std::string::npos) return true;
  // The qualified name is needed: without it this function would call itself.
  return frp_tunnel::is_frpc_public_subdomain_conflict_output(output);
}

Result<PublicApiTunnelStatus> get_public_api_tunnel_status(const framework::AppHandle& app, std::string_view window) {
  if (auto r = app_core::require_hub(window); !r) return fail(r.error());
  auto settings = read_public_api_tunnel_settings(app);
  if (!settings) return fail(settings.error());
  return app.state<RuntimePublicApiTunnel>().status(settings->enabled, settings->subdomain);
}

// The settings change last in both directions, so they never claim a switch that did not happen.
Result<PublicApiTunnelStatus> set_public_api_tunnel_enabled(const framework::AppHandle& app, std::string_view window,
                                                            bool enabled) {
  if (auto r = app_core::require_hub(window); !r) return fail(r.error());
  auto settings = read_public_api_tunnel_settings(app);
  if (!settings) return fail(settings.error());
  auto& tunnel = app.state<RuntimePublicApiTunnel>();
  if (enabled) {
    std::optional<std::string> subdomain = settings->subdomain;
    // Generated only when the settings yield no valid subdomain. It is saved after a successful
    // start, so a failed first attempt does not fix the name.
    if (!subdomain) subdomain = generate_public_api_subdomain();
    if (!subdomain) return fail(kSubdomainGenerationFailed);
    auto started = tunnel.start(app, *subdomain);
    if (!started) return fail(started.error());
    if (auto w = write_public_api_tunnel_settings(app, true, subdomain); !w) return fail(w.error());
    return started;
  }
  if (auto stopped = tunnel.stop(); !stopped) return fail(stopped.error());
  // The subdomain is kept while switched off, so switching on again publishes the same address.
  if (auto w = write_public_api_tunnel_settings(app, false, settings->subdomain); !w) return fail(w.error());
  return tunnel.status(false, settings->subdomain);
}

}  // namespace tw::public_api_tunnel
