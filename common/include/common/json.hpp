#pragma once
// JSON from outside the process is parsed here and nowhere else: bounded depth, optional refusal of
// duplicate member names, no exceptions escaping, and messages that never quote the input (they
// may reach logs).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tw {

using Json = nlohmann::json;                // members sorted by name
using OrderedJson = nlohmann::ordered_json;  // members in insertion order

struct JsonLimits {
  std::size_t max_depth = 64;
  bool reject_duplicate_keys = false;
  // Members of the root object that may appear only once, when repeats are otherwise allowed.
  std::vector<std::string_view> unique_root_members{};
  // Containers nested deeper than this are checked like the rest of the text but not kept: each
  // outermost one of them becomes null. For documents whose callers never look that deep, so that
  // a deep document parses without building (or later walking) its depths.
  std::size_t keep_depth = SIZE_MAX;
};

// Parses exactly one JSON value (white space around it allowed). The error text names the kind of
// fault and its byte offset, never the offending text.
Result<Json> parse_json(std::string_view text, JsonLimits limits = {});
Result<OrderedJson> parse_ordered_json(std::string_view text, JsonLimits limits = {});

// Serialises without throwing on invalid UTF-8 in strings (replaced by U+FFFD).
std::string dump_json(const Json& value, int indent = -1);
std::string dump_json(const OrderedJson& value, int indent = -1);
// Appends `text` as a JSON string, byte for byte as `dump_json` writes it, without making a value
// of it when nothing in it needs escaping. Throws only what allocation throws.
void append_json_string(std::string& out, std::string_view text);

// Typed member access that reports a wrong type instead of defaulting silently.
const Json* find_member(const Json& object, std::string_view name);

}  // namespace tw
