#include "desktop/public_api_tunnel/public_api_tunnel.hpp"

#include "common/text.hpp"
#include "desktop/app_core/local_config.hpp"

namespace tw::public_api_tunnel {

Result<PublicApiTunnelStatus> RuntimePublicApiTunnel::start(const framework::AppHandle&, const std::string& subdomain) {
  // The tunnel client comes with the tunnel subsystem; until then nothing runs.
  if (!client.lock()) return fail("HTTP API 公网访问状态锁已损坏");
  return PublicApiTunnelStatus{true, subdomain, "", false};
}

Status RuntimePublicApiTunnel::stop() {
  auto lock = client.lock();
  if (!lock) return fail("HTTP API 公网访问状态锁已损坏");
  (*lock)->reset();
  return {};
}

bool is_valid_public_subdomain(const std::string& s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Result<PublicApiTunnelSettings> read_public_api_tunnel_settings(const framework::AppHandle& app) {
  auto doc = app_core::read_local_config_document(app);
  if (!doc) return fail(doc.error());
  PublicApiTunnelSettings settings;
  auto it = doc->items.find(std::string(app_core::kSettingsKey));
  if (it == doc->items.end() || !it->is_object()) return settings;
  if (auto e = it->find("publicApiExternalAccessEnabled"); e != it->end() && e->is_boolean()) settings.enabled = e->get<bool>();
  if (auto s = it->find("publicApiSubdomain"); s != it->end() && s->is_string()) {
    auto value = text::ascii_lower(text::trim(s->get<std::string>()));
    if (is_valid_public_subdomain(value)) settings.subdomain = value;
  }
  return settings;
}

}  // namespace tw::public_api_tunnel
