#pragma once
// Checks of the DevTools addresses the driver is willing to talk to: plain websocket, loopback
// host, the Codex port named explicitly, a page (or browser) path with a target id, and nothing
// else (no credentials, query or fragment).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::codex_cdp {

enum class DevtoolsTargetKind { page, browser };

struct DevtoolsAddress {
  std::string host;    // as normalised: "127.0.0.1" or "localhost"
  std::uint16_t port = 0;
  std::string target;  // the path, e.g. "/devtools/page/ABC"
};

enum class DevtoolsUrlProblem { invalid, untrusted };

struct DevtoolsUrlCheck {
  std::optional<DevtoolsAddress> address;
  DevtoolsUrlProblem problem = DevtoolsUrlProblem::invalid;
};

DevtoolsUrlCheck check_devtools_url(std::string_view text, DevtoolsTargetKind kind, std::uint16_t port);

// The Codex page's own address: scheme "app", one of the accepted hosts, path "/index.html", at
// most a query after it, and no "initialRoute=" anywhere (secondary windows carry one).
bool is_codex_main_page_url(std::string_view text, std::string_view vendor_web_host);

}  // namespace tw::codex_cdp
