#pragma once
// Base addresses of private models: the validation rules, the part of an address a key is bound
// to, and the request target of the probe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tw::private_models {

// Rules 6 to 9 of the save validation on the trimmed text; `openai` picks the scheme rule.
Status validate_base_url(std::string_view base_url, bool openai);

// The text without every trailing "/".
std::string strip_trailing_slashes(std::string_view s);

// Where a request to the address goes: scheme and host lower-cased, the port made explicit. Two
// addresses with the same origin reach the same server.
struct UrlOrigin {
  std::string scheme;
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

// The probe's connection: origin, the Host header value and the path the request is sent to.
struct ProbeTarget {
  UrlOrigin origin;
  std::string host_header;
  std::string target;
};
std::optional<ProbeTarget> probe_target(std::string_view base_url, std::string_view suffix);

}  // namespace tw::private_models
