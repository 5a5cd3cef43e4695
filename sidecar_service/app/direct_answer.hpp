#pragma once
// A forwarded answer written straight from the desktop's reply text. The desktop's replies are
// tens of kilobytes of JSON in one regular form; reading them into a document, testing that
// against the route's record into a second one and writing that out made up most of what the
// service spent on a forwarded call. The direct reader tests the reply's result against the record
// and writes the answer in one pass over the text, for the texts whose answer it can tell exactly;
// for every other text it gives nothing, and the reply takes the general way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sidecar_service/app/models.hpp"

namespace tw::sidecar_service {

// What a route changes in an answer before its test: the text members named `fields` of the
// objects in the root object's arrays named `lists` become `rewrite` of their text.
struct ListTextRewrite {
  std::vector<std::string_view> lists;
  std::vector<std::string_view> fields;
  std::string (*rewrite)(std::string_view) = nullptr;
};

// The rewrite applied to a parsed answer.
void apply_rewrite(Json& answer, const ListTextRewrite& rewrite);

// The general way: `value` rewritten, tested against `shape` and written compact; nothing when it
// does not fit.
std::optional<std::string> write_checked_answer(Json value, const FieldSpec& shape, const ListTextRewrite* rewrite);

// The direct way, from a whole reply frame's body: the answer exactly as the general way writes it
// from the reply's `result`, when the body is a success envelope written compact whose result the
// reader can follow; nothing otherwise (a reply that does not fit, or one to leave to the general
// way: escapes written back otherwise, numbers outside the plain integers, values nested deep).
std::optional<std::string> write_answer_from_reply(std::string_view body, const FieldSpec& shape,
                                                   const ListTextRewrite* rewrite);

}  // namespace tw::sidecar_service
