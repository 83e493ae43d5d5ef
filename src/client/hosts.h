#pragma once
// Where the public model and speech services live. Each host is a setting: an environment
// variable replaces it, which is also how the "openai" provider is pointed at any local server
// that speaks the same protocol.
#include <map>
#include <string>
#include <string_view>

#include "client/chat_types.h"

namespace zarn {

enum class ApiHost { Anthropic, OpenAI, Gemini, OpenRouter, ElevenLabs, Local };

// The provider name of a host as settings spell it ("anthropic", …, "local").
const char* host_provider_name(ApiHost host);

// The name of the variable that overrides a host, e.g. "OPENAI_BASE_URL".
const char* base_url_variable(ApiHost host);

// The host's base URL: the environment's override when set and not empty, else the settings'
// entry for its provider (providerBaseUrls) when not empty, else the public host (for "local",
// Ollama's usual address). Trailing slashes are dropped.
std::string api_base_url(ApiHost host, const EnvLookup& getenv,
                         const std::map<std::string, std::string>& configured = {});

// Joins a base URL and a request path. A base that already ends in the leading segments of the
// path (".../v1" for "/v1/chat/completions", as client libraries usually write it) does not get
// them twice.
std::string join_url(std::string_view base, std::string_view path);

// The full URL of `path` on `host`.
std::string api_url(ApiHost host, std::string_view path, const EnvLookup& getenv,
                    const std::map<std::string, std::string>& configured = {});

}  // namespace zarn
