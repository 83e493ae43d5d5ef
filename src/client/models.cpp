/*
 * Answers two commands: finding model servers on this machine, and listing the models a provider
 * offers. Detection probes each loopback URL's "/v1/models" on its own thread and keeps the
 * answers in the order the URLs were given. Listing builds a request for the chosen provider,
 * sends it through the shared HTTP client and reads whatever listing shape comes back with
 * parse_model_list. Successful listings are kept in ModelCache under "provider|base URL", behind
 * its mutex. A second models_list for the same provider and base is then answered without a round
 * trip.
 */
#include "client/models.h"

#include <thread>

#include "client/hosts.h"
#include "client/zarn_client.h"
#include "common/json_reader.h"
#include "common/loopback.h"
#include "config/settings_store.h"
#include "context/app.h"

namespace zarn {

using nlohmann::json;

// A bare array is read as the list itself. An object must hold "data" or "models" as an array, and
// "data" wins when both exist. For example, {"models":[{"name":"llama3"}]} gives ["llama3"].
std::vector<std::string> parse_model_list(const json& body) {
    const json* list = &body;
    if (body.is_object()) {
        if (body.contains("data") && body["data"].is_array()) list = &body["data"];
        else if (body.contains("models") && body["models"].is_array()) list = &body["models"];
        else return {};
    }
    // Catches a top-level value that is neither an object nor an array, such as a number or a
    // string.
    if (!list->is_array()) return {};
    std::vector<std::string> names;
    for (const auto& item : *list) {
        if (item.is_string()) {
            names.push_back(item.get<std::string>());
            continue;
        }
        if (!item.is_object()) continue;
        // Keys are tried in this order and the first non-empty string wins, so
        // {"id":"a","name":"b"} gives "a". Objects with none of them add nothing.
        for (const char* key : {"id", "name", "model"}) {
            if (item.contains(key) && item[key].is_string() && !item[key].get<std::string>().empty()) {
                std::string name = item[key];
                // Gemini names its models "models/<name>"; the API takes the part after it.
                if (name.rfind("models/", 0) == 0) name = name.substr(7);
                names.push_back(std::move(name));
                break;
            }
        }
    }
    return names;
}

std::vector<LocalServer> detect_local_servers(const http::HttpClient& http, const std::vector<std::string>& urls,
                                              std::chrono::milliseconds per_server) {
    // One slot per input URL lets each thread write its own slot without a lock and keeps the
    // given order. Non-loopback URLs leave their slot empty.
    std::vector<std::optional<LocalServer>> found(urls.size());
    std::vector<std::thread> probes;
    for (size_t i = 0; i < urls.size(); ++i) {
        if (!is_loopback_host(urls[i])) continue;
        // Captures by reference, which relies on every thread being joined below before the
        // function returns.
        probes.emplace_back([&, i] {
            http::Request req;
            req.url = join_url(urls[i], "/v1/models");
            req.timeout = per_server;
            auto response = http.send(req);
            // Servers that are unreachable, time out, answer non-2xx or answer non-JSON are
            // dropped without an error.
            if (!response || !http::is_success(response->status)) return;
            auto body = read_json(response->body);
            if (!body) return;
            std::string base = urls[i];
            while (!base.empty() && base.back() == '/') base.pop_back();
            found[i] = LocalServer{base, parse_model_list(*body)};
        });
    }
    // The probes run at the same time, so the total wait is about the slowest probe rather than
    // the sum of all of them.
    for (auto& probe : probes) probe.join();
    std::vector<LocalServer> servers;
    for (auto& server : found)
        if (server) servers.push_back(std::move(*server));
    return servers;
}

std::optional<std::vector<std::string>> ModelCache::find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lists_.find(key);
    if (it == lists_.end()) return std::nullopt;
    // Returns a copy, so the caller can use the list after the lock is released.
    return it->second;
}

void ModelCache::store(const std::string& key, std::vector<std::string> models) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier listing stored under the same key.
    lists_[key] = std::move(models);
}

namespace {

constexpr auto kListTimeout = std::chrono::seconds(15);

// The models endpoint of each provider, with its way of passing the key.
Result<std::vector<std::string>> ask_provider(const ZarnClient& client, const std::string& provider) {
    // An empty key means no key was found in settings or the environment. Only local and
    // OpenRouter go on without one.
    const std::string key = client.resolve_api_key(provider);
    const auto& bases = client.config.providerBaseUrls;
    http::Request req;
    req.timeout = kListTimeout;
    std::string label;
    if (provider == "anthropic") {
        if (key.empty()) return make_error("Anthropic API key not set");
        req.url = api_url(ApiHost::Anthropic, "/v1/models?limit=1000", client.getenv, bases);
        req.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
        label = "Anthropic";
    } else if (provider == "openai" || provider == "local") {
        const bool local = provider == "local";
        if (key.empty() && !local) return make_error("OpenAI API key not set");
        req.url = api_url(local ? ApiHost::Local : ApiHost::OpenAI, "/v1/models", client.getenv, bases);
        if (!key.empty()) http::set_bearer(req, key);
        label = local ? "Local model server" : "OpenAI";
    } else if (provider == "gemini") {
        if (key.empty()) return make_error("Gemini API key not set");
        // Gemini takes the key as a query parameter, percent-encoded so a character such as "&"
        // cannot split the query.
        req.url = api_url(ApiHost::Gemini, "/v1beta/models?pageSize=1000&key=" + http::percent_encode(key),
                          client.getenv, bases);
        label = "Gemini";
    } else if (provider == "openrouter") {
        req.url = api_url(ApiHost::OpenRouter, "/api/v1/models", client.getenv, bases);
        label = "OpenRouter";
    } else {
        return make_error("This provider has no list of models: " + provider);
    }
    auto response = client.http.send(req);
    if (!response) return make_error(label + " could not be reached: " + response.error());
    // For example, a 401 answer becomes "OpenAI error 401 Unauthorized".
    if (!http::is_success(response->status)) return make_error(label + " error " + http::status_text(response->status));
    auto body = read_json(response->body);
    if (!body) return make_error(label + " answered something that is not a list of models");
    // A JSON body of an unknown shape yields an empty list, not an error.
    return parse_model_list(*body);
}

json servers_json(const std::vector<LocalServer>& servers) {
    json out = json::array();
    for (const auto& s : servers) out.push_back(json{{"url", s.url}, {"models", s.models}});
    return out;
}

}  // namespace

void register_model_commands(CommandTable& table) {
    table.add("models_detect_local", CommandKind::Async, [](const App& app, const json&) -> Result<json> {
        const DeskConfig settings = app.settings->snapshot();
        // Each probe gets 300 ms; only loopback hosts are asked.
        return json{{"servers", servers_json(detect_local_servers(*app.http, settings.localModelServers,
                                                                  std::chrono::milliseconds(300)))}};
    }, ReadsArgs::No);

    table.add("models_list", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        const std::string provider = arg_text(args, "provider");
        const ZarnClient client = ZarnClient::for_app(app);
        // A listing belongs to the host it came from: a changed base URL asks again.
        const std::string key = provider + "|" + [&] {
            auto it = client.config.providerBaseUrls.find(provider);
            return it == client.config.providerBaseUrls.end() ? std::string() : it->second;
        }();
        if (auto cached = app.models->find(key)) return json{{"models", *cached}};
        auto models = ask_provider(client, provider);
        // Failures are never stored, so the next request asks the provider again.
        if (!models) return make_error(models.error());
        app.models->store(key, *models);
        return json{{"models", *models}};
    });
}

}  // namespace zarn
