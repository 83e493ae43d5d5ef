#pragma once
// What a tool server may ask of us: a form the user fills in (elicitation) and an answer of the
// model (sampling). This file checks both requests before the user sees them and checks the
// user's answer before the server gets it; the manager shows them and waits.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/chat_types.h"
#include "common/result.h"

namespace zarn::mcp {

// The form a server asks for: an object of flat fields, each a string (with an optional format,
// lengths, or a choice of values), a number, an integer, a boolean, or a list of choices. Other
// shapes (nested objects, references) are refused, so the page never has to draw what it cannot.
// Answers the schema as the page gets it (only the keywords it uses).
Result<nlohmann::json> read_elicitation_schema(const nlohmann::json& schema);

// Checks the user's values against a schema read_elicitation_schema accepted: every required
// field present, no field the schema does not name, each of its type and within its limits.
// Answers the values as they go to the server; the error names the field and what is wrong.
Result<nlohmann::json> check_elicitation_content(const nlohmann::json& schema, const nlohmann::json& content);

// A sampling request as the model gets it.
struct SamplingRequest {
    std::vector<ChatMessage> messages;  // the system prompt first, when there is one
    std::string system_prompt;
    int64_t max_tokens = 0;
    // The request's messages as the page shows them: [{role, content: [{type, text?, mimeType?}]}].
    nlohmann::json shown = nlohmann::json::array();
};

// Reads `sampling/createMessage` params: messages of the user and the assistant with text and
// image content (audio is refused: no provider here takes it), an optional system prompt, and
// maxTokens. The error says what is wrong, for the server.
Result<SamplingRequest> read_sampling_request(const nlohmann::json& params);

// The model's answer as the server gets it.
nlohmann::json sampling_result(const std::string& text, const std::string& model, bool hit_limit);

// How many characters of the model's answer stand for `max_tokens`: the providers here take no
// token limit per request, so the answer is cut at about four characters a token.
size_t sampling_char_limit(int64_t max_tokens);

}  // namespace zarn::mcp
