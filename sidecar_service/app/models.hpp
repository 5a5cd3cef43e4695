#pragma once
// Records of the HTTP API, each declared once: the declaration validates a request (undeclared keys
// refused, snake_case spellings accepted, text trimmed before its rules), checks what a handler or
// the desktop answered (undeclared keys dropped, declared order kept), and writes the record's
// schema into the API description.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace tw::sidecar_service {

enum class Kind { text, integer, boolean, array, object, any };

struct ModelSpec;

struct FieldSpec {
  std::string name;  // camelCase, as written in answers
  Kind kind = Kind::text;
  bool required = false;
  bool nullable = false;
  std::optional<OrderedJson> fallback;  // value used when the key is absent
  std::optional<std::int64_t> min_length, max_length;  // characters of text, items of an array
  std::optional<std::int64_t> minimum, maximum;        // integers
  std::vector<std::string> choices;                    // allowed texts
  std::optional<bool> only;                            // a boolean that must have this value
  bool (*rule)(std::string_view) = nullptr;            // a further test of text
  std::string pattern;                                 // the rule, as the description shows it
  const ModelSpec* model = nullptr;                    // an object, or the items of an array
  const FieldSpec* items = nullptr;                    // scalar items of an array
  std::string description;

  // Builders, so that a record reads as one line per field.
  static FieldSpec text(std::string n) { return make(std::move(n), Kind::text); }
  static FieldSpec integer(std::string n) { return make(std::move(n), Kind::integer); }
  static FieldSpec boolean(std::string n) { return make(std::move(n), Kind::boolean); }
  static FieldSpec object(std::string n, const ModelSpec& m) {
    auto f = make(std::move(n), Kind::object);
    f.model = &m;
    return f;
  }
  static FieldSpec array_of(std::string n, const ModelSpec& m) {
    auto f = make(std::move(n), Kind::array);
    f.model = &m;
    return f;
  }
  static FieldSpec array_of(std::string n, const FieldSpec& item) {
    auto f = make(std::move(n), Kind::array);
    f.items = &item;
    return f;
  }
  static FieldSpec any(std::string n) { return make(std::move(n), Kind::any); }
  FieldSpec& req() & { required = true; return *this; }
  FieldSpec&& req() && { required = true; return std::move(*this); }
  FieldSpec&& null_ok() && { nullable = true; return std::move(*this); }
  FieldSpec&& otherwise(OrderedJson v) && { fallback = std::move(v); return std::move(*this); }
  FieldSpec&& length(std::int64_t lo, std::int64_t hi) && { min_length = lo; max_length = hi; return std::move(*this); }
  FieldSpec&& max_len(std::int64_t hi) && { max_length = hi; return std::move(*this); }
  FieldSpec&& range(std::int64_t lo, std::int64_t hi) && { minimum = lo; maximum = hi; return std::move(*this); }
  FieldSpec&& at_least(std::int64_t lo) && { minimum = lo; return std::move(*this); }
  FieldSpec&& one_of(std::vector<std::string> c) && { choices = std::move(c); return std::move(*this); }
  FieldSpec&& must_be(bool v) && { only = v; return std::move(*this); }
  FieldSpec&& matching(bool (*r)(std::string_view), std::string p) && {
    rule = r;
    pattern = std::move(p);
    return std::move(*this);
  }
  FieldSpec&& about(std::string d) && { description = std::move(d); return std::move(*this); }

 private:
  static FieldSpec make(std::string n, Kind k) {
    FieldSpec f;
    f.name = std::move(n);
    f.kind = k;
    return f;
  }
};

// Members carry default initializers so that records can be declared with only the ones they use.
struct ModelSpec {
  std::string name{};  // the schema's name in the description
  std::vector<FieldSpec> fields{};
  std::string description{};
};

// "projectId" -> "project_id".
std::string snake_case(std::string_view camel);

// A request body, query or path record: the normalised record with declared keys in declared order
// and the fallbacks filled in, or the number of faults found.
tw::expected<OrderedJson, std::size_t> validate_request(const ModelSpec& model, const Json& input);
// Parses a request body for `model`, storing only what validating it can look at: after the first
// undeclared key, further undeclared keys are skipped; a value of the wrong kind keeps its kind but
// not its contents; an array keeps one item more than its limit. Everything is still parsed, so
// malformed JSON is refused as before, and validating the result answers as validating the whole
// body would (only the count of faults can be lower). A body of many tiny values so costs memory
// in proportion to what the record declares, not to the body. Nothing for malformed JSON.
// Set `abandon` to stop a parse under way (the service is stopping); it then yields nothing.
std::optional<Json> parse_request_body(const ModelSpec& model, std::string_view text, std::size_t max_depth = 64,
                                       const std::atomic<bool>* abandon = nullptr);
// Query and path values arrive as text: integers are read from it, text is trimmed.
tw::expected<OrderedJson, std::size_t> validate_text_params(const ModelSpec& model,
                                                            const std::vector<std::pair<std::string, std::string>>& params);
// What a handler or the desktop answered, tested against the declared record (a field, so that a
// list of records or a single value can be declared too). Undeclared keys are dropped.
tw::expected<OrderedJson, std::size_t> check_response(const FieldSpec& shape, const Json& value);
// The same for an answer that is dropped afterwards: its texts are moved, not copied.
tw::expected<OrderedJson, std::size_t> check_response(const FieldSpec& shape, Json&& value);

// The JSON schema of a record or a field, with records referenced under components/schemas.
OrderedJson schema_of(const ModelSpec& model);
OrderedJson schema_of(const FieldSpec& field);

// Business ids in paths and bodies: 1 to 128 characters, first a letter or digit, then letters,
// digits, ".", "_", ":" or "-".
bool is_business_id(std::string_view s);
inline constexpr std::string_view kBusinessIdPattern = "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$";

// ---- records of the frame and of the access routes ----
namespace records {
const ModelSpec& health_response();
const ModelSpec& error_detail();
const ModelSpec& error_envelope();
const ModelSpec& access_token_write_request();
const ModelSpec& access_token_response();
const ModelSpec& access_token_request_response();
const ModelSpec& access_token_verify_response();
const ModelSpec& access_token_approval_response();
const ModelSpec& token_id_path();
}  // namespace records

}  // namespace tw::sidecar_service

namespace tw::sidecar_service {
// Every record a record or field refers to, itself first, each once.
std::vector<const ModelSpec*> models_referenced(const ModelSpec& m);
std::vector<const ModelSpec*> models_referenced(const FieldSpec& f);
}  // namespace tw::sidecar_service
