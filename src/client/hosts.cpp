/*
 * Maps each ApiHost to its override variable, its name in settings and its public address, and
 * builds request URLs from them. api_base_url picks the environment, then settings, then the
 * public host, and drops trailing slashes. join_url then appends a path without repeating segments
 * the base already ends with, and api_url chains the two.
 */
#include "client/hosts.h"

#include <cstdlib>

namespace zarn {

const char* base_url_variable(ApiHost host) {
    switch (host) {
        case ApiHost::Anthropic: return "ANTHROPIC_BASE_URL";
        case ApiHost::OpenAI: return "OPENAI_BASE_URL";
        case ApiHost::Gemini: return "GEMINI_BASE_URL";
        case ApiHost::OpenRouter: return "OPENROUTER_BASE_URL";
        case ApiHost::ElevenLabs: return "ELEVENLABS_BASE_URL";
        // Local has no variable; the empty name makes api_base_url skip the environment for it.
        case ApiHost::Local: return "";
    }
    return "";
}

const char* host_provider_name(ApiHost host) {
    switch (host) {
        case ApiHost::Anthropic: return "anthropic";
        case ApiHost::OpenAI: return "openai";
        case ApiHost::Gemini: return "gemini";
        case ApiHost::OpenRouter: return "openrouter";
        case ApiHost::ElevenLabs: return "elevenlabs";
        case ApiHost::Local: return "local";
    }
    return "";
}

namespace {
const char* public_host(ApiHost host) {
    switch (host) {
        case ApiHost::Anthropic: return "https://api.anthropic.com";
        case ApiHost::OpenAI: return "https://api.openai.com";
        case ApiHost::Gemini: return "https://generativelanguage.googleapis.com";
        case ApiHost::OpenRouter: return "https://openrouter.ai";
        case ApiHost::ElevenLabs: return "https://api.elevenlabs.io";
        case ApiHost::Local: return "http://127.0.0.1:11434";
    }
    return "";
}
}  // namespace

std::string api_base_url(ApiHost host, const EnvLookup& getenv,
                         const std::map<std::string, std::string>& configured) {
    const char* name = base_url_variable(host);
    // An empty name gives no value. Otherwise the given lookup is used, or the process environment
    // when none is given. A set but empty variable counts as unset below.
    const char* value = !*name ? nullptr : getenv ? getenv(name) : std::getenv(name);
    std::string base;
    if (value && *value) {
        base = value;
    } else if (auto it = configured.find(host_provider_name(host)); it != configured.end() && !it->second.empty()) {
        base = it->second;
    } else {
        base = public_host(host);
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // Only the base's own path may overlap, never its host name.
    size_t path_start = base.size();
    if (auto scheme = base.find("://"); scheme != std::string_view::npos) {
        auto slash = base.find('/', scheme + 3);
        // A base with no path after its host gets an empty base_path, so nothing is ever removed
        // from it.
        path_start = slash == std::string_view::npos ? base.size() : slash;
    }
    const std::string_view base_path = base.substr(path_start);
    // A query string takes no part in the match but is still appended whole.
    const std::string_view route = path.substr(0, path.find('?'));
    // Longest leading run of whole segments first, never the whole route.
    for (size_t end = route.rfind('/'); end != std::string_view::npos && end > 0; end = route.rfind('/', end - 1)) {
        const std::string_view prefix = route.substr(0, end);
        if (base_path.size() >= prefix.size() &&
            base_path.substr(base_path.size() - prefix.size()) == prefix) {
            base.remove_suffix(prefix.size());
            break;
        }
    }
    return std::string(base) + std::string(path);
}

std::string api_url(ApiHost host, std::string_view path, const EnvLookup& getenv,
                    const std::map<std::string, std::string>& configured) {
    return join_url(api_base_url(host, getenv, configured), path);
}

}  // namespace zarn
