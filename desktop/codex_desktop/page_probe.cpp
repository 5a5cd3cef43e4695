/*
 * Decides whether the DevTools port belongs to Codex and which page on it to use.
 * probe_codex_cdp_state works inwards: who listens, whether each listener descends from a main
 * process and has the expected identity, then two HTTP queries, and finally the choice of one
 * page. The first step that fails fixes the outcome, so later steps can rely on earlier ones.
 * probe_codex_cdp and codex_page_websocket_url each run that probe afresh and fold its outcome
 * into a boolean or an address.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.hpp"
#include "desktop/codex_cdp/codex_cdp.hpp"
#include "desktop/codex_desktop/codex_desktop.hpp"

namespace tw::codex_desktop {

namespace {

// Null stands for a non-object, an absent member and a non-string alike. The pointer aims into the
// given JSON and must not outlive it.
const std::string* text_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool is_connect_failure(const http::Error& error) {
  return error.kind == http::ErrorKind::connect || error.kind == http::ErrorKind::timeout;
}

}  // namespace

Result<Json> read_probe_json(const http::Response& response, ProbeJsonShape shape, std::size_t limit) {
  // The announced length is checked first, then the bytes received, since a response may announce
  // none. With a limit of 262144, a body of exactly that size passes and one byte more fails.
  if (response.content_length && *response.content_length > limit) return fail("Codex 连接探针响应过大");
  if (response.body_state == http::BodyState::too_large || response.body.size() > limit) {
    return fail("Codex 连接探针响应过大");
  }
  if (response.body_state == http::BodyState::failed) return fail("读取 Codex 连接探针失败");
  auto parsed = parse_json(response.body);
  if (!parsed) return fail("Codex 连接探针 JSON 无效");
  if (shape == ProbeJsonShape::list && !parsed->is_array()) return fail("Codex 连接探针 JSON 无效");
  return std::move(*parsed);
}

bool is_trusted_browser_websocket_url(std::string_view url, std::uint16_t port) {
  return codex_cdp::check_devtools_url(url, codex_cdp::DevtoolsTargetKind::browser, port).address.has_value();
}

Result<std::optional<std::string>> select_codex_page_websocket_url(const std::vector<Json>& entries,
                                                                   const CodexDesktopSettings& settings) {
  std::vector<std::string> found;
  for (const auto& entry : entries) {
    const std::string* type = text_member(entry, "type");
    const std::string* title = text_member(entry, "title");
    const std::string* url = text_member(entry, "url");
    const std::string* socket = text_member(entry, "webSocketDebuggerUrl");
    if (type == nullptr || title == nullptr || url == nullptr || socket == nullptr) continue;
    if (*type != "page" || *title != "Codex") continue;
    if (!codex_cdp::is_codex_main_page_url(*url, settings.vendor_web_host)) continue;
    if (!codex_cdp::check_devtools_url(*socket, codex_cdp::DevtoolsTargetKind::page, settings.port).address) continue;
    found.push_back(*socket);
  }
  // Two matches fail instead of taking the first, as nothing here tells which window is meant. No
  // match is a success holding an empty optional, which the probe reports as page_not_ready.
  if (found.size() > 1) return fail("发现多个 Codex 主页面，无法安全选择发送目标");
  if (found.empty()) return std::optional<std::string>();
  return std::optional<std::string>(found.front());
}

// settings is copied into settings_ and moved into inspector_. Members initialise in declaration
// order, so settings_ must be declared first or it would copy a moved-from object. The clock is
// kept by address and must outlive the driver.
CodexDesktopDriver::CodexDesktopDriver(CodexDesktopSettings settings, std::shared_ptr<platform::ProgramRunner> runner,
                                       std::shared_ptr<platform::ProcessInfo> processes,
                                       std::shared_ptr<platform::CodeSigning> signing,
                                       std::shared_ptr<RunningTaskSource> tasks, const Clock& clock)
    : settings_(settings),
      inspector_(std::move(settings), std::move(runner), std::move(processes), std::move(signing)),
      tasks_(std::move(tasks)),
      clock_(&clock) {}

bool CodexDesktopDriver::port_is_open() {
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return false;
  const int fd = socket.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings_.port);
  // inet_pton takes only numeric IPv4, so a name such as localhost would make the port count as
  // closed.
  if (::inet_pton(AF_INET, settings_.loopback.c_str(), &address.sin_addr) != 1) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  int ready = ::poll(&p, 1, static_cast<int>(settings_.port_check_timeout.count()));
  if (ready != 1) return false;
  // Writable means only that the attempt has ended; a refused connect wakes poll too, and SO_ERROR
  // tells the two apart.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

CodexCdpProbeState CodexDesktopDriver::probe_codex_cdp_state() {
  using enum ProbeOutcome;
  auto state = [](ProbeOutcome o) { return CodexCdpProbeState{o, {}}; };

  auto listeners = inspector_.listener_pids_on_port();
  if (!listeners) return state(process_check_failed);
  // If no listener is listed but a connect succeeds, the port has an owner that could not be
  // identified, so the check counts as failed and the port is not called closed.
  if (listeners->empty()) return state(port_is_open() ? process_check_failed : port_closed);

  auto mains = inspector_.codex_main_pids();
  if (!mains) return state(process_check_failed);
  if (mains->empty()) return state(untrusted_listener);
  // One stranger beside a genuine Codex process is enough for untrusted_listener. A lookup that
  // itself fails gives process_check_failed, which keeps "could not tell" apart from "not Codex".
  for (pid_t listener : *listeners) {
    auto chain = inspector_.process_parent_chain_to_main(listener, *mains);
    if (!chain) return state(process_check_failed);
    if (!*chain) return state(untrusted_listener);
    auto path = inspector_.process_executable_path(listener);
    if (!path) return state(process_check_failed);
    auto signature = inspector_.code_signature_identity(*path);
    if (!signature) return state(process_check_failed);
    if (!inspector_.is_trusted_codex_identity(TrustForm::listener, *path, *signature)) return state(untrusted_listener);
  }

  http::Options options;
  options.connect_timeout = settings_.probe_http_timeout;
  options.total_timeout = settings_.probe_http_timeout;
  options.max_body = settings_.probe_body_limit;
  http::Request request;
  request.host = settings_.loopback;
  request.port = settings_.port;

  request.target = "/json/version";
  auto version = http::fetch(request, options);
  // A connect error or timeout counts as port_closed here, as the listener may have gone since the
  // process checks. For /json/list the port has just answered, so any fetch failure gives
  // untrusted_listener.
  if (!version) return state(is_connect_failure(version.error()) ? port_closed : untrusted_listener);
  if (version->status < 200 || version->status > 299) return state(untrusted_listener);
  auto version_json = read_probe_json(*version, ProbeJsonShape::any, settings_.probe_body_limit);
  if (!version_json) return state(untrusted_listener);
  const std::string* browser = text_member(*version_json, "Browser");
  const std::string* browser_socket = text_member(*version_json, "webSocketDebuggerUrl");
  // The bare prefix is seven characters and passes; the version after it is not examined.
  if (browser == nullptr || browser->size() < 7 || !browser->starts_with("Chrome/")) return state(untrusted_listener);
  if (browser_socket == nullptr || !is_trusted_browser_websocket_url(*browser_socket, settings_.port)) {
    return state(untrusted_listener);
  }

  request.target = "/json/list";
  auto list = http::fetch(request, options);
  if (!list || list->status < 200 || list->status > 299) return state(untrusted_listener);
  auto entries = read_probe_json(*list, ProbeJsonShape::list, settings_.probe_body_limit);
  if (!entries) return state(untrusted_listener);
  // The list shape has ensured an array; iterating an object would yield its member values
  // instead.
  std::vector<Json> items(entries->begin(), entries->end());
  auto selected = select_codex_page_websocket_url(items, settings_);
  if (!selected) return state(ambiguous_page);
  if (!*selected) return state(page_not_ready);
  return CodexCdpProbeState{ready, std::move(**selected)};
}

Result<bool> CodexDesktopDriver::probe_codex_cdp() {
  auto probed = probe_codex_cdp_state();
  switch (probed.outcome) {
    case ProbeOutcome::ready: return true;
    // Neither outcome is an error: Codex may simply not be up yet, so the caller gets a plain
    // false.
    case ProbeOutcome::port_closed:
    case ProbeOutcome::page_not_ready: return false;
    case ProbeOutcome::ambiguous_page:
      return fail(kAmbiguousPageText);
    case ProbeOutcome::untrusted_listener:
      return fail(kUntrustedListenerText);
    case ProbeOutcome::process_check_failed: break;
  }
  return fail(kProcessCheckFailedText);
}

Result<std::optional<std::string>> CodexDesktopDriver::codex_page_websocket_url() {
  auto probed = probe_codex_cdp_state();
  switch (probed.outcome) {
    case ProbeOutcome::ready: return std::optional<std::string>(std::move(probed.websocket_url));
    // An empty optional says there is no page to talk to yet, while the outcomes below become
    // errors.
    case ProbeOutcome::port_closed:
    case ProbeOutcome::page_not_ready: return std::optional<std::string>();
    case ProbeOutcome::ambiguous_page:
      return fail(kAmbiguousPageText);
    case ProbeOutcome::untrusted_listener:
      return fail(kUntrustedListenerText);
    case ProbeOutcome::process_check_failed: break;
  }
  return fail(kProcessCheckFailedText);
}

}  // namespace tw::codex_desktop
