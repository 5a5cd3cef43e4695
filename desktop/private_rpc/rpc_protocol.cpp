/*
 * Turns request text into typed records and the outcomes of cores into answers. A body first
 * becomes an RpcRequest whose params are still plain JSON; these are decoded again by the record
 * of the chosen method, and a failed core outcome is later reduced to one code and message. Each
 * record has a table of its keys, and a single reader walks that table for both the object form
 * and the array form, so the order of a table's entries is part of the wire format. Nothing here
 * keeps state between calls.
 */
#include "desktop/private_rpc/detail/rpc_protocol.hpp"

#include <openssl/crypto.h>

#include <array>
#include <limits>
#include <type_traits>

#include "common/text.hpp"

namespace tw::private_rpc {

RpcError rpc_error(std::string_view code, std::string_view message) {
  return RpcError{std::string(code), std::string(message)};
}

// The fallback gives up the caller's code and message, so a failure while building this answer is
// reported as an internal error.
Json error_value(std::string_view code, std::string_view message) {
  try {
    Json body = Json::object();
    body["code"] = std::string(code);
    body["message"] = std::string(message);
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::move(body);
    return out;
  } catch (const std::exception&) {
    // Only allocation can fail here; the fixed envelope is small enough to try once more.
    return Json{{"ok", false}, {"error", {{"code", codes::kInternalError}, {"message", messages::kInternalError}}}};
  }
}

Json success_value(Json result) {
  Json out = Json::object();
  out["ok"] = true;
  out["result"] = std::move(result);
  return out;
}

// Wraps a result that is already JSON text, without parsing it again. The text is inserted as it
// stands, so it must be exactly one complete JSON value. The extra byte reserved is for the
// closing brace.
std::string success_text(const WrittenResult& result) {
  constexpr std::string_view open = R"({"ok":true,"result":)";
  std::string out;
  out.reserve(open.size() + result.text.size() + 1);
  out.append(open).append(result.text).push_back('}');
  return out;
}

// ---- field tables -----------------------------------------------------------------------------

namespace {

// What absence and null mean for a key. `required` must be present; `optional` may be absent or
// null, both leaving the member at its initial value; `defaulted` may be absent, but a null goes
// to the reader, which refuses it for text and lists.
enum class Presence { required, optional, defaulted };

// The function pointer hides the member's type, which lets members of different types stand in one
// array.
template <class Record>
struct Field {
  std::string_view key;
  Presence presence;
  bool (*read)(Record& record, const Json& value);  // false: the value has the wrong type
};

// Splits a pointer to member into its record and value type at compile time, so a table entry
// needs to name the member only.
template <auto Member>
struct MemberOf;
template <class R, class T, T R::*Member>
struct MemberOf<Member> {
  using record = R;
  using type = T;
};

// The JSON library stores parsed non-negative integers as unsigned, so both kinds must be
// accepted. 9223372036854775807 passes; one more is refused, where a plain conversion would wrap
// to a negative number.
bool fits_int64(const Json& v) {
  if (!v.is_number_integer()) return false;
  return !v.is_number_unsigned() ||
         v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// One reader for each member, chosen by the member's type. The type is checked before the member
// is written, and no conversion is attempted: "20" is not a number and 20.0 is not an integer.
template <auto Member>
bool read_member(typename MemberOf<Member>::record& record, const Json& v) {
  using T = typename MemberOf<Member>::type;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    if (!v.is_string()) return false;
    record.*Member = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    // Parsed text gives non-negative integers as unsigned. A Json built in C++ from a plain int is
    // signed and is refused here even when positive.
    if (!v.is_number_unsigned()) return false;
    record.*Member = v.get<std::uint64_t>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (!fits_int64(v)) return false;
    record.*Member = v.get<std::int64_t>();
  } else if constexpr (std::is_same_v<T, std::vector<task_store::TaskAttachmentRecord>>) {
    if (!v.is_array()) return false;
    // One attachment that cannot be read refuses the whole record.
    auto list = task_store::attachments_from_json(v);
    if (!list) return false;
    record.*Member = std::move(*list);
  } else {
    // A member of a new type stops the build here until it gets a branch of its own.
    static_assert(std::is_same_v<T, Json>);
    record.*Member = v;
  }
  return true;
}

template <auto Member>
constexpr Field<typename MemberOf<Member>::record> field(std::string_view key, Presence presence) {
  return {key, presence, &read_member<Member>};
}

// Left undefined, so decoding a record without a table does not compile.
template <class Record>
struct Fields;

// In the array form the secret is element 0, and decode_request relies on that when it wipes the
// parsed copy. Moving this entry means changing that code too.
template <>
struct Fields<RpcRequest> {
  static constexpr std::array value{
      field<&RpcRequest::secret>("secret", Presence::required),
      field<&RpcRequest::method>("method", Presence::required),
      field<&RpcRequest::request_id>("requestId", Presence::required),
      field<&RpcRequest::params>("params", Presence::optional),
  };
};

// Optional even though deleteProject needs a value; that method refuses the missing id with its
// own message.
template <>
struct Fields<ProjectIdParams> {
  static constexpr std::array value{field<&ProjectIdParams::project_id>("projectId", Presence::optional)};
};

template <>
struct Fields<TaskIdParams> {
  static constexpr std::array value{field<&TaskIdParams::task_id>("taskId", Presence::required)};
};

template <>
struct Fields<ThreadIdParams> {
  static constexpr std::array value{
      field<&ThreadIdParams::thread_id>("threadId", Presence::required),
      field<&ThreadIdParams::before_message_order>("beforeMessageOrder", Presence::optional),
      field<&ThreadIdParams::limit>("limit", Presence::optional),
  };
};

// The defaulted key is last, so an array may simply stop before it: ["n", "/w"] leaves base_prompt
// empty.
template <>
struct Fields<CreateProjectParams> {
  static constexpr std::array value{
      field<&CreateProjectParams::name>("name", Presence::required),
      field<&CreateProjectParams::workspace_path>("workspacePath", Presence::required),
      field<&CreateProjectParams::base_prompt>("basePrompt", Presence::defaulted),
  };
};

template <>
struct Fields<UpdateProjectParams> {
  static constexpr std::array value{
      field<&UpdateProjectParams::id>("id", Presence::required),
      field<&UpdateProjectParams::name>("name", Presence::required),
      field<&UpdateProjectParams::workspace_path>("workspacePath", Presence::required),
      field<&UpdateProjectParams::base_prompt>("basePrompt", Presence::defaulted),
  };
};

template <>
struct Fields<CreateTaskParams> {
  static constexpr std::array value{
      field<&CreateTaskParams::project_id>("projectId", Presence::required),
      field<&CreateTaskParams::title>("title", Presence::required),
      field<&CreateTaskParams::prompt>("prompt", Presence::required),
      field<&CreateTaskParams::attachments>("attachments", Presence::defaulted),
  };
};

// The key is "id" on the wire but fills task_id.
template <>
struct Fields<UpdateTaskParams> {
  static constexpr std::array value{
      field<&UpdateTaskParams::task_id>("id", Presence::required),
      field<&UpdateTaskParams::title>("title", Presence::required),
      field<&UpdateTaskParams::prompt>("prompt", Presence::required),
      field<&UpdateTaskParams::attachments>("attachments", Presence::defaulted),
  };
};

template <>
struct Fields<ListCodexThreadsParams> {
  static constexpr std::array value{
      field<&ListCodexThreadsParams::workspace_cwd>("workspaceCwd", Presence::required),
      field<&ListCodexThreadsParams::limit>("limit", Presence::required),
      field<&ListCodexThreadsParams::offset>("offset", Presence::required),
      field<&ListCodexThreadsParams::keyword>("keyword", Presence::required),
  };
};

template <>
struct Fields<AccessTokenApprovalParams> {
  static constexpr std::array value{
      field<&AccessTokenApprovalParams::request_id>("requestId", Presence::required),
      field<&AccessTokenApprovalParams::name>("name", Presence::required),
      field<&AccessTokenApprovalParams::expires_at>("expiresAt", Presence::optional),
      field<&AccessTokenApprovalParams::origin>("origin", Presence::optional),
  };
};

// Reads a record from either form. Unknown keys, surplus elements, wrong types and missing
// required keys all give nullopt, with no hint of which it was.
template <class Record>
std::optional<Record> decode_record(const Json& value) {
  constexpr const auto& fields = Fields<Record>::value;
  constexpr std::size_t n = fields.size();
  Record record{};
  std::array<bool, n> seen{};
  // A key is marked as seen before its value is checked, and a null for an optional key ends there
  // without touching the member.
  const auto take = [&](std::size_t i, const Json& v) {
    seen[i] = true;
    if (v.is_null() && fields[i].presence == Presence::optional) return true;
    return fields[i].read(record, v);
  };
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Linear search through the table; reaching n means that the key is unknown.
      std::size_t i = 0;
      while (i < n && fields[i].key != it.key()) ++i;
      if (i == n || !take(i, it.value())) return std::nullopt;
    }
  } else if (value.is_array()) {
    // Extra elements are refused, while a short array is left to the check after the branches. For
    // a project, ["n"] leaves the required workspacePath unseen and fails there.
    if (value.size() > n) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!take(i, value[i])) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && fields[i].presence == Presence::required) return std::nullopt;
  }
  return record;
}

}  // namespace

std::optional<RpcRequest> decode_request(std::string_view body) {
  JsonLimits limits;
  limits.max_depth = kMaxRequestDepth;
  // A repeated key at the root refuses the request. Inside params repeats are allowed and the last
  // one wins.
  limits.unique_root_members = {"secret", "method", "requestId", "params"};
  auto parsed = parse_json(body, limits);
  if (!parsed) return std::nullopt;
  // Decoding comes before the wiping below. The record has its own copy of the secret, so clearing
  // the parsed one does not change it, and the clearing also happens when decoding fails.
  auto request = decode_record<RpcRequest>(*parsed);
  // The parsed document holds a copy of the secret.
  if (parsed->is_object()) {
    if (auto it = parsed->find("secret"); it != parsed->end() && it->is_string()) {
      auto& s = it->get_ref<std::string&>();
      // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be
      // optimised away.
      OPENSSL_cleanse(s.data(), s.size());
    }
  } else if (parsed->is_array() && !parsed->empty() && (*parsed)[0].is_string()) {
    auto& s = (*parsed)[0].get_ref<std::string&>();
    OPENSSL_cleanse(s.data(), s.size());
  }
  return request;
}

// Checks bytes against explicit ranges, so the locale has no say and any byte of a non-ASCII
// character is refused.
bool is_valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdBytes) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

template <class Record>
expected<Record, RpcError> decode_params(const Json& params) {
  auto record = decode_record<Record>(params);
  if (!record) return unexpected<RpcError>(rpc_error(codes::kInvalidParams, messages::kInvalidParams));
  return std::move(*record);
}

// The template body is visible in this file alone, so a new parameter record needs a line here or
// its callers will not link.
template expected<ProjectIdParams, RpcError> decode_params<ProjectIdParams>(const Json&);
template expected<TaskIdParams, RpcError> decode_params<TaskIdParams>(const Json&);
template expected<ThreadIdParams, RpcError> decode_params<ThreadIdParams>(const Json&);
template expected<CreateProjectParams, RpcError> decode_params<CreateProjectParams>(const Json&);
template expected<UpdateProjectParams, RpcError> decode_params<UpdateProjectParams>(const Json&);
template expected<CreateTaskParams, RpcError> decode_params<CreateTaskParams>(const Json&);
template expected<UpdateTaskParams, RpcError> decode_params<UpdateTaskParams>(const Json&);
template expected<ListCodexThreadsParams, RpcError> decode_params<ListCodexThreadsParams>(const Json&);
template expected<AccessTokenApprovalParams, RpcError> decode_params<AccessTokenApprovalParams>(const Json&);

// Only {} passes; null and [] are refused although they are empty as well.
expected<void, RpcError> ensure_empty_params(const Json& params) {
  if (params.is_object() && params.empty()) return {};
  return unexpected<RpcError>(rpc_error(codes::kInvalidParams, messages::kInvalidParams));
}

// ---- business failures ------------------------------------------------------------------------

RpcOutcome serialize_business_result(CoreOutcome outcome, std::string_view method_code,
                                     std::string_view fixed_message) {
  if (outcome) return std::move(*outcome);
  CoreFailure& failure = outcome.error();
  // A code set on the failure itself outranks everything below and travels with its own text.
  if (!failure.error.code.empty()) return unexpected<RpcError>(RpcError{failure.error.code, failure.error.text});
  // The refused-id flag counts only for methods that answer with the Codex code; elsewhere it
  // falls through to the fixed message.
  if (method_code == codes::kCodexUnavailable && failure.thread_id_refused) {
    return unexpected<RpcError>(rpc_error(codes::kInvalidThreadId, messages::kInvalidThreadId));
  }
  // My-app methods show the failure's own text, trimmed and cut by characters so that no
  // multi-byte character is split. Blank text falls through.
  if (text::starts_with(method_code, codes::kMyAppPrefix)) {
    const std::string_view trimmed = text::trim(failure.error.text);
    if (!trimmed.empty()) {
      return unexpected<RpcError>(rpc_error(method_code, text::take_chars(trimmed, kMyAppMessageMaxChars)));
    }
  }
  // The original text is dropped here, so internal details do not reach the caller.
  return unexpected<RpcError>(rpc_error(method_code, fixed_message));
}

// Copies an ordered value into the ordinary type, level by level. Object members lose their
// written order, since the ordinary type sorts its keys; array order is kept.
Json to_generic(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_generic(it.value());
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(value.size());
      for (const auto& element : value) out.push_back(to_generic(element));
      return out;
    }
    case OrderedJson::value_t::string:
      return value.get<std::string>();
    case OrderedJson::value_t::boolean:
      return value.get<bool>();
    case OrderedJson::value_t::number_integer:
      return value.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case OrderedJson::value_t::number_float:
      return value.get<double>();
    // Kinds without a JSON text form end as null.
    case OrderedJson::value_t::binary:
    case OrderedJson::value_t::discarded:
    case OrderedJson::value_t::null:
      break;
  }
  return nullptr;
}

}  // namespace tw::private_rpc
