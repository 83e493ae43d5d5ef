// One-shot image analysis through the Anthropic Messages API.
#include "client/deadlines.h"
#include "client/hosts.h"
#include "client/zarn_client.h"
#include "common/json_reader.h"

namespace zarn {

using nlohmann::json;

Result<std::string> ZarnClient::analyze_image(const std::string& provider, const std::string& api_key,
                                              const std::string& image_base64, const std::string& prompt,
                                              const std::string& model, const std::stop_token& stop) const {
    // Only the exact provider string "anthropic" is accepted; any other value fails before a
    // request is built.
    if (provider != "anthropic") return make_error("Vision not supported for provider: " + provider + ". Use anthropic.");
    // An empty model and exactly "auto" both fall back to the default model; any other text is
    // sent as given.
    const std::string chosen = (model.empty() || model == "auto") ? std::string(kAnthropicDefaultModel) : model;
    // The image is always labelled as PNG, whatever bytes image_base64 holds.
    const json content = json::array({
        json{{"type", "image"},
             {"source", json{{"type", "base64"}, {"media_type", "image/png"}, {"data", image_base64}}}},
        json{{"type", "text"}, {"text", prompt}},
    });
    const json body = {
        {"model", chosen},
        {"max_tokens", 2048},
        {"messages", json::array({json{{"role", "user"}, {"content", content}}})},
    };
    http::Request req;
    req.method = "POST";
    // The URL comes from api_url, which is given the environment lookup and the configured
    // provider base URLs.
    req.url = api_url(ApiHost::Anthropic, "/v1/messages", getenv, config.providerBaseUrls);
    req.headers = {{"x-api-key", api_key}, {"anthropic-version", "2023-06-01"}};
    // One answer in one piece: a model that never answers fails here instead of holding the
    // caller's thread.
    req.timeout = service_deadline(kVisionDeadline, getenv);
    http::set_json_body(req, body);
    auto response = http.send(req, stop);
    // Errors from send, including a stop or a timeout, are passed on with their own text.
    if (!response) return make_error(response.error());
    // For a status outside success only the status text is returned; the response body is not
    // read.
    if (!http::is_success(response->status)) return make_error("Vision error " + http::status_text(response->status));
    auto parsed = read_json(response->body);
    if (!parsed) return make_error(parsed.error());
    json answer = std::move(*parsed);
    // Only the first content block is read. A missing, empty or non-object content, or a text that
    // is not a string, yields an empty string as a success.
    const json* text = nullptr;
    if (answer.is_object()) {
        auto it = answer.find("content");
        if (it != answer.end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
            auto t = (*it)[0].find("text");
            if (t != (*it)[0].end()) text = &*t;
        }
    }
    return (text && text->is_string()) ? text->get<std::string>() : std::string();
}

}  // namespace zarn
