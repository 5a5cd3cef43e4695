#pragma once
// The DevTools front proxy's one listed page, found as the driver's probe would find it (the probe
// has tests of its own), for tests that submit through the page double.

#include <cstdint>
#include <optional>
#include <string>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "desktop/codex_cdp/codex_cdp.hpp"

namespace tw::testing::codex_page {

class ProxyPageLocator final : public codex_cdp::CodexPageLocator {
 public:
  explicit ProxyPageLocator(std::uint16_t port) : port_(port) {}
  Result<std::optional<std::string>> codex_page_websocket_url() override {
    http::Request req;
    req.host = "127.0.0.1";
    req.port = port_;
    req.target = "/json/list";
    auto res = http::fetch(req, http::Options{});
    if (!res) return fail("probe failed");
    auto list = parse_json(res->body);
    if (!list || !list->is_array()) return fail("probe failed");
    for (const auto& e : *list) {
      if (e.value("title", "") == "Codex" && e.value("type", "") == "page") {
        return std::optional<std::string>(e.value("webSocketDebuggerUrl", ""));
      }
    }
    return std::optional<std::string>();
  }

 private:
  std::uint16_t port_;
};

}  // namespace tw::testing::codex_page
