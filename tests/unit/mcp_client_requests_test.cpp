// A server's forms and sampling requests: which are shown, and which answers go back.
#include <gtest/gtest.h>

#include "mcp/client_requests.h"

using nlohmann::json;
using namespace zarn::mcp;

namespace {

// kForm uses every field kind the form reader accepts: strings with length limits and the email,
// uri, date and date-time formats, bounded integer and number fields, a boolean, an enum with
// display names, a oneOf list of titled consts and a multi-choice array with an item count range.
// Only "name" is required.
const json kForm = json::parse(R"({
  "type": "object",
  "properties": {
    "name": {"type": "string", "title": "Name", "minLength": 2, "maxLength": 5},
    "email": {"type": "string", "format": "email"},
    "site": {"type": "string", "format": "uri"},
    "born": {"type": "string", "format": "date"},
    "at": {"type": "string", "format": "date-time"},
    "size": {"type": "integer", "minimum": 1, "maximum": 10},
    "ratio": {"type": "number", "maximum": 1.5},
    "ok": {"type": "boolean"},
    "pet": {"type": "string", "enum": ["cat", "dog"], "enumNames": ["Cat", "Dog"]},
    "hero": {"type": "string", "oneOf": [{"const": "h1", "title": "Superman"}]},
    "fish": {"type": "array", "minItems": 1, "maxItems": 2, "items": {"anyOf": [{"const": "f1"}, {"const": "f2"}, {"const": "f3"}]}}
  },
  "required": ["name"]
})");

TEST(McpClientRequests, FormAnswersAreCheckedAgainstTheSchema) {
    // Reading the schema also turns "enum" plus "enumNames" into a "choices" list of const and
    // title pairs, which is what the check at the next assertion looks up for "pet".
    auto schema = read_elicitation_schema(kForm);
    ASSERT_TRUE(schema) << schema.error();
    EXPECT_EQ((*schema)["properties"]["pet"]["choices"][1], json({{"const", "dog"}, {"title", "Dog"}}));
    struct Case {
        json content;
        std::string error;  // "" when accepted
    };
    // Limits are inclusive: size 10 and ratio 1.5 equal their maximums and pass, while 11 fails.
    // 2024-02-29 is a real leap day and 2023-02-29 is not. A date-time needs the 'T' separator,
    // and a null counts as missing. The required-field error names the field by its "title",
    // "Name".
    const std::vector<Case> cases = {
        {{{"name", "Ada"}}, ""},
        {{{"name", "Ada"}, {"email", "a@b.io"}, {"site", "https://x.test/p"}, {"born", "2024-02-29"},
          {"at", "2026-12-16T10:00:00.5+01:00"}, {"size", 10}, {"ratio", 1.5}, {"ok", false}, {"pet", "dog"},
          {"hero", "h1"}, {"fish", {"f1", "f3"}}},
         ""},
        {{{"name", nullptr}}, "\"Name\" is required"},
        {json::object(), "\"Name\" is required"},
        {{{"name", "A"}}, "at least 2 characters"},
        {{{"name", "Adalbert"}}, "at most 5 characters"},
        {{{"name", "Ada"}, {"email", "a@b"}}, "not a valid email"},
        {{{"name", "Ada"}, {"site", "no scheme"}}, "not a valid address"},
        {{{"name", "Ada"}, {"born", "2023-02-29"}}, "not a valid date"},
        {{{"name", "Ada"}, {"at", "2026-12-16 10:00"}}, "not a valid date-time"},
        {{{"name", "Ada"}, {"size", 2.5}}, "whole number"},
        {{{"name", "Ada"}, {"size", 11}}, "at most 10"},
        {{{"name", "Ada"}, {"ratio", "1"}}, "must be a number"},
        {{{"name", "Ada"}, {"ok", "yes"}}, "true or false"},
        {{{"name", "Ada"}, {"pet", "Cat"}}, "one of its choices"},
        {{{"name", "Ada"}, {"fish", json::array()}}, "at least 1 choices"},
        {{{"name", "Ada"}, {"fish", {"f1", "f1"}}}, "twice"},
        {{{"name", "Ada"}, {"fish", {"f1", "f2", "f3"}}}, "at most 2"},
        {{{"name", "Ada"}, {"fish", {"f9"}}}, "not one of its choices"},
        {{{"name", "Ada"}, {"nick", "x"}}, "no field \"nick\""},
        {json::array(), "must be an object"},
    };
    // Errors are matched as substrings, so each case pins only the reason and not the full
    // sentence.
    for (const Case& c : cases) {
        auto checked = check_elicitation_content(*schema, c.content);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.content.dump() << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.content.dump();
            // The piece of the message is searched for in the error text, so a wording change
            // around it keeps the test passing.
            EXPECT_NE(checked.error().find(c.error), std::string::npos) << c.content.dump() << ": " << checked.error();
        }
    }
}

// Each schema uses a shape the page's form has no control for: a top level that is not an object,
// a nested object, an unsupported string format, an array whose items are not a list of consts, a
// "required" entry naming a field that does not exist, and an enum of numbers.
TEST(McpClientRequests, FormsThePageCannotDrawAreRefused) {
    const std::vector<json> refused = {
        json::parse(R"({"type": "array"})"),
        json::parse(R"({"type": "object", "properties": {"a": {"type": "object"}}})"),
        json::parse(R"({"type": "object", "properties": {"a": {"type": "string", "format": "ipv4"}}})"),
        json::parse(R"({"type": "object", "properties": {"a": {"type": "array", "items": {"type": "string"}}}})"),
        json::parse(R"({"type": "object", "properties": {"a": {"type": "string"}}, "required": ["b"]})"),
        json::parse(R"({"type": "object", "properties": {"a": {"type": "string", "enum": [1, 2]}}})"),
    };
    for (const json& schema : refused) EXPECT_FALSE(read_elicitation_schema(schema)) << schema.dump();
}

// The system prompt becomes a first message with role "system", so three request messages give
// four model messages. A lone text content, or a one-item list of text, becomes a plain string.
// The image part gets its type key renamed to mediaType for the model, while the shown copy keeps
// mimeType and drops the data.
TEST(McpClientRequests, SamplingRequestsBecomeTheModelsMessages) {
    auto read = read_sampling_request(json::parse(R"({
      "systemPrompt": "Be brief.", "maxTokens": 20,
      "messages": [{"role": "user", "content": {"type": "text", "text": "Hi"}},
                   {"role": "assistant", "content": [{"type": "text", "text": "Yes?"}]},
                   {"role": "user", "content": [{"type": "text", "text": "Look"}, {"type": "image", "mimeType": "image/png", "data": "AAAA"}]}]
    })"));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->messages.size(), 4u);
    EXPECT_EQ(read->messages[0].role, "system");
    EXPECT_EQ(read->messages[1].content, "Hi");
    EXPECT_EQ(read->messages[2].content, "Yes?");
    EXPECT_EQ(read->messages[3].content[1], json({{"type", "image"}, {"mediaType", "image/png"}, {"data", "AAAA"}}));
    EXPECT_EQ(read->shown[2]["content"][1], json({{"type", "image"}, {"mimeType", "image/png"}}));

    // Each bad request breaks one rule: maxTokens is missing, the message list is empty, a message
    // claims the system role, or the content type is audio.
    for (const char* bad : {R"({"messages": [{"role": "user", "content": {"type": "text", "text": "x"}}]})",
                            R"({"maxTokens": 5, "messages": []})",
                            R"({"maxTokens": 5, "messages": [{"role": "system", "content": {"type": "text", "text": "x"}}]})",
                            R"({"maxTokens": 5, "messages": [{"role": "user", "content": {"type": "audio", "data": "x", "mimeType": "audio/wav"}}]})"})
        EXPECT_FALSE(read_sampling_request(json::parse(bad))) << bad;
}

}  // namespace
