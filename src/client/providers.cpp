// The streaming chat routes: choosing between the core service and a public provider, the four
// providers' request bodies, headers and error texts, and their event extractors.
#include <cctype>
#include <cstdlib>

#include "client/hosts.h"
#include "client/sse.h"
#include "client/zarn_client.h"
#include "common/json_reader.h"
#include "common/utf8.h"

namespace zarn {

using nlohmann::json;

namespace {

// Error bodies are shown to the user; more than this is cut off.
constexpr size_t kMaxErrorBody = size_t{1} << 20;

// The member at a JSON-pointer-like path of object keys and array indexes, or null.
const json* find_path(const json& value, std::initializer_list<const char*> path) {
    const json* node = &value;
    for (const char* step : path) {
        if (node->is_object()) {
            auto it = node->find(step);
            if (it == node->end()) return nullptr;
            node = &*it;
        } else if (node->is_array()) {
            char* end = nullptr;
            const unsigned long index = std::strtoul(step, &end, 10);
            if (*end != '\0' || index >= node->size()) return nullptr;
            node = &(*node)[index];
        } else {
            return nullptr;
        }
    }
    return node;
}

std::optional<std::string> string_at(const json& value, std::initializer_list<const char*> path) {
    const json* node = find_path(value, path);
    if (!node || !node->is_string()) return std::nullopt;
    return node->get<std::string>();
}

// How a provider writes the parts of a message with images or attached files.
enum class PartStyle { Anthropic, OpenAI };

// A message content in a provider's form: a text stays a text; the application's own parts
// ({"type": "text"} and {"type": "image", "mediaType", "data"}) become the provider's blocks.
json provider_content(const json& content, PartStyle style) {
    if (!content.is_array()) return content;
    json out = json::array();
    for (const json& part : content) {
        if (!part.is_object()) continue;
        const std::string type = part.value("type", "");
        if (type == "image") {
            const std::string media = part.value("mediaType", "image/png");
            const std::string data = part.value("data", "");
            if (style == PartStyle::Anthropic)
                out.push_back(json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media}, {"data", data}}}});
            else
                out.push_back(json{{"type", "image_url"}, {"image_url", {{"url", "data:" + media + ";base64," + data}}}});
        } else if (type == "text") {
            out.push_back(json{{"type", "text"}, {"text", part.value("text", "")}});
        }
    }
    return out;
}

bool request_has_images(const ChatRequest& request) {
    for (const ChatMessage& m : request.messages)
        if (has_image_part(m.content)) return true;
    return false;
}

// The error for a provider that refuses the images of `request`; empty when it carries none.
std::string image_refusal_text(const ChatRequest& request, const std::string& label, const std::string& model,
                               const std::string& suggestion) {
    if (!request_has_images(request)) return {};
    return label + " model \"" + model + "\"" + kCannotSeeImages + ". Choose a model that can, such as " + suggestion +
           ", in Settings, or remove the images and send again.";
}

// Each message as {"role", "content"}, optionally without the system messages.
json message_list(const ChatRequest& request, bool include_system, PartStyle style) {
    json list = json::array();
    for (const ChatMessage& m : request.messages) {
        if (!include_system && m.role == "system") continue;
        list.push_back(json{{"role", m.role}, {"content", provider_content(m.content, style)}});
    }
    return list;
}

std::string text_content(const json& content) {
    return content.is_string() ? content.get<std::string>() : std::string();
}

// The contents of every system message joined with blank lines.
std::string system_text(const ChatRequest& request) {
    std::string joined;
    bool first = true;
    for (const ChatMessage& m : request.messages) {
        if (m.role != "system") continue;
        if (!first) joined += "\n\n";
        joined += text_content(m.content);
        first = false;
    }
    return joined;
}


enum class ErrorBody { Include, Omit };

// What a 200 answer that is not an event stream may show of itself: an error page or an error
// object is small, and nothing past this is needed to tell the user what went wrong.
constexpr size_t kMaxNonStreamBody = size_t{64} << 10;
// How much of such a body goes into the error text.
constexpr size_t kExcerptChars = 300;

// The readable text of a provider's error value: its message, else its type, status or code,
// else the value itself.
std::string error_value_text(const json& error) {
    if (error.is_string()) return error.get<std::string>();
    if (error.is_object()) {
        for (const char* key : {"message", "type", "status", "code"}) {
            auto it = error.find(key);
            if (it == error.end()) continue;
            if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
            if (it->is_number()) return it->dump();
        }
    }
    return std::string(utf8_prefix(error.dump(-1, ' ', false, json::error_handler_t::replace), kExcerptChars));
}

// A member "error" that holds something (an object, or a text that is not empty).
std::optional<std::string> error_member(const json& event) {
    if (!event.is_object()) return std::nullopt;
    auto it = event.find("error");
    if (it == event.end()) return std::nullopt;
    if (it->is_object() || (it->is_string() && !it->get<std::string>().empty())) return error_value_text(*it);
    return std::nullopt;
}

bool is_event_stream(std::string_view content_type) {
    std::string_view media = content_type.substr(0, content_type.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    constexpr std::string_view expected = "text/event-stream";
    if (media.size() != expected.size()) return false;
    for (size_t i = 0; i < media.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(media[i])) != expected[i]) return false;
    }
    return true;
}

// A short, readable excerpt of a body that may be an HTML page: tags dropped, white space
// collapsed, cut at a whole character.
std::string readable_excerpt(std::string_view body) {
    const std::string text = utf8_lossy(body);
    std::string out;
    bool in_tag = false, space = false;
    for (char c : text) {
        if (c == '<') in_tag = true;
        if (in_tag) {
            if (c == '>') {
                in_tag = false;
                space = true;
            }
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    const std::string_view cut = utf8_prefix(out, kExcerptChars);
    return cut.size() < out.size() ? std::string(cut) + "\xE2\x80\xA6" : out;
}

// Reads at most `limit` bytes of what is left of a body.
Result<std::string> body_prefix(http::HttpStream& response, size_t limit, const std::stop_token& stop) {
    std::string body;
    while (body.size() < limit) {
        http::BodyItem item = response.next(stop);
        switch (item.kind) {
            case http::BodyItem::Kind::Data:
                body.append(item.text, 0, limit - body.size());
                break;
            case http::BodyItem::Kind::End:
                return body;
            case http::BodyItem::Kind::Error:
                return make_error(item.text);
            case http::BodyItem::Kind::Stopped:
                return make_error("Stopped");
        }
    }
    return body;
}

// A 200 answer that is not an event stream is never an answer: a proxy's error page, or the
// provider's error object sent without streaming. Its text becomes the error.
Result<void> non_stream_answer(http::HttpStream& response, const std::string& content_type, const std::string& label,
                               const std::stop_token& stop, const EventErrorReader& error_of) {
    auto body = body_prefix(response, kMaxNonStreamBody, stop);
    if (stop.stop_requested()) return ok_result();
    if (!body) return make_error(body.error());
    if (auto parsed = read_json(*body)) {
        // Some services wrap their error object in a list.
        const json& value = parsed->is_array() && !parsed->empty() ? (*parsed)[0] : *parsed;
        if (auto reported = error_of(value)) return make_error(label + " error: " + *reported);
    }
    std::string text = label + " answered with " + (content_type.empty() ? "no content type" : content_type) +
                       " instead of an event stream";
    if (std::string excerpt = readable_excerpt(*body); !excerpt.empty()) text += ": " + excerpt;
    return make_error(text);
}

// Whether a provider's error text is about the images of the request.
bool mentions_images(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"image", "vision", "multimodal", "multi-modal"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// Sends a streaming request, checks its status and reads the events. `image_refusal` is the
// error to give when the provider refuses the request's images (empty: it carries none).
Result<void> run_stream(const http::HttpClient& client, const http::Request& request, const std::string& label,
                        ErrorBody error_body, const std::stop_token& stop, const ChunkCallback& on_chunk,
                        const EventExtractor& extract, const EventErrorReader& error_of,
                        const std::string& image_refusal = {}, const UsageReader& read_usage = {},
                        ChatUsage* usage = nullptr) {
    auto opened = client.open(request, stop);
    if (!opened) return make_error(opened.error());
    http::HttpStream& response = *opened;
    if (response.stopped()) return ok_result();
    if (!http::is_success(response.status())) {
        std::string text = label + " error " + http::status_text(response.status());
        const bool refused_images = !image_refusal.empty() && response.status() >= 400 && response.status() < 500;
        if (error_body == ErrorBody::Include || refused_images) {
            auto body = response.read_body(refused_images ? kMaxNonStreamBody : kMaxErrorBody, stop);
            if (refused_images && body && mentions_images(*body)) return make_error(image_refusal);
            if (error_body == ErrorBody::Include) text += ": " + (body ? utf8_lossy(*body) : std::string());
        }
        return make_error(text);
    }
    // A server that names no content type is read as a stream; one that names another is not.
    if (auto type = response.header("Content-Type"); type && !is_event_stream(*type))
        return non_stream_answer(response, *type, label, stop, error_of);
    // An error event says which provider it came from; a transport error stays as it is.
    const EventErrorReader labelled = [&](const json& event) -> std::optional<std::string> {
        if (auto reported = error_of(event)) {
            if (!image_refusal.empty() && mentions_images(*reported)) return image_refusal;
            return label + " error: " + *reported;
        }
        return std::nullopt;
    };
    if (!usage || !read_usage) return parse_sse(response, stop, on_chunk, extract, labelled);
    // Every event is looked at for token counts on its way to the text extractor.
    const EventExtractor counted = [&](const json& event) {
        read_usage(event, *usage);
        return extract(event);
    };
    return parse_sse(response, stop, on_chunk, counted, labelled);
}

// A count at `path` when it is a whole number.
std::optional<int64_t> count_at(const json& value, std::initializer_list<const char*> path) {
    const json* node = find_path(value, path);
    if (!node || !node->is_number_integer()) return std::nullopt;
    return node->get<int64_t>();
}

// The sum of the counts present; nothing when none is.
std::optional<int64_t> sum_of(std::initializer_list<std::optional<int64_t>> counts) {
    std::optional<int64_t> sum;
    for (const auto& count : counts)
        if (count) sum = sum.value_or(0) + *count;
    return sum;
}

}  // namespace

// ---- extractors ----------------------------------------------------------------------------

void read_anthropic_usage(const json& event, ChatUsage& usage) {
    // message_start holds the usage under "message", message_delta at the top; the prompt's
    // tokens read from or written to the cache count as input too.
    const std::string type = string_at(event, {"type"}).value_or("");
    const json* found = type == "message_start" ? find_path(event, {"message", "usage"})
                        : type == "message_delta" ? find_path(event, {"usage"})
                                                  : nullptr;
    if (!found || !found->is_object()) return;
    if (auto input = sum_of({count_at(*found, {"input_tokens"}), count_at(*found, {"cache_creation_input_tokens"}),
                             count_at(*found, {"cache_read_input_tokens"})}))
        usage.input_tokens = input;
    if (auto output = count_at(*found, {"output_tokens"})) usage.output_tokens = output;
}

void read_openai_usage(const json& event, ChatUsage& usage) {
    if (auto input = count_at(event, {"usage", "prompt_tokens"})) usage.input_tokens = input;
    if (auto output = count_at(event, {"usage", "completion_tokens"})) usage.output_tokens = output;
}

void read_gemini_usage(const json& event, ChatUsage& usage) {
    // A thinking model's thoughts are output it is paid for too.
    if (auto input = count_at(event, {"usageMetadata", "promptTokenCount"})) usage.input_tokens = input;
    if (auto output = sum_of({count_at(event, {"usageMetadata", "candidatesTokenCount"}),
                              count_at(event, {"usageMetadata", "thoughtsTokenCount"})}))
        usage.output_tokens = output;
}

std::optional<std::string> extract_anthropic_text(const json& event) {
    if (string_at(event, {"type"}) != "content_block_delta") return std::nullopt;
    if (string_at(event, {"delta", "type"}) != "text_delta") return std::nullopt;
    return string_at(event, {"delta", "text"});
}

std::optional<std::string> extract_openai_text(const json& event) {
    return string_at(event, {"choices", "0", "delta", "content"});
}

std::optional<std::string> extract_gemini_text(const json& event) {
    return string_at(event, {"candidates", "0", "content", "parts", "0", "text"});
}

std::optional<std::string> anthropic_stream_error(const json& event) {
    if (string_at(event, {"type"}) != "error") return std::nullopt;
    auto it = event.find("error");
    return it == event.end() ? std::string("unknown error") : error_value_text(*it);
}

std::optional<std::string> openai_stream_error(const json& event) { return error_member(event); }

std::optional<std::string> gemini_stream_error(const json& event) {
    if (auto reported = error_member(event)) return reported;
    // A refused prompt comes back as feedback with no candidates at all: an empty answer that
    // would otherwise look like a finished one.
    if (auto reason = string_at(event, {"promptFeedback", "blockReason"}); reason && !find_path(event, {"candidates", "0"}))
        return "the prompt was blocked (" + *reason + ")";
    return std::nullopt;
}

std::optional<std::string> extract_zarn_core_text(const json& event) {
    if (auto text = string_at(event, {"text"})) return text;
    if (auto text = string_at(event, {"content"})) return text;
    if (auto text = string_at(event, {"choices", "0", "delta", "content"})) return text;
    return string_at(event, {"delta", "text"});
}

// ---- routing -------------------------------------------------------------------------------

Result<void> ZarnClient::stream_chat(const ChatRequest& request, const std::stop_token& stop,
                                     const ChunkCallback& on_chunk, ChatUsage* usage) const {
    // The probe runs for every request so that a core service that went away is noticed; a
    // "zarn-auto" request without it falls through to the direct route and is refused there.
    const bool core = is_zarn_core_available();
    if (core && request.provider == "zarn-auto") return stream_zarn_core(request, stop, on_chunk, usage);
    return stream_direct(request, stop, on_chunk, usage);
}

std::string ZarnClient::chosen_model(const std::string& provider, const std::string& requested,
                                     const char* fallback) const {
    auto usable = [](const std::string& m) { return !m.empty() && m != "auto"; };
    if (usable(requested)) return requested;
    if (auto it = config.providerModels.find(provider); it != config.providerModels.end() && usable(it->second))
        return it->second;
    return fallback;
}

std::string ZarnClient::resolve_api_key(const std::string& provider) const {
    if (auto it = config.apiKeys.find(provider); it != config.apiKeys.end()) return it->second;
    std::string name;
    for (char c : provider) {
        name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    name += "_API_KEY";
    const char* value = getenv ? getenv(name.c_str()) : std::getenv(name.c_str());
    if (!value || !utf8_valid(value)) return {};
    return value;
}

std::string ZarnClient::answering_model(const std::string& provider, const std::string& requested) const {
    if (provider == "anthropic") return chosen_model(provider, requested, kAnthropicDefaultModel);
    if (provider == "openai") return chosen_model(provider, requested, kOpenAIDefaultModel);
    if (provider == "gemini") return chosen_model(provider, requested, kGeminiDefaultModel);
    if (provider == "openrouter") return chosen_model(provider, requested, kOpenRouterDefaultModel);
    if (provider == "local") return chosen_model(provider, requested, "");
    // The core service picks its own model when none is asked for.
    return requested == "auto" ? std::string() : requested;
}

Result<void> ZarnClient::stream_direct(const ChatRequest& request, const std::stop_token& stop,
                                       const ChunkCallback& on_chunk, ChatUsage* usage) const {
    const std::string key = resolve_api_key(request.provider);
    const std::string& provider = request.provider;
    if (provider == "anthropic") {
        if (key.empty()) return make_error("Anthropic API key not set");
        return stream_anthropic(request, chosen_model(provider, request.model, kAnthropicDefaultModel), key, stop,
                                on_chunk, usage);
    }
    if (provider == "openai") {
        if (key.empty()) return make_error("OpenAI API key not set");
        return stream_openai(request, chosen_model(provider, request.model, kOpenAIDefaultModel), key, stop, on_chunk,
                             OpenAIFlavour::OpenAI, usage);
    }
    if (provider == "gemini") {
        if (key.empty()) return make_error("Gemini API key not set");
        return stream_gemini(request, chosen_model(provider, request.model, kGeminiDefaultModel), key, stop, on_chunk, usage);
    }
    if (provider == "local") {
        const std::string model = chosen_model(provider, request.model, "");
        if (model.empty()) return make_error("Choose a model for the local model server in Settings");
        return stream_openai(request, model, key, stop, on_chunk, OpenAIFlavour::Local, usage);
    }
    if (provider == "openrouter") {
        if (key.empty()) return make_error("OpenRouter API key not set");
        return stream_openai(request, chosen_model(provider, request.model, kOpenRouterDefaultModel), key, stop,
                             on_chunk, OpenAIFlavour::OpenRouter, usage);
    }
    return make_error("Unknown provider: " + provider);
}

// ---- providers -----------------------------------------------------------------------------

Result<void> ZarnClient::stream_anthropic(const ChatRequest& request, const std::string& model,
                                          const std::string& key, const std::stop_token& stop,
                                          const ChunkCallback& on_chunk, ChatUsage* usage) const {
    json body = {
        {"model", model},
        {"max_tokens", 8192},
        {"stream", true},
        {"messages", message_list(request, false, PartStyle::Anthropic)},
    };
    if (std::string system = system_text(request); !system.empty()) body["system"] = system;

    http::Request req;
    req.method = "POST";
    req.url = api_url(ApiHost::Anthropic, "/v1/messages", getenv, config.providerBaseUrls);
    req.headers = {
        {"x-api-key", key},
        {"anthropic-version", "2023-06-01"},
        {"anthropic-beta", "interleaved-thinking-2025-05-14"},
    };
    http::set_json_body(req, body);
    return run_stream(http, req, "Anthropic", ErrorBody::Include, stop, on_chunk, extract_anthropic_text,
                      anthropic_stream_error, image_refusal_text(request, "Anthropic", model, kAnthropicDefaultModel),
                      read_anthropic_usage, usage);
}

Result<void> ZarnClient::stream_openai(const ChatRequest& request, const std::string& model,
                                       const std::string& key, const std::stop_token& stop,
                                       const ChunkCallback& on_chunk, OpenAIFlavour flavour, ChatUsage* usage) const {
    json body = {
        {"model", model},
        {"stream", true},
        // The stream's last chunk then carries the tokens of the request.
        {"stream_options", {{"include_usage", true}}},
        {"messages", message_list(request, true, PartStyle::OpenAI)},
    };
    http::Request req;
    req.method = "POST";
    // A local server usually needs no key; one that does gets it like OpenAI would.
    if (!key.empty()) http::set_bearer(req, key);
    std::string label;
    if (flavour == OpenAIFlavour::OpenAI) {
        body["max_tokens"] = 4096;
        req.url = api_url(ApiHost::OpenAI, "/v1/chat/completions", getenv, config.providerBaseUrls);
        label = "OpenAI";
    } else if (flavour == OpenAIFlavour::Local) {
        req.url = api_url(ApiHost::Local, "/v1/chat/completions", getenv, config.providerBaseUrls);
        label = "Local model server";
    } else {
        req.url = api_url(ApiHost::OpenRouter, "/api/v1/chat/completions", getenv, config.providerBaseUrls);
        req.headers.emplace_back("HTTP-Referer", kHomePageUrl);
        req.headers.emplace_back("X-Title", "Zarn Vezu");
        label = "OpenRouter";
    }
    http::set_json_body(req, body);
    const std::string suggestion = flavour == OpenAIFlavour::OpenAI       ? std::string(kOpenAIDefaultModel)
                                   : flavour == OpenAIFlavour::OpenRouter ? std::string(kOpenRouterDefaultModel)
                                                                          : std::string("a vision model such as llava or qwen2.5-vl");
    return run_stream(http, req, label, ErrorBody::Omit, stop, on_chunk, extract_openai_text, openai_stream_error,
                      image_refusal_text(request, label, model, suggestion), read_openai_usage, usage);
}

Result<void> ZarnClient::stream_gemini(const ChatRequest& request, const std::string& model,
                                       const std::string& key, const std::stop_token& stop,
                                       const ChunkCallback& on_chunk, ChatUsage* usage) const {
    json contents = json::array();
    for (const ChatMessage& m : request.messages) {
        if (m.role == "system") continue;
        json parts = json::array();
        if (m.content.is_array()) {
            for (const json& part : m.content) {
                if (!part.is_object()) continue;
                if (part.value("type", "") == "image")
                    parts.push_back(json{{"inline_data", {{"mime_type", part.value("mediaType", "image/png")},
                                                          {"data", part.value("data", "")}}}});
                else if (part.value("type", "") == "text")
                    parts.push_back(json{{"text", part.value("text", "")}});
            }
        } else {
            parts.push_back(json{{"text", text_content(m.content)}});
        }
        contents.push_back(json{{"role", m.role == "assistant" ? "model" : "user"}, {"parts", std::move(parts)}});
    }
    json body = {{"contents", contents}};
    if (std::string system = system_text(request); !system.empty()) {
        body["systemInstruction"] = json{{"parts", json::array({json{{"text", system}}})}};
    }
    http::Request req;
    req.method = "POST";
    // The model is encoded like the key: a name with "/", "?" or "#" must not change the route.
    req.url = api_url(ApiHost::Gemini,
                      "/v1beta/models/" + http::percent_encode(model) + ":streamGenerateContent?key=" + http::percent_encode(key) +
                          "&alt=sse",
                      getenv, config.providerBaseUrls);
    http::set_json_body(req, body);
    return run_stream(http, req, "Gemini", ErrorBody::Omit, stop, on_chunk, extract_gemini_text, gemini_stream_error,
                      image_refusal_text(request, "Gemini", model, kGeminiDefaultModel), read_gemini_usage, usage);
}

Result<void> ZarnClient::stream_zarn_core(const ChatRequest& request, const std::stop_token& stop,
                                          const ChunkCallback& on_chunk, ChatUsage* usage) const {
    if (request_has_images(request)) return make_error(std::string("Zarn Core") + kCannotSeeImages + " yet. " + kImagesAdvice);
    const json body = {
        {"messages", message_list(request, true, PartStyle::OpenAI)},
        {"provider", request.provider},
        {"model", request.model},
    };
    http::Request req;
    req.method = "POST";
    req.url = core_url("/api/chat/stream");
    if (!config.zarnCoreApiKey.empty()) http::set_bearer(req, config.zarnCoreApiKey);
    http::set_json_body(req, body);
    // The core service relays the providers' error objects as they are.
    return run_stream(http, req, "Zarn Core", ErrorBody::Omit, stop, on_chunk, extract_zarn_core_text,
                      openai_stream_error, {}, read_openai_usage, usage);
}

}  // namespace zarn
