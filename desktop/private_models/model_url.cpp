/*
 * Decides whether a model's base address may be stored, and reduces an address to its scheme, host
 * and port or to the parts a probe request needs. The check and the origin trim the text, turn
 * backslashes into slashes and parse that copy; the parsed view points into the copy, so the copy
 * has to stay alive as long as the view is read. The probe target joins base and suffix first and
 * takes its origin from the joined address, and an address that does not parse gives no value.
 */
#include "desktop/private_models/detail/model_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <vector>

#include "common/text.hpp"

namespace tw::private_models {

namespace {

namespace urls = boost::urls;

// The special schemes read "\" as "/", so an address with a backslash parses and is then refused
// by the form rule, as a browser's parser would have it.
std::string as_parsed(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// IP hosts are printed from their parsed value, so [0:0:0:0:0:0:0:1] and [::1] give the same text.
std::string lower_host(const urls::url_view& u) {
  if (u.host_type() == urls::host_type::ipv6) return u.host_ipv6_address().to_string();
  if (u.host_type() == urls::host_type::ipv4) return u.host_ipv4_address().to_string();
  return text::ascii_lower(u.encoded_host().decode());
}

bool loopback_host(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_uint() == 0x7F000001u;
    case urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case urls::host_type::name:
      return text::ascii_lower(u.encoded_host().decode()) == "localhost";
    default:
      return false;
  }
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  return 80;
}

}  // namespace

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Status validate_base_url(std::string_view raw, bool openai) {
  const std::string_view base = text::trim(raw);
  const std::string parsed_text = as_parsed(base);
  auto parsed = urls::parse_uri(parsed_text);
  if (!parsed) return fail("模型 Base URL 不是合法 URL");
  const urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return fail("模型 Base URL 缺少主机");

  const std::string scheme = text::ascii_lower(u.scheme());
  const std::string lowered = text::ascii_lower(base);
  // A bare "?" or "#" already counts as a query or fragment. The backslash is looked for in
  // `base`, because `parsed_text` no longer holds one.
  const bool form_ok = !u.has_userinfo() && !u.has_query() && !u.has_fragment() &&
                       lowered.find("%2e") == std::string::npos && base.find('\\') == std::string_view::npos &&
                       // Trailing "/" are dropped when the address is stored, so only inner ones count.
                       strip_trailing_slashes(u.encoded_path()).find("//") == std::string::npos;
  if (openai) {
    const bool scheme_ok = scheme == "https" || (scheme == "http" && loopback_host(u));
    if (!scheme_ok || !form_ok) {
      return fail("公网模型 Base URL 必须为无凭据 HTTPS；仅本机回环地址允许 HTTP，且禁止 query/fragment");
    }
  } else if ((scheme != "ws" && scheme != "wss") || !form_ok) {
    return fail("实时 ASR WebSocket 地址必须为无凭据 ws/wss，且禁止 query/fragment");
  }

  std::vector<std::string> pieces;
  // Empty segments are left out, so "/v1/models/" still ends with "models". The comparison keeps
  // case, and "/v1/CHAT/COMPLETIONS" passes.
  for (auto seg : u.encoded_segments()) {
    if (!seg.empty()) pieces.emplace_back(seg);
  }
  auto ends_with = [&](std::initializer_list<std::string_view> tail) {
    if (pieces.size() < tail.size()) return false;
    std::size_t i = pieces.size() - tail.size();
    for (auto t : tail) {
      if (pieces[i++] != t) return false;
    }
    return true;
  };
  bool traversal = false;
  for (const auto& p : pieces) traversal = traversal || p == "." || p == "..";
  if (traversal || ends_with({"chat", "completions"}) || ends_with({"audio", "transcriptions"}) || ends_with({"models"})) {
    return fail("模型 Base URL 包含路径穿越或固定 endpoint");
  }
  return {};
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  const std::string parsed_text = as_parsed(text::trim(url));
  auto parsed = urls::parse_uri(parsed_text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  UrlOrigin o;
  o.scheme = text::ascii_lower(parsed->scheme());
  o.host = lower_host(*parsed);
  if (parsed->has_port() && !parsed->port().empty()) {
    const auto n = parsed->port_number();
    // Boost also answers 0 for a port that does not fit 16 bits, so ":70000" gives no origin
    // either.
    if (n == 0) return std::nullopt;
    o.port = n;
  } else {
    o.port = default_port(o.scheme);
  }
  return o;
}

std::optional<ProbeTarget> probe_target(std::string_view base_url, std::string_view suffix) {
  const std::string address = strip_trailing_slashes(text::trim(base_url)) + std::string(suffix);
  auto origin = url_origin(address);
  if (!origin) return std::nullopt;
  // This parse takes the address as it stands, so one with a backslash gets an origin above but no
  // target here.
  auto parsed = urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  ProbeTarget t;
  t.origin = *origin;
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.target = std::string(parsed->encoded_path());
  if (t.target.empty()) t.target = "/";
  return t;
}

}  // namespace tw::private_models
