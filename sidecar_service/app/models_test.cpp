#include "sidecar_service/app/models.hpp"

#include <gtest/gtest.h>

namespace tw::sidecar {
namespace {

const FieldSpec kWord = FieldSpec::text("word").length(1, 5);
const ModelSpec kItem{"Item", {FieldSpec::text("mimeType").req().one_of({"image/png", "image/webp"}),
                               FieldSpec::text("dataUrl").req().length(1, 10)}};
const ModelSpec kBody{"Body",
                      {FieldSpec::text("projectId").req().matching(is_business_id, std::string(kBusinessIdPattern)),
                       FieldSpec::text("basePrompt").max_len(4).otherwise(""),
                       FieldSpec::integer("limit").range(1, 60).otherwise(20),
                       FieldSpec::boolean("flag").otherwise(false),
                       FieldSpec::array_of("attachments", kItem).max_len(2).otherwise(OrderedJson::array()),
                       FieldSpec::array_of("dictionary", kWord).otherwise(OrderedJson::array()),
                       FieldSpec::text("remoteUrl").null_ok().otherwise(nullptr)}};

TEST(RequestRecords, AcceptedBodiesAreNormalised) {
  auto r = validate_request(kBody, Json::parse(R"({"project_id":" p:1 ","limit":5,"remote_url":null,
      "attachments":[{"mime_type":"image/png","dataUrl":" x "}],"dictionary":[" 词 "]})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"projectId":"p:1","basePrompt":"","limit":5,"flag":false,)"
                       R"("attachments":[{"mimeType":"image/png","dataUrl":"x"}],"dictionary":["词"],"remoteUrl":null})");
}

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

TEST(RequestRecords, TextParamsReadIntegersAndIgnoreUndeclaredKeys) {
  auto r = validate_text_params(kBody, {{"projectId", "p"}, {"limit", " 7 "}, {"unknown", "x"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["limit"], 7);
  EXPECT_FALSE(validate_text_params(kBody, {{"projectId", "p"}, {"limit", "seven"}}).has_value());
}

TEST(ResponseRecords, UndeclaredKeysAreDroppedAndWrongTypesRefused) {
  const FieldSpec list = FieldSpec::array_of("list", kItem).req();
  auto r = check_response(list, Json::parse(R"([{"dataUrl":"d","mimeType":"image/png","secret":"s"}])"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"([{"mimeType":"image/png","dataUrl":"d"}])");
  EXPECT_FALSE(check_response(list, Json::parse(R"([{"mimeType":"image/bmp","dataUrl":"d"}])")).has_value());
  EXPECT_FALSE(check_response(list, Json::parse(R"({"mimeType":"image/png"})")).has_value());
  // Answers are not trimmed.
  auto kept = check_response(list, Json::parse(R"([{"mimeType":"image/png","dataUrl":" d "}])"));
  EXPECT_EQ((*kept)[0]["dataUrl"], " d ");
}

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
}  // namespace tw::sidecar
