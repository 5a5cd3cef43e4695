// Request bodies and query texts from outside, through the record declarations of the routes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sidecar_service/app/models.hpp"
#include "sidecar_service/app/support.hpp"

namespace {

using namespace tw::sidecar_service;
using tw::OrderedJson;

const FieldSpec kWord = FieldSpec::text("word").length(1, 100);
const ModelSpec kAttachment{"Attachment",
                            {FieldSpec::text("id").req().matching(is_business_id, std::string(kBusinessIdPattern)),
                             FieldSpec::text("mimeType").req().one_of({"image/png", "image/jpeg", "image/webp"}),
                             FieldSpec::text("dataUrl").req().length(1, 200000)}};
// Mixes the kinds of field: nullable and plain text, a ranged integer, a boolean, arrays of
// records and of words, and a field of any type. Only the title is required; the others fall back
// to a default.
const ModelSpec kRich{"Rich",
                      {FieldSpec::text("projectId").null_ok().otherwise(nullptr),
                       FieldSpec::text("title").req().length(1, 200),
                       FieldSpec::integer("limit").range(1, 60).otherwise(20),
                       FieldSpec::boolean("flag").otherwise(false),
                       FieldSpec::array_of("attachments", kAttachment).max_len(4).otherwise(OrderedJson::array()),
                       FieldSpec::array_of("dictionary", kWord).max_len(100).otherwise(OrderedJson::array()),
                       FieldSpec::any("extra").otherwise(nullptr)}};

}  // namespace

// Uses the same bytes twice, as a JSON body and as query text. Results are dropped, since the run
// looks for crashes and not for right answers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto j = parse_json_bounded(text)) {
    (void)validate_request(records::access_token_write_request(), *j);
    (void)validate_request(kRich, *j);
    (void)check_response(FieldSpec::array_of("list", records::access_token_response()), *j);
    // Only a value that passed validation is written out again.
    if (auto ok = validate_request(kRich, *j)) (void)dump_compact(*ok);
  }
  // The same bytes as query text: key=value pairs split on '&'.
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t i = 0;
  // The bound is inclusive, so empty text and a trailing '&' each yield a pair with an empty name.
  // For "a=1&b" the steps are i = 0, 4 and 6, giving a=1 and b with an empty value.
  while (i <= text.size()) {
    auto amp = text.find('&', i);
    if (amp == std::string_view::npos) amp = text.size();
    const auto part = text.substr(i, amp - i);
    const auto eq = part.find('=');
    // Without '=' the whole part is the name; the test is needed because npos + 1 wraps to 0 and
    // would repeat the name as the value. Nothing is percent-decoded here.
    params.emplace_back(std::string(part.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1)));
    i = amp + 1;
  }
  (void)validate_text_params(kRich, params);
  (void)validate_text_params(records::token_id_path(), params);
  (void)tw::text::trim(text);
  (void)tw::text::char_count(text);
  return 0;
}
