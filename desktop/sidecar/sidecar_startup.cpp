#include "desktop/sidecar/detail/sidecar_startup.hpp"

#include <chrono>
#include <thread>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "desktop/app_core/app_core.hpp"
#include "desktop/sidecar/detail/public_api_token.hpp"
#include "desktop/sidecar/detail/sidecar_process.hpp"

namespace tw::sidecar {

namespace {

using app_core::DesktopErrorCode;
using app_core::DesktopOperation;

constexpr std::size_t kReloadBodyChars = 500;
constexpr std::size_t kErrorMessageChars = 500;
constexpr std::string_view kEmptyCatalog = "[]";

Result<ModelCatalogText> catalog_text(const framework::AppHandle& app, const SidecarPeers& peers) {
  if (!peers.catalog_json) return ModelCatalogText{std::string(kEmptyCatalog)};
  return peers.catalog_json(app);
}

void record_reload_failure(const framework::AppHandle& app) {
  (void)app_core::record_desktop_error(app, DesktopErrorCode::SIDECAR_MODEL_RELOAD_FAILED,
                                       DesktopOperation::sidecar_model_catalog_reload);
}

// Sends the catalog built just now, then wipes its keys; a failure is only recorded.
void push_catalog(const framework::AppHandle& app, Result<ModelCatalogText> catalog) {
  const Status reloaded = catalog ? reload_sidecar_model_catalog(app, catalog->json) : Status(fail(catalog.error()));
  if (catalog) wipe(catalog->json);
  if (!reloaded) record_reload_failure(app);
}

// Autostart can come before the keyring is unlocked: the models went in disabled, and the hub
// shows them enabled. The catalog is built again until the store answers for every model, then
// pushed once; a shutdown ends the wait.
void push_catalog_once_keys_answer(const framework::AppHandle& app) {
  auto& sidecar = app.state<RuntimeSidecar>();
  while (sidecar.pause_unless_stopping(sidecar.settings().catalog_retry_pause)) {
    auto catalog = catalog_text(app, sidecar.peers());
    if (!catalog) continue;
    if (catalog->keys_unavailable) {
      wipe(catalog->json);
      continue;
    }
    push_catalog(app, std::move(catalog));
    return;
  }
}

void notify_hub(const framework::AppHandle& app, const SidecarPeers& peers, const std::string& message) {
  if (peers.hub_notice) {
    peers.hub_notice(app, message, "error");
  } else {
    default_hub_notice(app, message, "error");
  }
}

void record_start_failure(const framework::AppHandle& app, const SidecarPeers& peers, DesktopErrorCode code) {
  const Error recorded = app_core::record_desktop_error(app, code, DesktopOperation::sidecar_background_start);
  notify_hub(app, peers, recorded.text);
}

}  // namespace

void start_sidecar_in_background(const framework::AppHandle& app) {
  auto& sidecar = app.state<RuntimeSidecar>();
  // A manager built without a private RPC server has nothing to hand a sidecar, so no start is
  // attempted (and none is reported); with the server wired in, its refusal is a start failure.
  if (!sidecar.peers().private_rpc_bootstrap) return;
  auto catalog = catalog_text(app, sidecar.peers());
  if (!catalog) {
    record_start_failure(app, sidecar.peers(), DesktopErrorCode::MODEL_CATALOG_LOAD_FAILED);
    return;
  }
  auto token = sidecar.start(app, catalog->json);
  wipe(catalog->json);
  if (!token) {
    record_start_failure(app, sidecar.peers(), DesktopErrorCode::SIDECAR_START_FAILED);
    return;
  }
  {
    // A token the hub set while the start ran belonged to no sidecar of this run.
    auto slot = app.state<RuntimePublicApiToken>().token.lock();
    if (!slot) {
      record_start_failure(app, sidecar.peers(), DesktopErrorCode::SIDECAR_TOKEN_STORE_FAILED);
      return;
    }
    **slot = std::move(*token);
  }
  if (catalog->keys_unavailable) push_catalog_once_keys_answer(app);
}

bool own_sidecar_listens(const SidecarSettings& settings, const OwnSidecarPid& own_child) {
  const std::optional<pid_t> pid = own_child ? own_child() : std::nullopt;
  if (!pid) return false;
  auto listens = port_listener_is(settings.proc_root, settings.port, *pid);
  return listens && *listens;
}

Status wait_for_public_api_health(const SidecarSettings& settings, const OwnSidecarPid& own_child) {
  const Clock& clock = *settings.clock;
  const auto deadline = clock.now() + settings.public_health_deadline;
  http::Request request;
  request.host = settings.loopback;
  request.port = settings.port;
  request.target = "/health";
  request.headers = {{"Accept", "application/json"}};
  http::Options options;
  options.connect_timeout = settings.public_health_http_timeout;
  options.total_timeout = settings.public_health_http_timeout;
  while (clock.now() < deadline) {
    // A squatter on the port gets not even the health request; an answer counts only when our own
    // child still held the port after giving it.
    if (own_sidecar_listens(settings, own_child)) {
      auto answer = http::fetch(request, options);
      if (answer && answer->status / 100 == 2 && is_sidecar_health_answer(answer->body) &&
          own_sidecar_listens(settings, own_child)) {
        return {};
      }
    }
    clock.sleep_for(settings.public_health_pause);
  }
  return fail(kPublicApiStillStarting);
}

Status wait_for_public_api_health(const framework::AppHandle& app) {
  const auto& sidecar = app.state<RuntimeSidecar>();
  return wait_for_public_api_health(sidecar.settings(), [&sidecar] { return sidecar.running_child_pid(); });
}

Status reload_sidecar_model_catalog(const framework::AppHandle& app, std::string_view catalog_json) {
  auto& sidecar = app.state<RuntimeSidecar>();
  const SidecarSettings& settings = sidecar.settings();
  auto secret = sidecar.peers().control_secret
                    ? sidecar.peers().control_secret(app)
                    : Result<std::string>(fail("私有 RPC 尚未启动，无法读取内部控制密钥"));
  if (!secret) return fail(secret.error());
  struct WipeSecret {
    std::string& s;
    ~WipeSecret() { wipe(s); }
  } wipe_secret{*secret};

  auto catalog = parse_json(catalog_json);
  if (!catalog) return fail("解析 sidecar 模型注册表失败：" + catalog.error().text);
  // The secret and the keys go only to the child we started, while it runs.
  auto running = sidecar.child_running();
  if (!running || !*running) return fail("sidecar 模型目录热更新请求失败：sidecar 未运行");

  http::Request request;
  request.method = "POST";
  request.host = settings.loopback;
  request.port = settings.port;
  request.target = "/internal/model-catalog/reload";
  request.headers = {{"Accept", "application/json"},
                     {"X-Tidewell-Internal-Secret", *secret},
                     {"Content-Type", "application/json"}};
  request.body = dump_json(Json{{"modelCatalog", std::move(*catalog)}});
  http::Options options;
  options.connect_timeout = settings.reload_timeout;
  options.total_timeout = settings.reload_timeout;
  auto answer = http::fetch(request, options);
  wipe(request.body);
  wipe(request.headers[1].value);
  if (!answer) return fail("sidecar 模型目录热更新请求失败：" + answer.error().text);
  if (answer->status / 100 == 2) return {};
  const std::string body =
      answer->body_state == http::BodyState::complete ? text::sanitize_utf8(answer->body) : std::string();
  return fail("sidecar 模型目录热更新失败：" + std::to_string(answer->status) + "；" +
              std::string(text::take_chars(body, kReloadBodyChars)));
}

void refresh_sidecar_model_catalog_in_background(const framework::AppHandle& app) {
  const auto body = [app] {
    push_catalog(app, catalog_text(app, app.state<RuntimeSidecar>().peers()));
  };
  app.spawn_blocking(body);
}

Error parse_public_api_error_message(unsigned status, std::string_view body) {
  std::string code = status == 401 ? "401" : "HTTP_ERROR";
  std::string message = "Tidewell HTTP 服务请求失败。";
  std::optional<std::string> request_id;
  if (auto parsed = parse_json(body); parsed && parsed->is_object()) {
    if (const Json* error = find_member(*parsed, "error"); error != nullptr && error->is_object()) {
      if (const Json* c = find_member(*error, "code"); c != nullptr && c->is_string()) code = c->get<std::string>();
      if (const Json* m = find_member(*error, "message"); m != nullptr && m->is_string()) {
        message = m->get<std::string>();
      }
      if (const Json* r = find_member(*error, "requestId"); r != nullptr && r->is_string() &&
                                                             !r->get_ref<const std::string&>().empty()) {
        request_id = r->get<std::string>();
      }
    }
  }
  const std::string_view shown = text::take_chars(message, kErrorMessageChars);
  std::string text = request_id ? with_code_and_request_id(shown, code, *request_id) : with_code(shown, code);
  return Error{std::move(code), std::move(text)};
}

bool is_public_api_empty_result_error(const Error& error) { return error.has_code("UPSTREAM_EMPTY_RESULT"); }

void default_hub_notice(const framework::AppHandle& app, const std::string& message, std::string_view state) {
  app.spawn([app, message, state = std::string(state)] {
    // The application's clock: a notice due after the run has ended is not waited for.
    app.clock().sleep_for(std::chrono::milliseconds(180));
    (void)app.emit_to("hub", "hub-show-notice", Json{{"message", message}, {"state", state}});
  });
}

}  // namespace tw::sidecar
