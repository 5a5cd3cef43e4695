/*
 * Checks JSON values against declared records and builds the normalised copy that callers receive.
 * The validators and check_response each set up a Walker and enter check_model or check_field,
 * which call each other down the value and add to one shared fault count. parse_request_body runs
 * before validation: its parser callback keeps a stack of Level entries in step with the parser
 * and leaves out content the declarations have no use for. schema_of and models_referenced read
 * the same declarations to describe them. Specs point to each other by address, so the record
 * functions at the end keep theirs in function-local statics.
 */
#include "sidecar_service/app/models.hpp"

#include <algorithm>
#include <set>
#include <type_traits>

#include "common/decimal.hpp"
#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {

namespace {

// request refuses undeclared keys and trims text. text_param trims too, but skips undeclared keys
// and reads integers out of strings. response matches the declared spelling only, drops other keys
// and leaves text untrimmed.
enum class Mode { request, response, text_param };

// One Walker is passed by reference through a whole check. errors only grows, so a nested record
// learns whether it failed by comparing the count on entry and on exit.
struct Walker {
  Mode mode;
  std::size_t errors = 0;
};

// The walkers take the value as `const Json` or as `Json`: a value handed over (an answer that is
// dropped once tested) gives up its texts and members instead of having them copied.
template <class J>
std::optional<OrderedJson> check_model(const ModelSpec& m, J& v, Walker& w);

// J is deduced from the argument, so a const value gives false and a mutable one true. The
// recursion keeps this, as the members of a const value are const as well.
template <class J>
constexpr bool kConsumed = !std::is_const_v<J>;

// Adds a member known not to be there yet, without looking for it first.
void append_member(OrderedJson::object_t& members, const std::string& key, OrderedJson value) {
  // The ordered object type is a vector of pairs whose own insertion scans all members for the
  // key. Calling the vector's emplace_back skips that scan, which would make building n members
  // cost on the order of n squared steps. A key that is already present would be stored twice.
  members.OrderedJson::object_t::Container::emplace_back(key, std::move(value));
}

// The same value in the ordered type, members in the order the source keeps them (by name).
template <class J>
OrderedJson ordered_copy(J& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      auto& members = out.get_ref<OrderedJson::object_t&>();
      members.reserve(v.size());
      // Keys of the source object are unique, which is what append_member needs.
      for (auto& [key, value] : v.items()) append_member(members, key, ordered_copy(value));
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      auto& items = out.get_ref<OrderedJson::array_t&>();
      items.reserve(v.size());
      for (auto& item : v) items.push_back(ordered_copy(item));
      return out;
    }
    case Json::value_t::string:
      // A consumed string is left in a moved-from state, so the source must not be read for its
      // texts afterwards.
      if constexpr (kConsumed<J>) {
        return OrderedJson(std::move(v.template get_ref<std::string&>()));
      } else {
        return OrderedJson(v.template get_ref<const std::string&>());
      }
    case Json::value_t::boolean:
      return OrderedJson(v.template get<bool>());
    case Json::value_t::number_integer:
      return OrderedJson(v.template get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return OrderedJson(v.template get<std::uint64_t>());
    case Json::value_t::number_float:
      return OrderedJson(v.template get<double>());
    default:
      // null, and what parsing never gives (binary, discarded): as the text round trip had it
      return OrderedJson::parse(dump_compact(v));
  }
}

// Gives nothing for floats, even whole ones such as 5.0, and for unsigned values above INT64_MAX.
// The unsigned test comes first because is_number_integer() is also true for unsigned numbers, and
// reading a large one as signed would change its value.
std::optional<std::int64_t> integer_of(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> integer_from_text(std::string_view s) { return decimal::parse_integer(tw::text::trim(s)); }

// Returns the normalised value, or nothing after adding at least one to w.errors. check_model
// depends on that: it notices a failed field by the count, not by the empty result.
template <class J>
std::optional<OrderedJson> check_field(const FieldSpec& f, J& v, Walker& w) {
  auto bad = [&]() -> std::optional<OrderedJson> {
    ++w.errors;
    return std::nullopt;
  };
  if (v.is_null()) {
    // null is settled before the kind is looked at, so a nullable field accepts it without its
    // length, choices or rule being tested.
    if (f.nullable || f.kind == Kind::any) return OrderedJson(nullptr);
    return bad();
  }
  switch (f.kind) {
    case Kind::any:
      return ordered_copy(v);
    case Kind::text: {
      if (!v.is_string()) return bad();
      // Length, choices and rule all test the trimmed text, and the trimmed text is what is
      // returned. With a minimum length of 1, three spaces therefore count as 0 characters and
      // fail.
      std::string_view s = v.template get_ref<const std::string&>();
      if (w.mode != Mode::response) s = tw::text::trim(s);
      const auto n = static_cast<std::int64_t>(tw::text::char_count(s));
      if (f.min_length && n < *f.min_length) return bad();
      if (f.max_length && n > *f.max_length) return bad();
      if (!f.choices.empty()) {
        bool found = false;
        for (const auto& c : f.choices) found = found || c == s;
        if (!found) return bad();
      }
      if (f.rule != nullptr && !f.rule(s)) return bad();
      // The move comes last because s still views this string while the rules run.
      if constexpr (kConsumed<J>) {
        // An answer is never trimmed: the text is the value's own and can be taken.
        if (w.mode == Mode::response) return OrderedJson(std::move(v.template get_ref<std::string&>()));
      }
      return OrderedJson(std::string(s));
    }
    case Kind::integer: {
      std::optional<std::int64_t> n;
      // Only query and path values may spell a number as text. In a request body the string "5" is
      // a fault for an integer field.
      if (w.mode == Mode::text_param && v.is_string()) {
        n = integer_from_text(v.template get_ref<const std::string&>());
      } else {
        n = integer_of(v);
      }
      if (!n) return bad();
      if (f.minimum && *n < *f.minimum) return bad();
      if (f.maximum && *n > *f.maximum) return bad();
      return OrderedJson(*n);
    }
    case Kind::boolean: {
      if (!v.is_boolean()) return bad();
      const bool b = v.template get<bool>();
      if (f.only && b != *f.only) return bad();
      return OrderedJson(b);
    }
    case Kind::array: {
      if (!v.is_array()) return bad();
      const auto n = static_cast<std::int64_t>(v.size());
      bool ok = true;
      // A wrong number of items adds one fault, yet the items are still walked so that their own
      // faults count too. Three empty objects against a maximum of 2 and a record with two
      // required fields give 1 + 3 * 2 = 7.
      if ((f.min_length && n < *f.min_length) || (f.max_length && n > *f.max_length)) {
        ++w.errors;
        ok = false;
      }
      OrderedJson out = OrderedJson::array();
      out.get_ref<OrderedJson::array_t&>().reserve(v.size());
      for (auto& item : v) {
        std::optional<OrderedJson> r;
        // model takes precedence over items. With neither set, the items are copied without any
        // test.
        if (f.model != nullptr) {
          r = check_model(*f.model, item, w);
        } else if (f.items != nullptr) {
          r = check_field(*f.items, item, w);
        } else {
          r = ordered_copy(item);
        }
        if (!r) {
          ok = false;
          continue;
        }
        out.push_back(std::move(*r));
      }
      // No fault is added here: the item or the count test that cleared ok has already added its
      // own.
      if (!ok) return std::nullopt;
      return out;
    }
    case Kind::object:
      if (f.model == nullptr) return bad();
      return check_model(*f.model, v, w);
  }
  return bad();
}

// Works in two passes: the first matches the members of v to declared fields, the second walks the
// fields in declared order. The output order therefore does not depend on the input order.
template <class J>
std::optional<OrderedJson> check_model(const ModelSpec& m, J& v, Walker& w) {
  if (!v.is_object()) {
    ++w.errors;
    return std::nullopt;
  }
  // Siblings checked earlier may already have added faults, so this record is judged by the
  // difference and not by whether the count is zero.
  const std::size_t errors_before = w.errors;
  // given[i] points at the member of v that fills m.fields[i], or is null when it is absent.
  // Moving texts out of v later leaves its members in place, so the pointers stay valid.
  std::vector<J*> given(m.fields.size(), nullptr);
  if (w.mode == Mode::response) {
    for (std::size_t i = 0; i < m.fields.size(); ++i) {
      const auto it = v.find(m.fields[i].name);
      if (it != v.end()) given[i] = &*it;
    }
  } else {
    for (auto& [key, value] : v.items()) {
      std::optional<std::size_t> at;
      for (std::size_t i = 0; i < m.fields.size() && !at; ++i) {
        // A field named projectId accepts both "projectId" and "project_id". declared_field has to
        // accept the same spellings, or the parser would leave out values that this pass looks
        // for.
        if (m.fields[i].name == key || snake_case(m.fields[i].name) == key) at = i;
      }
      if (!at) {
        if (w.mode == Mode::request) ++w.errors;  // undeclared key
        continue;
      }
      if (given[*at] != nullptr) {
        ++w.errors;  // the same field under both spellings
        continue;
      }
      given[*at] = &value;
    }
  }
  OrderedJson out = OrderedJson::object();
  // A record's field names differ from each other, so a member is added without looking for it.
  auto& members = out.get_ref<OrderedJson::object_t&>();
  members.reserve(m.fields.size());
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    const FieldSpec& f = m.fields[i];
    // An absent field that is neither required nor has a fallback is left out of the result. The
    // fallback is copied without being tested against the field's rules. An explicit null does not
    // count as absent and goes to check_field.
    if (given[i] == nullptr) {
      if (f.required) {
        ++w.errors;
      } else if (f.fallback) {
        append_member(members, f.name, *f.fallback);
      }
      continue;
    }
    auto r = check_field(f, *given[i], w);
    if (r) append_member(members, f.name, std::move(*r));
  }
  // One fault anywhere below fails the whole record, even if other members were already added to
  // out.
  if (w.errors != errors_before) return std::nullopt;
  return out;
}

void collect(const ModelSpec& m, std::vector<const ModelSpec*>& out);

void collect_field(const FieldSpec& f, std::vector<const ModelSpec*>& out) {
  if (f.model != nullptr) collect(*f.model, out);
  if (f.items != nullptr) collect_field(*f.items, out);
}

// A record is entered in out before its fields are followed, so records that refer to themselves
// or to each other end the recursion. They are told apart by address, not by name.
void collect(const ModelSpec& m, std::vector<const ModelSpec*>& out) {
  for (const auto* seen : out) {
    if (seen == &m) return;
  }
  out.push_back(&m);
  for (const auto& f : m.fields) collect_field(f, out);
}

const FieldSpec* declared_field(const ModelSpec& m, std::string_view key) {
  for (const auto& f : m.fields) {
    if (f.name == key || snake_case(f.name) == key) return &f;
  }
  return nullptr;
}

// What the parser stores inside one open container of a request body.
struct Level {
  // keep_all stores everything inside, shell stores the container but nothing in it, model filters
  // by declared key, and array limits how many items are stored.
  enum class Mode { keep_all, shell, model, array } mode = Mode::keep_all;
  const ModelSpec* model = nullptr;  // model: the record of this object
  const FieldSpec* field = nullptr;  // model: the field of the current key; array: the array's field
  bool key_declared = false;         // model: whether the current key is declared
  bool undeclared_seen = false;      // model
  std::size_t items = 0;             // array: items met so far
};

// What the next value of a container meets.
struct Slot {
  bool keep = true;                  // stored at all
  bool unruled = false;              // no rule applies: keep everything inside
  const FieldSpec* field = nullptr;  // the declared field it fills
  const ModelSpec* item = nullptr;   // or the record of an array's items
};

// Must be called exactly once for each value that starts, because for an array it also counts the
// item.
Slot take_slot(Level& parent) {
  switch (parent.mode) {
    case Level::Mode::keep_all:
      return {.unruled = true};
    case Level::Mode::shell:
      return {.keep = false};
    case Level::Mode::model:
      // An undeclared key's value is stored as a scalar or an empty container, never looked into.
      return {.field = parent.key_declared ? parent.field : nullptr};
    case Level::Mode::array: {
      const FieldSpec& f = *parent.field;
      ++parent.items;
      // One item beyond the limit is kept so that validation still finds too many: with a maximum
      // of 2, items 1 to 3 are stored and the fourth onward are not. A negative maximum is raised
      // to 0 before the cast, which would otherwise turn it into a huge number.
      if (f.max_length && parent.items > static_cast<std::size_t>(std::max<std::int64_t>(*f.max_length, 0)) + 1) {
        return {.keep = false};
      }
      return {.field = f.items, .item = f.model};
    }
  }
  return {};
}

// The level a container opens with in `slot`.
Level level_for(const Slot& slot, bool is_object) {
  // keep is tested first, so nothing inside a dropped value is stored. A value of the wrong kind
  // falls through to the last branch: {"x":1} given for a text field is stored as {}, which
  // check_field refuses just as it would the full object.
  Level l;
  if (!slot.keep) {
    l.mode = Level::Mode::shell;
  } else if (slot.unruled || (slot.field != nullptr && slot.field->kind == Kind::any)) {
    l.mode = Level::Mode::keep_all;
  } else if (slot.item != nullptr && is_object) {
    l.mode = Level::Mode::model;
    l.model = slot.item;
  } else if (slot.field != nullptr && is_object && slot.field->kind == Kind::object && slot.field->model != nullptr) {
    l.mode = Level::Mode::model;
    l.model = slot.field->model;
  } else if (slot.field != nullptr && !is_object && slot.field->kind == Kind::array) {
    // Without a record or item spec, check_field copies the items as they are, so all of them have
    // to be stored. A limit on their number is then left to check_field.
    const bool any_items = slot.field->model == nullptr && slot.field->items == nullptr;
    l.mode = any_items ? Level::Mode::keep_all : Level::Mode::array;
    l.field = slot.field;
  } else {
    // The wrong kind, or no declared field: an empty container of the same kind fails alike.
    l.mode = Level::Mode::shell;
  }
  return l;
}

}  // namespace

// Also gives nothing when the text nests deeper than max_depth. In the callback the body has depth
// 0, and a key or value at depth d belongs to the container in levels[d - 1].
std::optional<Json> parse_request_body(const ModelSpec& model, std::string_view text, std::size_t max_depth,
                                       const std::atomic<bool>* abandon) {
  // Done before parsing, so the nesting is bounded for the level stack and also for the later
  // checks and copies, which recurse once per level of the value.
  if (!json_depth_within(text, max_depth)) return std::nullopt;
  struct Abandoned {};
  std::vector<Level> levels;  // levels[d] is the container the parser has open at depth d + 1
  auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    // The parser offers no way to stop but an exception out of its callback.
    if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) throw Abandoned{};
    const auto d = static_cast<std::size_t>(depth);
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // Returning false on an end event would discard the container just completed. levels is not
    // shortened here: the next container opened at this depth replaces the entry.
    if (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) return true;
    if (event == Json::parse_event_t::key) {
      if (d == 0 || d > levels.size()) return true;
      Level& obj = levels[d - 1];
      // Refusing each key is what leaves an object in shell mode empty.
      if (obj.mode == Level::Mode::shell) return false;
      if (obj.mode != Level::Mode::model) return true;
      const auto* f = declared_field(*obj.model, parsed.get_ref<const std::string&>());
      // Key and value arrive as separate events, so the result is kept in the level until
      // take_slot reads it for the value that follows.
      obj.key_declared = f != nullptr;
      obj.field = f;
      if (f != nullptr) return true;
      if (obj.undeclared_seen) return false;  // one undeclared key already fails the record
      obj.undeclared_seen = true;
      return true;
    }
    Slot slot;
    // The body is treated like an array item that should be a record: an object opens in model
    // mode, while an array matches no branch and becomes an empty shell.
    if (d == 0) {
      slot.item = &model;  // the body itself is the record
    } else if (d <= levels.size()) {
      slot = take_slot(levels[d - 1]);
    }
    if (opens) {
      // The stack is grown before the write and then cut to d + 1, which removes entries left by
      // deeper containers that have since closed.
      if (levels.size() < d + 1) levels.resize(d + 1);
      levels[d] = level_for(slot, event == Json::parse_event_t::object_start);
      levels.resize(d + 1);
    }
    return slot.keep;
  };
  try {
    // The last argument makes malformed text yield a discarded value instead of an exception. It
    // covers the parser's own errors only, so Abandoned still passes through to the catch below.
    Json j = Json::parse(text.begin(), text.end(), on_event, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (const Abandoned&) {
    return std::nullopt;
  }
}

// Each ASCII capital gets its own underscore, so "requestID" becomes "request_i_d" and a leading
// capital gives a leading underscore. Other bytes are copied unchanged.
std::string snake_case(std::string_view camel) {
  std::string out;
  out.reserve(camel.size() + 4);
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

tw::expected<OrderedJson, std::size_t> validate_request(const ModelSpec& model, const Json& input) {
  Walker w{Mode::request};
  auto r = check_model(model, input, w);
  // check_model adds a fault whenever it returns nothing, so the 1 is only a guard that keeps a
  // failure from being reported with a count of zero.
  if (!r) return tw::unexpected<std::size_t>(w.errors == 0 ? 1 : w.errors);
  return std::move(*r);
}

tw::expected<OrderedJson, std::size_t> validate_text_params(
    const ModelSpec& model, const std::vector<std::pair<std::string, std::string>>& params) {
  // Each parameter becomes a JSON string, so a record used here can take text, integer and any
  // fields. The other kinds are not read from text.
  Json obj = Json::object();
  for (const auto& [k, v] : params) obj[k] = v;  // a repeated key keeps its last value
  Walker w{Mode::text_param};
  auto r = check_model(model, obj, w);
  if (!r) return tw::unexpected<std::size_t>(w.errors == 0 ? 1 : w.errors);
  return std::move(*r);
}

namespace {

template <class J>
tw::expected<OrderedJson, std::size_t> check_response_value(const FieldSpec& shape, J& value) {
  Walker w{Mode::response};
  auto r = check_field(shape, value, w);
  if (!r) return tw::unexpected<std::size_t>(w.errors == 0 ? 1 : w.errors);
  return std::move(*r);
}

}  // namespace

tw::expected<OrderedJson, std::size_t> check_response(const FieldSpec& shape, const Json& value) {
  return check_response_value(shape, value);
}

// Inside the function value is an lvalue, so J is deduced as plain Json and texts are moved out.
// This can happen even when the check fails at a later member, so the caller must not use value
// again either way.
tw::expected<OrderedJson, std::size_t> check_response(const FieldSpec& shape, Json&& value) {
  return check_response_value(shape, value);
}

OrderedJson schema_of(const FieldSpec& f) {
  OrderedJson s = OrderedJson::object();
  switch (f.kind) {
    case Kind::text:
      s["type"] = "string";
      if (f.min_length) s["minLength"] = *f.min_length;
      if (f.max_length) s["maxLength"] = *f.max_length;
      if (!f.choices.empty()) s["enum"] = f.choices;
      // The pattern only documents the rule. check_field runs the rule function and never reads
      // the pattern, so the two have to be kept in step by hand.
      if (!f.pattern.empty()) s["pattern"] = f.pattern;
      break;
    case Kind::integer:
      s["type"] = "integer";
      if (f.minimum) s["minimum"] = *f.minimum;
      if (f.maximum) s["maximum"] = *f.maximum;
      break;
    case Kind::boolean:
      s["type"] = "boolean";
      if (f.only) s["enum"] = OrderedJson::array({*f.only});
      break;
    case Kind::array:
      s["type"] = "array";
      if (f.model != nullptr) {
        // Records are referenced by name, so a document using this schema needs a definition for
        // each of them. models_referenced lists them.
        s["items"] = {{"$ref", "#/components/schemas/" + f.model->name}};
      } else if (f.items != nullptr) {
        s["items"] = schema_of(*f.items);
      } else {
        s["items"] = OrderedJson::object();
      }
      if (f.min_length) s["minItems"] = *f.min_length;
      if (f.max_length) s["maxItems"] = *f.max_length;
      break;
    case Kind::object:
      s["$ref"] = "#/components/schemas/" + (f.model != nullptr ? f.model->name : std::string("Object"));
      break;
    case Kind::any:
      break;
  }
  // The type with its limits becomes the first alternative and null the second. Description and
  // default are added after the wrapping so that they stand beside anyOf rather than inside one
  // alternative. Kind::any already admits null.
  if (f.nullable && f.kind != Kind::any) {
    OrderedJson any;
    any["anyOf"] = OrderedJson::array({s, {{"type", "null"}}});
    s = std::move(any);
  }
  if (!f.description.empty()) s["description"] = f.description;
  // A fallback holding JSON null still counts as set, so otherwise(nullptr) writes a default of
  // null, while a field without a fallback gets no default.
  if (f.fallback) s["default"] = *f.fallback;
  return s;
}

OrderedJson schema_of(const ModelSpec& m) {
  OrderedJson s;
  s["title"] = m.name;
  s["type"] = "object";
  if (!m.description.empty()) s["description"] = m.description;
  OrderedJson props = OrderedJson::object();
  OrderedJson required = OrderedJson::array();
  for (const auto& f : m.fields) {
    props[f.name] = schema_of(f);
    if (f.required) required.push_back(f.name);
  }
  s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = std::move(required);
  // This matches request mode, which refuses undeclared keys. Answers and text parameters have
  // them dropped instead.
  s["additionalProperties"] = false;
  return s;
}

std::vector<const ModelSpec*> models_referenced(const ModelSpec& m) {
  std::vector<const ModelSpec*> out;
  collect(m, out);
  return out;
}

// The field itself is not a record, so a scalar field gives an empty list.
std::vector<const ModelSpec*> models_referenced(const FieldSpec& f) {
  std::vector<const ModelSpec*> out;
  collect_field(f, out);
  return out;
}

// kBusinessIdPattern states the same rule for the schema, where one character plus up to 127 more
// makes 128, so both have to change together. "p-1" passes, while "-p" fails on its first
// character.
bool is_business_id(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

namespace records {

namespace {
// access_token_response() copies this list on its first call, so that call must come after this
// file's static initialisation.
const std::vector<std::string> kTokenStatuses = {"active", "expired", "revoked"};
}

// Like the records below, this one is built on the first call and the same object is returned from
// then on. Its address can therefore be stored in FieldSpec::model and compared by collect.
const ModelSpec& health_response() {
  static const ModelSpec m{"HealthResponse",
                           {FieldSpec::boolean("ok").req().must_be(true), FieldSpec::text("name").req()},
                           "服务健康状态。"};
  return m;
}

const ModelSpec& error_detail() {
  static const ModelSpec m{"ErrorDetail",
                           {FieldSpec::text("code").req().about("错误码，大写单词以下划线连接。"),
                            FieldSpec::text("message").req().about("中文错误说明。"),
                            FieldSpec::text("requestId").req().about("本次请求的请求 ID。"),
                            FieldSpec::boolean("retryable").req().about("稍后重试是否可能成功。")},
                           "错误详情。"};
  return m;
}

const ModelSpec& error_envelope() {
  static const ModelSpec m{"ErrorEnvelope", {FieldSpec::object("error", error_detail()).req()}, "统一错误响应。"};
  return m;
}

// An absent expiresAt becomes null, so the normalised record has the key in each case. Only its
// length is tested here, not the date format named in the description.
const ModelSpec& access_token_write_request() {
  static const ModelSpec m{
      "AppAccessTokenWriteRequest",
      {FieldSpec::text("name").req().length(1, 100).about("授权码名称。"),
       FieldSpec::text("expiresAt").null_ok().max_len(64).otherwise(nullptr).about(
           "过期时间（ISO 8601，必须带时区）；为空表示永不过期。")},
      "创建或申请 App 授权码。"};
  return m;
}

// The nullable fields are required as well: an answer has to carry the key even when its value is
// null.
const ModelSpec& access_token_response() {
  static const ModelSpec m{
      "AppAccessTokenResponse",
      {FieldSpec::text("id").req(), FieldSpec::text("name").req(),
       FieldSpec::text("token").req().null_ok().about("授权码明文，仅在创建时返回。"),
       FieldSpec::text("expiresAt").req().null_ok(), FieldSpec::text("status").req().one_of(kTokenStatuses),
       FieldSpec::text("createdAt").req(), FieldSpec::text("revokedAt").req().null_ok(),
       FieldSpec::text("lastUsedAt").req().null_ok()},
      "App 授权码记录。"};
  return m;
}

const ModelSpec& access_token_request_response() {
  static const ModelSpec m{"AccessTokenRequestResponse",
                           {FieldSpec::text("status").req().one_of({"approved", "rejected"}),
                            FieldSpec::text("accessToken").req().null_ok(), FieldSpec::text("expiresAt").req().null_ok()},
                           "授权申请结果。"};
  return m;
}

// must_be(true) means that an answer with ok set to false is refused by the check, not passed on.
const ModelSpec& access_token_verify_response() {
  static const ModelSpec m{"AppAccessTokenVerifyResponse",
                           {FieldSpec::boolean("ok").req().must_be(true), FieldSpec::text("clientId").req()},
                           "授权校验结果。"};
  return m;
}

// The message may be left out of the answer. The fallback then adds it as null, so the checked
// record has both keys.
const ModelSpec& access_token_approval_response() {
  static const ModelSpec m{"AppAccessTokenApprovalResponse",
                           {FieldSpec::boolean("approved").req(), FieldSpec::text("message").null_ok().otherwise(nullptr)},
                           "桌面端的授权确认结果。"};
  return m;
}

const ModelSpec& token_id_path() {
  static const ModelSpec m{"TokenIdPath",
                           {FieldSpec::text("tokenId").req().matching(is_business_id, std::string(kBusinessIdPattern))},
                           ""};
  return m;
}

}  // namespace records

}  // namespace tw::sidecar_service
