// The stored record's JSON forms, the save request's reader and its validation.

#include <array>
#include <cstdint>

#include "common/text.hpp"
#include "desktop/private_models/detail/model_url.hpp"
#include "desktop/private_models/private_models.hpp"

namespace tw::private_models {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Code points of a text already made valid UTF-8.
std::vector<char32_t> code_points(std::string_view s) {
  // Cleaning the text first lets the loop take each character's length from its lead byte alone.
  const std::string clean = text::sanitize_utf8(s);
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < clean.size();) {
    const auto c = static_cast<unsigned char>(clean[i]);
    // The lead byte gives the number of continuation bytes: below 0x80 none, below 0xE0 one, below
    // 0xF0 two, otherwise three.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits. For "é", bytes C3 A9, the lead gives 3, and 3 shifted
    // by six with 0x29 added gives 0xE9. The size check keeps the loop from reading past the end.
    for (int k = 1; k <= extra && i + k < clean.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// Looks at code points, because the bytes 0x80 to 0x9F also occur inside ordinary characters: "À"
// is C3 80, yet its code point is 0xC0 and passes. Rejected are the values below 0x20 and those
// from 0x7F to 0x9F.
bool has_control_character(std::string_view s) {
  for (char32_t cp : code_points(s)) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the 8-4-4-4-12 layout, with hyphens at offsets 8, 13, 18 and 23 and hex digits of either
// case elsewhere. The version and variant digits are not examined.
bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// The length selects the form: 32 for bare digits, 36 with hyphens, 38 for the hyphenated form in
// braces, and 45 for the nine-character "urn:uuid:" prefix followed by 36. The prefix must be
// lower case.
bool uuid_text(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (s.size() == 36) return hyphenated_uuid(s);
  if (s.size() == 38) return s.front() == '{' && s.back() == '}' && hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45) return s.substr(0, 9) == "urn:uuid:" && hyphenated_uuid(s.substr(9));
  return false;
}

// The index counts from zero, so a fault in the first record is reported as item 0.
Error member_error(std::size_t index, std::string_view member, std::string_view fault) {
  return plain_error("第 " + std::to_string(index) + " 项的字段 `" + std::string(member) + "` " + std::string(fault));
}

}  // namespace

// Everything except asr is written as "text", so a new enumerator would need its own branch here
// and in capability_from().
std::string_view capability_name(PrivateModelCapability capability) {
  return capability == PrivateModelCapability::asr ? "asr" : "text";
}

// The match is exact and case-sensitive. An unknown name gives no value, and the file reader and
// the request reader each word their own error.
std::optional<PrivateModelCapability> capability_from(std::string_view name) {
  if (name == "asr") return PrivateModelCapability::asr;
  if (name == "text") return PrivateModelCapability::text;
  return std::nullopt;
}

// Used for the file and for replies to the page alike, so it leaves out api_key and carries only
// the flag. The order of assignment is the order of the members in the output.
OrderedJson record_to_json(const PrivateModelRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["displayName"] = r.display_name;
  o["capability"] = std::string(capability_name(r.capability));
  o["enabled"] = r.enabled;
  o["isDefault"] = r.is_default;
  o["provider"] = r.provider;
  // Empty values are left out rather than written as empty strings; parse_metadata() accepts their
  // absence and leaves the fields empty, so a record survives the round trip.
  if (!r.vendor_key.empty()) o["vendorKey"] = r.vendor_key;
  if (!r.model_key.empty()) o["modelKey"] = r.model_key;
  o["baseUrl"] = r.base_url;
  o["modelName"] = r.model_name;
  o["hasApiKey"] = r.has_api_key;
  return o;
}

std::string serialize_metadata(const std::vector<PrivateModelRecord>& records) {
  OrderedJson array = OrderedJson::array();
  for (const auto& r : records) {
    // A key that the credential store refused to take stays where it was until a later read moves
    // it: dropping it here would lose it.
    if (r.api_key.empty()) {
      array.push_back(record_to_json(r));
      continue;
    }
    const OrderedJson plain = record_to_json(r);
    OrderedJson o = OrderedJson::object();
    for (const auto& [name, value] : plain.items()) {
      // The object keeps insertion order, so the key lands directly before hasApiKey.
      // record_to_json() writes that member for each record, which means the key cannot be
      // skipped.
      if (name == "hasApiKey") o["apiKey"] = r.api_key;
      o[name] = value;
    }
    array.push_back(std::move(o));
  }
  return dump_json(array, 2);
}

// Stops at the first fault and returns no partial list, so a damaged file is not mistaken for a
// shorter one. Members it does not know are ignored and disappear when the file is next written.
Result<std::vector<PrivateModelRecord>> parse_metadata(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return fail("顶层必须是 JSON 数组");
  std::vector<PrivateModelRecord> out;
  std::size_t index = 0;
  for (const auto& item : *parsed) {
    if (!item.is_object()) return fail("第 " + std::to_string(index) + " 项必须是 JSON 对象");
    PrivateModelRecord r;
    // An absent optional member leaves the field as it was. An explicit null counts as a wrong
    // type here, unlike in parse_save_request().
    auto text_member = [&](const char* name, bool required, std::string& into) -> Status {
      auto it = item.find(name);
      if (it == item.end()) {
        if (required) return fail(member_error(index, name, "缺失"));
        return {};
      }
      if (!it->is_string()) return fail(member_error(index, name, "必须是字符串"));
      into = it->get<std::string>();
      return {};
    };
    auto bool_member = [&](const char* name, bool required, bool& into) -> Status {
      auto it = item.find(name);
      if (it == item.end()) {
        if (required) return fail(member_error(index, name, "缺失"));
        return {};
      }
      if (!it->is_boolean()) return fail(member_error(index, name, "必须是布尔值"));
      into = it->get<bool>();
      return {};
    };
    std::string capability;
    // A braced list evaluates its elements from left to right, so all members are read before the
    // loop starts, and the first fault in this order is the one reported.
    for (auto s : {text_member("id", true, r.id), text_member("displayName", true, r.display_name),
                   text_member("capability", true, capability), bool_member("enabled", true, r.enabled),
                   bool_member("isDefault", true, r.is_default), text_member("provider", true, r.provider),
                   text_member("vendorKey", false, r.vendor_key), text_member("modelKey", false, r.model_key),
                   text_member("baseUrl", true, r.base_url), text_member("modelName", true, r.model_name),
                   text_member("apiKey", false, r.api_key), bool_member("hasApiKey", false, r.has_api_key)}) {
      if (!s) return fail(s.error());
    }
    auto cap = capability_from(capability);
    if (!cap) return fail(member_error(index, "capability", "必须是 asr 或 text"));
    r.capability = *cap;
    out.push_back(std::move(r));
    ++index;
  }
  return out;
}

// The reduced form for the catalog: provider, address, model name and key flag are left out.
OrderedJson public_record_to_json(const PublicModelCatalogRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["displayName"] = r.display_name;
  o["capability"] = std::string(capability_name(r.capability));
  o["enabled"] = r.enabled;
  o["isDefault"] = r.is_default;
  return o;
}

// Accepts an object with named members or an array holding all 11 values in order. The array is
// first turned into an object, so both forms go through the same checks.
Result<SavePrivateModelRequest> parse_save_request(const Json& value) {
  // Also the positional order of the array form, so moving an entry changes what such a request
  // means. Index 0 is the id and index 10 the API key.
  static constexpr std::array<const char*, 11> kMembers = {"id",       "displayName", "capability", "enabled",
                                                           "isDefault", "provider",   "vendorKey",  "modelKey",
                                                           "baseUrl",  "modelName",  "apiKey"};
  auto bad = [](const char* member, const char* fault) {
    return fail(std::string("invalid args `request` for command: ") + fault + " `" + member + "`");
  };
  Json object = Json::object();
  if (value.is_array()) {
    if (value.size() != kMembers.size()) return fail("invalid args `request` for command: expected 11 values");
    for (std::size_t i = 0; i < kMembers.size(); ++i) object[kMembers[i]] = value[i];
  } else if (value.is_object()) {
    object = value;
  } else {
    return fail("invalid args `request` for command: expected an object");
  }
  SavePrivateModelRequest r;
  // Null is treated as absent, but an empty string counts as present. The difference matters for
  // the API key: save() keeps the stored key when it is absent and refuses a blank one.
  auto optional_text = [&](const char* name, std::optional<std::string>& into) -> Status {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) return bad(name, "expected a string for");
    into = it->get<std::string>();
    return {};
  };
  // Null is reported as a missing field, not as a wrong type.
  auto required_text = [&](const char* name, std::string& into) -> Status {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return bad(name, "missing field");
    if (!it->is_string()) return bad(name, "expected a string for");
    into = it->get<std::string>();
    return {};
  };
  auto required_bool = [&](const char* name, bool& into) -> Status {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return bad(name, "missing field");
    if (!it->is_boolean()) return bad(name, "expected a boolean for");
    into = it->get<bool>();
    return {};
  };
  std::string capability;
  for (auto s : {optional_text("id", r.id), required_text("displayName", r.display_name),
                 required_text("capability", capability), required_bool("enabled", r.enabled),
                 required_bool("isDefault", r.is_default), required_text("provider", r.provider),
                 optional_text("vendorKey", r.vendor_key), optional_text("modelKey", r.model_key),
                 required_text("baseUrl", r.base_url), required_text("modelName", r.model_name),
                 optional_text("apiKey", r.api_key)}) {
    if (!s) return fail(s.error());
  }
  auto cap = capability_from(capability);
  // Checked after the loop, so a missing or non-string capability has already been reported as
  // such.
  if (!cap) return bad("capability", "unknown variant for");
  r.capability = *cap;
  return r;
}

bool valid_model_id(std::string_view text) {
  constexpr std::string_view kPrefix = "model_";
  // Text shorter than the prefix fails the first comparison, so the second substr is not reached
  // with an offset beyond the end. The bare prefix leaves an empty remainder, which uuid_text()
  // refuses.
  return text.substr(0, kPrefix.size()) == kPrefix && uuid_text(text.substr(kPrefix.size()));
}

// The checks run in a fixed order and the first failure is returned. Only the request itself is
// examined; whether the id exists and whether a key is present is left to save().
Status validate_request(const SavePrivateModelRequest& request) {
  // Counted after trimming, so a name made only of spaces has length zero and is refused.
  const auto name_chars = text::char_count(text::trim(request.display_name));
  if (name_chars < 1 || name_chars > 80) return fail("模型展示名称长度必须为 1 到 80 个字符");
  const std::string provider = trimmed(request.provider);
  // Kept as a flag because the address check at the end needs to know which kind of provider it is
  // for.
  const bool openai = provider == kOpenAiCompatible;
  if (!openai && provider != kAliyunRealtimeAsr && provider != kIflytekRealtimeAsr && provider != kTencentRealtimeAsr) {
    return fail("当前私有模型只支持内置模型协议");
  }
  const auto model_name = text::trim(request.model_name);
  const auto model_chars = text::char_count(model_name);
  if (model_chars < 1 || model_chars > 160 || has_control_character(model_name)) {
    return fail("模型名称、供应商和模型标识不能为空");
  }
  if (request.id && !valid_model_id(*request.id)) return fail("私有模型 ID 格式无效");
  // Matches normalize_default_models(), which gives the default only to an enabled record.
  if (request.is_default && !request.enabled) return fail("默认模型必须处于启用状态");
  return validate_base_url(request.base_url, openai);
}

}  // namespace tw::private_models
