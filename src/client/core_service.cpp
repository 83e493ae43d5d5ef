// The core service: the cached health probe, the readiness check for "zarn-auto", and the
// account, file-search and browser calls.
#include <chrono>

#include "client/zarn_client.h"
#include "common/clock.h"
#include "common/json_reader.h"
#include "client/core_health.h"
#include "client/http/http_client.h"
#include "config/settings_store.h"

namespace zarn {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

Result<json> parse_body(const std::string& body) { return read_json(body); }

}  // namespace

ZarnClient ZarnClient::for_app(const App& app, DeskConfig snapshot) {
    return ZarnClient{*app.http, std::move(snapshot), *app.core_health, app.settings->context().getenv};
}

ZarnClient ZarnClient::for_app(const App& app) { return for_app(app, app.settings->snapshot()); }

std::string ZarnClient::core_url(const std::string& path) const {
    std::string base = config.endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path;
}

bool ZarnClient::is_zarn_core_available() const {
    const int64_t now = unix_time_ms();
    const CoreHealth cached = health.get();
    if (cached.available == true && now - cached.checked_at_ms < kCoreHealthCacheMs) return true;

    http::Request req;
    req.url = core_url("/api/health");
    req.timeout = 2s;
    auto response = http.send(req);
    const bool available = response && http::is_success(response->status);
    health.record(available, now);
    return available;
}

Result<void> ZarnClient::check_zarn_auto_readiness() const {
    const std::string unreachable =
        "Zarn Core isn't reachable at " + config.endpoint + ". Start it, or switch providers in Settings.";
    if (!is_zarn_core_available()) return make_error(unreachable);
    if (config.zarnCoreApiKey.empty()) {
        return make_error(
            "Not logged in. Click \"Login with Tolva\" in Settings, or set a direct provider API key.");
    }
    http::Request req;
    req.url = core_url("/api/auth/me");
    req.timeout = 3s;
    http::set_bearer(req, config.zarnCoreApiKey);
    // Only the status matters; the body is not waited for.
    auto response = http.open(req);
    if (!response) return make_error(unreachable);
    if (!http::is_success(response->status())) {
        return make_error("Your Tolva login has expired or been revoked. Log in again in Settings.");
    }
    return ok_result();
}

Result<json> ZarnClient::get_me() const {
    if (config.zarnCoreApiKey.empty()) return make_error("Not logged in");
    http::Request req;
    req.url = core_url("/api/auth/me");
    req.timeout = 5s;
    http::set_bearer(req, config.zarnCoreApiKey);
    auto response = http.send(req);
    if (!response) return make_error(response.error());
    if (!http::is_success(response->status)) return make_error("Zarn Core error " + http::status_text(response->status));
    auto body = parse_body(response->body);
    if (!body) return body;
    if (body->is_object() && body->contains("data")) return (*body)["data"];
    return body;
}

Result<std::vector<json>> ZarnClient::search_files(const std::string& query, const std::stop_token& stop) const {
    if (!is_zarn_core_available()) return std::vector<json>{};
    http::Request req;
    req.url = core_url("/api/files/search");
    req.query = {{"q", query}};
    if (!config.zarnCoreApiKey.empty()) http::set_bearer(req, config.zarnCoreApiKey);
    auto response = http.send(req, stop);
    if (!response) return make_error(response.error());
    if (!http::is_success(response->status)) return std::vector<json>{};
    auto body = parse_body(response->body);
    if (!body) return make_error(body.error());
    const json& list = (body->is_object() && body->contains("results")) ? (*body)["results"] : *body;
    if (!list.is_array()) return std::vector<json>{};
    return std::vector<json>(list.begin(), list.end());
}

Result<json> ZarnClient::browser_navigate(const std::string& url, const std::stop_token& stop) const {
    if (!is_zarn_core_available()) return make_error("Zarn Core not available");
    http::Request req;
    req.method = "POST";
    req.url = core_url("/api/browser/navigate");
    if (!config.zarnCoreApiKey.empty()) http::set_bearer(req, config.zarnCoreApiKey);
    http::set_json_body(req, json{{"url", url}});
    auto response = http.send(req, stop);
    if (!response) return make_error(response.error());
    if (!http::is_success(response->status)) {
        return make_error("Browser navigate error " + http::status_text(response->status));
    }
    return parse_body(response->body);
}

json health_ping(const http::HttpClient& http, const DeskConfig& config) {
    std::string base = config.endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    http::Request req;
    req.url = base + "/api/health";
    req.timeout = 5s;
    const auto start = std::chrono::steady_clock::now();
    // Only the response head is needed; its arrival is what the latency measures.
    auto response = http.open(req);
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const bool ok = response && http::is_success(response->status());
    return json{{"latencyMs", latency.count()}, {"ok", ok}};
}

}  // namespace zarn
