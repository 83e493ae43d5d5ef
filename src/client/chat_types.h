#pragma once
// The records a chat request is made of, and the callbacks of a streaming call.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

// One conversation message. `content` is normally a JSON string; a user message with images or
// attached files holds a list of parts: {"type": "text", "text"} and {"type": "image",
// "mediaType", "data" (base64)}, which each provider's request writes in its own form.
struct ChatMessage {
    std::string role;  // "system", "user" or "assistant"; other values pass through
    nlohmann::json content;
};

inline bool has_image_part(const nlohmann::json& content) {
    if (!content.is_array()) return false;
    for (const nlohmann::json& part : content)
        if (part.is_object() && part.value("type", "") == "image") return true;
    return false;
}

struct ChatRequest {
    std::vector<ChatMessage> messages;
    std::string provider;
    std::string model;
};

// The tokens a provider reported for one request; a count it never reported stays empty.
struct ChatUsage {
    std::optional<int64_t> input_tokens;
    std::optional<int64_t> output_tokens;

    bool reported() const { return input_tokens || output_tokens; }
};

// Reads the token counts one parsed stream event carries into `usage`; a later event's count
// replaces an earlier one (the providers report running totals).
using UsageReader = std::function<void(const nlohmann::json& event, ChatUsage& usage)>;

// Receives each non-empty text delta, in stream order, on the thread that runs the stream.
using ChunkCallback = std::function<void(std::string text)>;

// Pulls the text delta out of one parsed stream event; nothing when the event carries none.
using EventExtractor = std::function<std::optional<std::string>(const nlohmann::json& event)>;

// Recognises an event in which the provider reports a failure inside a stream that began well
// (an overloaded model, a dropped upstream); answers the provider's own text, nothing otherwise.
using EventErrorReader = std::function<std::optional<std::string>(const nlohmann::json& event)>;

// Reads an environment variable; null when unset. Tests pass a fake environment.
using EnvLookup = std::function<const char*(const char*)>;

}  // namespace zarn
