/*
 * Tests the record rules on one sample record, kBody, whose fields cover text, integer, boolean, a
 * list of nested records and a list of scalar items. Request tests compare the normalised dump or
 * expect a fault. Body tests parse a text both filtered and whole and require the same verdict.
 * The remaining tests cover text parameters, answers and the schema.
 */
#include "sidecar_service/app/models.hpp"

#include <gtest/gtest.h>

#include "sidecar_service/app/support.hpp"

namespace tw::sidecar_service {
namespace {

// Used as the item spec of an array, where only the kind and the limits matter: its name appears
// neither in checked values nor in the schema.
const FieldSpec kWord = FieldSpec::text("word").length(1, 5);
const ModelSpec kItem{"Item", {FieldSpec::text("mimeType").req().one_of({"image/png", "image/webp"}),
                               FieldSpec::text("dataUrl").req().length(1, 10)}};
// The declared order is the order the expected dumps show. Only projectId is required, and each of
// the other fields has a fallback.
const ModelSpec kBody{"Body",
                      {FieldSpec::text("projectId").req().matching(is_business_id, std::string(kBusinessIdPattern)),
                       FieldSpec::text("basePrompt").max_len(4).otherwise(""),
                       FieldSpec::integer("limit").range(1, 60).otherwise(20),
                       FieldSpec::boolean("flag").otherwise(false),
                       FieldSpec::array_of("attachments", kItem).max_len(2).otherwise(OrderedJson::array()),
                       FieldSpec::array_of("dictionary", kWord).otherwise(OrderedJson::array()),
                       FieldSpec::text("remoteUrl").null_ok().otherwise(nullptr)}};

// Covers snake_case spellings at both levels, trimming inside nested records and list items, an
// explicit null, and fallbacks for the absent basePrompt and flag.
TEST(RequestRecords, AcceptedBodiesAreNormalised) {
  auto r = validate_request(kBody, Json::parse(R"({"project_id":" p:1 ","limit":5,"remote_url":null,
      "attachments":[{"mime_type":"image/png","dataUrl":" x "}],"dictionary":[" 词 "]})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"projectId":"p:1","basePrompt":"","limit":5,"flag":false,)"
                       R"("attachments":[{"mimeType":"image/png","dataUrl":"x"}],"dictionary":["词"],"remoteUrl":null})");
}

// Several rows sit just outside a limit: 0 and 61 for the range 1 to 60, and five characters for a
// maximum of 4. The blank projectId is trimmed to nothing before its rule runs, and 5.0 is refused
// because it parses as a float. In the final count, a and b are undeclared, limit is too small and
// projectId is missing, which makes 4.
TEST(RequestRecords, EachFaultIsRefused) {
  const std::vector<std::string> rows = {
      R"([])",
      R"({})",
      R"({"projectId":"p","extra":1})",
      R"({"projectId":"p","project_id":"q"})",
      R"({"projectId":"-p"})",
      R"({"projectId":"   "})",
      R"({"projectId":"p","basePrompt":"12345"})",
      R"({"projectId":"p","basePrompt":null})",
      R"({"projectId":"p","limit":0})",
      R"({"projectId":"p","limit":61})",
      R"({"projectId":"p","limit":"5"})",
      R"({"projectId":"p","limit":5.0})",
      R"({"projectId":"p","flag":1})",
      R"({"projectId":"p","attachments":[{},{},{}]})",
      R"({"projectId":"p","attachments":[{"mimeType":"image/gif","dataUrl":"x"}]})",
      R"({"projectId":"p","attachments":[{"mimeType":"image/png","dataUrl":"x","more":1}]})",
      R"({"projectId":"p","dictionary":[""]})",
      R"({"projectId":"p","dictionary":[5]})",
  };
  for (const auto& body : rows) EXPECT_FALSE(validate_request(kBody, Json::parse(body)).has_value()) << body;
  // Faults are counted, not stopped at the first.
  EXPECT_EQ(validate_request(kBody, Json::parse(R"({"a":1,"b":2,"limit":0})")).error(), 4u);
}

// Filtering may lower the number of faults, so the two results are compared by whether they were
// accepted, and by their dump when they were.
TEST(RequestBodies, WhatIsStoredValidatesAsTheWholeBodyWould) {
  const std::vector<std::string> rows = {
      R"({"projectId":"p"})",
      R"({"project_id":" p:1 ","limit":5,"attachments":[{"mime_type":"image/png","dataUrl":" x "}],"dictionary":[" 词 "]})",
      R"({"projectId":"p","attachments":[{"mimeType":"image/png","dataUrl":"x"}],"remoteUrl":"u","extra_free":null})",
      R"([])",
      R"([{"projectId":"p"}])",
      R"("text")",
      R"({"projectId":"p","extra":{"a":[1,2,3]},"more":[1]})",
      // An undeclared key before a declared container: storing a nested record must not lose it.
      R"({"zzz":1,"attachments":[{"mimeType":"image/png","dataUrl":"x"}],"projectId":"p"})",
      R"({"a":{},"attachments":[{"mimeType":"image/png","dataUrl":"x"}],"projectId":"p"})",
      R"({"projectId":"p","attachments":[{"mimeType":"image/png","dataUrl":"x"},{"mimeType":"image/png","dataUrl":"y"},5,6]})",
      R"({"projectId":"p","attachments":[{"mimeType":"image/png","dataUrl":"x"},{"mimeType":"image/png","dataUrl":"y"}]})",
      R"({"projectId":{"x":1}})",
      R"({"projectId":["p"]})",
      R"({"projectId":"p","dictionary":[["a"]]})",
      R"({"projectId":"p","dictionary":[{"a":1}]})",
      R"({"projectId":"p","attachments":{"0":1}})",
      R"({"projectId":"p","attachments":[[{"mimeType":"image/png","dataUrl":"x"}]]})",
      R"({"projectId":"p","x":[],"y":{}})",
      R"({"projectId":"p","projectId":"-q"})",
  };
  std::vector<std::string> all = rows;
  for (const auto& faulty : {R"({"projectId":"p","limit":"5"})", R"({"projectId":"p","flag":1})"}) all.push_back(faulty);
  for (const auto& body : all) {
    const auto stored = parse_request_body(kBody, body);
    ASSERT_TRUE(stored.has_value()) << body;
    // The plain parse keeps the last value of a repeated key. For the row giving projectId as "p"
    // and then "-q", both ways must therefore end with "-q" and be refused.
    const auto whole = validate_request(kBody, Json::parse(body));
    const auto part = validate_request(kBody, *stored);
    ASSERT_EQ(part.has_value(), whole.has_value()) << body;
    if (whole) {
      EXPECT_EQ(part->dump(), whole->dump()) << body;
    }
  }
  // The filter must not hide malformed text, so acceptance has to agree with parse_json_bounded.
  // In the raw literal, \xff stays a backslash followed by letters, which is not a valid JSON
  // escape.
  for (const std::string& bad : std::vector<std::string>{"{", R"({"a":[1,})", "[1] x", "", R"({"projectId":"\xff"})"}) {
    EXPECT_EQ(parse_request_body(kBody, bad).has_value(), parse_json_bounded(bad).has_value()) << bad;
  }
  // This is well-formed JSON, but 100 nested arrays exceed the default max_depth of 64.
  EXPECT_FALSE(parse_request_body(kBody, std::string(100, '[') + std::string(100, ']')).has_value());
}

TEST(RequestBodies, ManyTinyValuesAreParsedButNotKept) {
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + unit;
    return out;
  };
  const int n = 100000;
  // An array is the wrong kind for the body, so it opens as a shell: all 100000 items are parsed
  // and none is stored.
  auto r = parse_request_body(kBody, "[" + repeat("[]", n) + "]");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  r = parse_request_body(kBody, R"({"projectId":"p","attachments":[)" + repeat("{}", n) + "]}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["attachments"].size(), 3u);  // one more than the limit, so that it still fails
  std::string keys = R"({"projectId":"p")";
  // k0 is the first undeclared key, so it is stored, with its array [1] reduced to an empty one.
  // From k1 on, the callback refuses the keys themselves.
  for (int i = 0; i < n; ++i) keys += ",\"k" + std::to_string(i) + "\":[1]";
  r = parse_request_body(kBody, keys + "}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 2u);  // the record and the first undeclared key
  EXPECT_TRUE((*r)["k0"].empty());
}

// " 7 " is trimmed, read as 7 and then held to the range 1 to 60. The same field refuses a string
// in a request body.
TEST(RequestRecords, TextParamsReadIntegersAndIgnoreUndeclaredKeys) {
  auto r = validate_text_params(kBody, {{"projectId", "p"}, {"limit", " 7 "}, {"unknown", "x"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["limit"], 7);
  EXPECT_FALSE(validate_text_params(kBody, {{"projectId", "p"}, {"limit", "seven"}}).has_value());
}

TEST(ResponseRecords, UndeclaredKeysAreDroppedAndWrongTypesRefused) {
  const FieldSpec list = FieldSpec::array_of("list", kItem).req();
  // The temporary returned by Json::parse selects the rvalue overload, so these checks run the
  // path that moves texts out of the answer.
  auto r = check_response(list, Json::parse(R"([{"dataUrl":"d","mimeType":"image/png","secret":"s"}])"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"([{"mimeType":"image/png","dataUrl":"d"}])");
  EXPECT_FALSE(check_response(list, Json::parse(R"([{"mimeType":"image/bmp","dataUrl":"d"}])")).has_value());
  // A single object is refused where a list is declared. It is not wrapped into a list of one.
  EXPECT_FALSE(check_response(list, Json::parse(R"({"mimeType":"image/png"})")).has_value());
  // Answers are not trimmed.
  auto kept = check_response(list, Json::parse(R"([{"mimeType":"image/png","dataUrl":" d "}])"));
  EXPECT_EQ((*kept)[0]["dataUrl"], " d ");
}

// schema_of puts the null alternative second, hence anyOf[1]. The two referenced records are Body
// itself and Item, while kWord is a field spec and is not counted.
TEST(RecordSchemas, DescribeRulesAndReferences) {
  const OrderedJson s = schema_of(kBody);
  EXPECT_EQ(s["required"], OrderedJson::array({"projectId"}));
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["properties"]["limit"]["maximum"], 60);
  EXPECT_EQ(s["properties"]["attachments"]["items"]["$ref"], "#/components/schemas/Item");
  EXPECT_EQ(s["properties"]["remoteUrl"]["anyOf"][1]["type"], "null");
  EXPECT_EQ(models_referenced(kBody).size(), 2u);
}

}  // namespace
}  // namespace tw::sidecar_service
