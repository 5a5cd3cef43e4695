/*
 * Accepts only narrow forms of two kinds of address, parsed with Boost.URL. A DevTools websocket
 * address must name this machine, the expected port and a target of the requested kind; a page
 * address must be the app's own index page. Neither check keeps any state.
 */
#include "desktop/codex_cdp/detail/devtools_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/text.hpp"

namespace tw::codex_cdp {

namespace urls = boost::urls;

namespace {

// Strips the prefix as often as it repeats: "/devtools/page/AB" leaves "AB" and passes, while the
// prefix alone or doubled leaves nothing and is refused.
bool has_target_after_prefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return !path.empty();
}

}  // namespace

DevtoolsUrlCheck check_devtools_url(std::string_view text, DevtoolsTargetKind kind, std::uint16_t port) {
  DevtoolsUrlCheck result;
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    result.problem = DevtoolsUrlProblem::invalid;
    return result;
  }
  // Set ahead of the checks, so that each early return below reports it.
  result.problem = DevtoolsUrlProblem::untrusted;
  urls::url u(*parsed);
  u.normalize();
  if (text::ascii_lower(u.scheme()) != "ws") return result;
  if (!u.has_authority() || u.has_userinfo()) return result;
  if (u.has_query() || u.has_fragment()) return result;
  std::string host;
  if (u.host_type() == urls::host_type::ipv4) {
    host = u.host_address();
    if (host != "127.0.0.1") return result;
  } else if (u.host_type() == urls::host_type::name) {
    host = text::ascii_lower(u.encoded_host());
    if (host != "localhost") return result;
  } else {
    return result;
  }
  // The port must be written out; no scheme default stands in for it.
  if (!u.has_port() || u.port().empty() || u.port_number() != port) return result;
  std::string path(u.encoded_path());
  std::string_view prefix = kind == DevtoolsTargetKind::page ? "/devtools/page/" : "/devtools/browser/";
  if (!has_target_after_prefix(path, prefix)) return result;
  result.address = DevtoolsAddress{host, port, path};
  return result;
}

bool is_codex_main_page_url(std::string_view text, std::string_view vendor_web_host) {
  if (text.find("initialRoute=") != std::string_view::npos) return false;
  auto parsed = urls::parse_uri(text);
  if (!parsed) return false;
  urls::url u(*parsed);
  if (text::ascii_lower(u.scheme()) != "app") return false;
  if (!u.has_authority() || u.has_userinfo() || u.has_port()) return false;
  std::string host = text::ascii_lower(u.encoded_host());
  // Without the empty() test, an unset vendor host would match an address whose host is empty.
  if (host != "-" && host != "codex" && (vendor_web_host.empty() || host != text::ascii_lower(vendor_web_host)))
    return false;
  if (u.encoded_path() != "/index.html") return false;
  // Anything may follow a "?", a fragment included; a fragment alone is not the main page.
  if (u.has_fragment() && !u.has_query()) return false;
  return true;
}

}  // namespace tw::codex_cdp
