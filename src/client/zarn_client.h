#pragma once
// ZarnClient: the one place that talks to language models and to the core service. It keeps no
// state of its own; it is a short-lived view over the shared HTTP client, a settings snapshot
// and the core-health cache. Errors come back as the texts the user reads, unchanged.
//
//   ZarnClient client = ZarnClient::for_app(state, snapshot);
//   auto done = client.stream_chat(request, stop, [&](std::string text) { ... });
#include <stop_token>
#include <string>
#include <vector>

#include "context/app.h"
#include "client/chat_types.h"
#include "client/core_health.h"
#include "client/http/http_client.h"
#include "common/result.h"
#include "config/desk_config.h"

namespace zarn {

// Default models, used when a request's model is empty or exactly "auto".
inline constexpr const char* kAnthropicDefaultModel = "claude-sonnet-4-6";
inline constexpr const char* kOpenAIDefaultModel = "gpt-4o";
inline constexpr const char* kGeminiDefaultModel = "gemini-1.5-pro";
inline constexpr const char* kOpenRouterDefaultModel = "anthropic/claude-sonnet-4-6";

// Sent to OpenRouter as "HTTP-Referer".
inline constexpr const char* kHomePageUrl = "https://zarnvezu.app";

// The error of a request with images that the model cannot take: it says so, and how to go on.
// `is_image_refusal` recognises it, so the page can keep the message and its attachments.
inline constexpr const char* kCannotSeeImages = " cannot see images";
inline constexpr const char* kImagesAdvice = "Choose Anthropic, OpenAI, Gemini or OpenRouter in Settings to send images, "
                                             "or remove them and send again.";
inline bool is_image_refusal(const std::string& error) { return error.find(kCannotSeeImages) != std::string::npos; }

// The health probe's positive answer is trusted for this long.
inline constexpr int64_t kCoreHealthCacheMs = 10000;

struct ZarnClient {
    const http::HttpClient& http;
    DeskConfig config;          // read: endpoint, zarnCoreApiKey, apiKeys
    CoreHealthCache& health;
    EnvLookup getenv;           // provider keys and host overrides; the process environment when empty

    // The application's shared client and health cache over a settings snapshot.
    static ZarnClient for_app(const App& app, DeskConfig snapshot);
    static ZarnClient for_app(const App& app);

    // Probes the core service (cached), then streams through it for "zarn-auto" or directly to
    // the provider otherwise. on_chunk gets every non-empty text delta, in order, on the calling
    // thread, and never after the call has returned. A set stop flag ends the call with success,
    // also while the provider is silent. `usage`, when given, receives the tokens the provider
    // reported in its stream.
    Result<void> stream_chat(const ChatRequest& request, const std::stop_token& stop, const ChunkCallback& on_chunk,
                             ChatUsage* usage = nullptr) const;
    Result<void> stream_direct(const ChatRequest& request, const std::stop_token& stop, const ChunkCallback& on_chunk,
                               ChatUsage* usage = nullptr) const;
    Result<void> stream_zarn_core(const ChatRequest& request, const std::stop_token& stop,
                                  const ChunkCallback& on_chunk, ChatUsage* usage = nullptr) const;

    // The provider steps of stream_direct, with the model and key already resolved.
    enum class OpenAIFlavour { OpenAI, OpenRouter, Local };
    Result<void> stream_anthropic(const ChatRequest& request, const std::string& model, const std::string& key,
                                  const std::stop_token& stop, const ChunkCallback& on_chunk,
                                  ChatUsage* usage = nullptr) const;
    Result<void> stream_openai(const ChatRequest& request, const std::string& model, const std::string& key,
                               const std::stop_token& stop, const ChunkCallback& on_chunk,
                               OpenAIFlavour flavour = OpenAIFlavour::OpenAI, ChatUsage* usage = nullptr) const;
    Result<void> stream_gemini(const ChatRequest& request, const std::string& model, const std::string& key,
                               const std::stop_token& stop, const ChunkCallback& on_chunk,
                               ChatUsage* usage = nullptr) const;

    // The model a request to `provider` asking for `requested` is answered by (its default
    // when the request and the settings leave it open), as the history records it.
    std::string answering_model(const std::string& provider, const std::string& requested) const;

    // The model for a request: the requested one unless empty or "auto", else the settings'
    // providerModels entry unless empty or "auto", else `fallback`.
    std::string chosen_model(const std::string& provider, const std::string& requested, const char* fallback) const;

    // The key for a public provider: its apiKeys entry when present (even empty), else the
    // variable <PROVIDER>_API_KEY ("-" as "_"), else empty.
    std::string resolve_api_key(const std::string& provider) const;

    // Whether the core service answered its health check; a success is reused for 10 s.
    bool is_zarn_core_available() const;
    // Core reachable, logged in, and the login still accepted.
    Result<void> check_zarn_auto_readiness() const;

    // One-shot image analysis (Anthropic only). The optional stop flag fails the call with
    // "Stopped" when set while waiting; past the vision deadline (client/deadlines.h) it fails
    // with a timeout.
    Result<std::string> analyze_image(const std::string& provider, const std::string& api_key,
                                      const std::string& image_base64, const std::string& prompt,
                                      const std::string& model, const std::stop_token& stop = {}) const;

    // Core-service calls. The optional stop flags work as for analyze_image.
    Result<nlohmann::json> get_me() const;
    Result<std::vector<nlohmann::json>> search_files(const std::string& query, const std::stop_token& stop = {}) const;
    Result<nlohmann::json> browser_navigate(const std::string& url, const std::stop_token& stop = {}) const;

    // endpoint (without trailing slashes) + path.
    std::string core_url(const std::string& path) const;
};

// The core service's health check as the health_ping command reports it: {ok, latencyMs}.
nlohmann::json health_ping(const http::HttpClient& http, const DeskConfig& config);

// The four extractors, one per stream format.
std::optional<std::string> extract_anthropic_text(const nlohmann::json& event);
std::optional<std::string> extract_openai_text(const nlohmann::json& event);
std::optional<std::string> extract_gemini_text(const nlohmann::json& event);
std::optional<std::string> extract_zarn_core_text(const nlohmann::json& event);

// The token counts of each stream format: Anthropic's message_start and message_delta usage,
// the final usage chunk of an OpenAI-compatible stream (asked for with include_usage; the core
// service relays the same), Gemini's usageMetadata.
void read_anthropic_usage(const nlohmann::json& event, ChatUsage& usage);
void read_openai_usage(const nlohmann::json& event, ChatUsage& usage);
void read_gemini_usage(const nlohmann::json& event, ChatUsage& usage);

// The provider's own text of a failure reported inside a stream (or as a whole JSON body),
// nothing for an ordinary event: Anthropic's "error" events; an "error" member for OpenAI,
// OpenRouter, a local server and the core service; for Gemini that member or a blocked prompt.
std::optional<std::string> anthropic_stream_error(const nlohmann::json& event);
std::optional<std::string> openai_stream_error(const nlohmann::json& event);
std::optional<std::string> gemini_stream_error(const nlohmann::json& event);

}  // namespace zarn
