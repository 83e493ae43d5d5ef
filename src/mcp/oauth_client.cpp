/*
 * Carries out the network side of signing in to a tool server. discover reads the resource
 * metadata and then the authorization server's metadata, register_client gets a client id by
 * dynamic registration, and exchange_code and refresh_tokens post the two token grants. Metadata
 * reads go through first_document, which walks candidate addresses with fetch_metadata until one
 * holds a document. Both grants share token_request, which adds the client and resource fields
 * before posting. Every address goes through trusted_url before a request is sent, and every
 * request shares one time limit and one answer-size cap.
 */
#include "mcp/oauth_client.h"

#include <functional>

#include "client/http/http_client.h"
#include "common/json_reader.h"
#include "common/utf8.h"

namespace zarn::mcp {

using nlohmann::json;

namespace {

// Every request here waits at most 30 s (30000 ms) for its answer.
constexpr std::chrono::milliseconds kRequestLimit{30000};
// 1 << 20 = 1,048,576 bytes: the largest answer body accepted from http.send for metadata,
// registration or tokens.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// A metadata document: nullopt when there is none at that address (404 or 410), so the next
// address is tried; any other answer but a JSON object is an error.
Result<std::optional<json>> fetch_metadata(const http::HttpClient& http, const std::string& url, std::string_view what,
                                           const std::stop_token& stop) {
    // A refused address is an error, so it ends the whole search in first_document, not just this
    // candidate.
    ZARN_TRY(trusted_url(url, what));
    http::Request r;
    r.url = url;
    r.headers.emplace_back("Accept", "application/json");
    r.timeout = kRequestLimit;
    auto answer = http.send(r, stop, kMaxAnswerBytes);
    // A transport failure (no answer at all) stops the search, unlike a missing document.
    if (!answer) return make_error("Reading " + std::string(what) + " at " + url + " failed: " + answer.error());
    // 404 and 410 mean there is no document here: the empty optional lets first_document move on
    // to the next candidate.
    if (answer->status == 404 || answer->status == 410) return std::optional<json>();
    // Redirects are tested before the general success test so that a 3xx gets its own message
    // about the refusal.
    if (answer->status >= 300 && answer->status < 400)
        return make_error("Refused " + std::string(what) + " at " + url + ": it answered HTTP " +
                          http::status_text(answer->status) + " to elsewhere, and a redirect is not followed");
    if (!http::is_success(answer->status))
        return make_error("Reading " + std::string(what) + " at " + url + " failed: HTTP " + http::status_text(answer->status));
    // A read_json failure and a valid JSON value that is not an object, such as an array or a
    // string, get the same message.
    auto doc = read_json(answer->body);
    if (!doc || !doc->is_object())
        return make_error("Reading " + std::string(what) + " at " + url + " failed: the answer is not a JSON object");
    return std::optional<json>(std::move(*doc));
}

// The first of `urls` that holds a document, as `read` reads it; nullopt when none holds one.
// A document that `read` refuses is an error: the next address is no second chance for it.
template <class T>
Result<std::optional<T>> first_document(const http::HttpClient& http, const std::vector<std::string>& urls,
                                        std::string_view what, const std::function<Result<T>(const json&)>& read,
                                        const std::stop_token& stop) {
    // Candidates are tried in order, and only an absent document (404 or 410) moves the loop on.
    for (const auto& url : urls) {
        auto doc = fetch_metadata(http, url, what, stop);
        // A fetch error returns at once, even when candidates are left.
        if (!doc) return make_error(doc.error());
        if (!*doc) continue;
        auto value = read(**doc);
        if (!value) return make_error(value.error());
        return std::optional<T>(std::move(*value));
    }
    // Also reached at once when urls is empty.
    return std::optional<T>();
}

// POSTs a form to the token endpoint and reads its answer into `tokens`.
Result<void> token_request(const http::HttpClient& http, StoredTokens& tokens,
                           std::vector<std::pair<std::string, std::string>> fields, int64_t now_ms,
                           const std::stop_token& stop, TokenFailure* failure = nullptr) {
    // Set to Refused up front so that every early return, including a trusted_url failure or a
    // refusing answer, reports Refused; only a failed send switches it to Unreachable.
    if (failure) *failure = TokenFailure::Refused;
    ZARN_TRY(trusted_url(tokens.token_endpoint, "the token endpoint"));
    // The client id, any secret and the resource are added after the grant's own fields, so each
    // grant passes only its specific fields. An empty secret is left out, as for a public client.
    fields.emplace_back("client_id", tokens.client.client_id);
    if (!tokens.client.client_secret.empty()) fields.emplace_back("client_secret", tokens.client.client_secret);
    fields.emplace_back("resource", tokens.resource);
    http::Request r;
    r.method = "POST";
    r.url = tokens.token_endpoint;
    r.headers.emplace_back("Accept", "application/json");
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = form_body(fields);
    r.timeout = kRequestLimit;
    auto answer = http.send(r, stop, kMaxAnswerBytes);
    if (!answer) {
        if (failure) *failure = TokenFailure::Unreachable;
        return make_error("The token request failed: " + answer.error());
    }
    // Any status, success or not, goes to read_token_answer together with the body and now_ms, and
    // it writes into tokens.
    return read_token_answer(answer->status, answer->body, now_ms, tokens);
}

}  // namespace

// Resource metadata is read first because it names the authorization server. Its absence is no
// error; it only changes where the authorization server is looked for.
Result<Discovery> discover(const http::HttpClient& http, const std::string& server_url, const BearerChallenge& challenge,
                           const std::stop_token& stop) {
    auto server = split_url(server_url);
    if (!server) return make_error(server.error());
    std::vector<std::string> candidates = resource_metadata_urls(*server);
    // An address named in the challenge replaces the well-known candidates entirely rather than
    // being tried before them.
    if (!challenge.resource_metadata.empty()) candidates = {challenge.resource_metadata};
    auto found_resource = first_document<ResourceMetadata>(
        http, candidates, "the server's resource metadata",
        [&](const json& doc) { return read_resource_metadata(doc, server_url); }, stop);
    if (!found_resource) return make_error(found_resource.error());
    const std::optional<ResourceMetadata>& resource = *found_resource;
    Discovery out;
    // Without resource metadata, the resource parameter is the configured server_url itself.
    out.resource = resource ? resource->resource : server_url;
    // Without resource metadata, the server's origin is its own authorization server.
    const std::string issuer = resource ? resource->authorization_server : server->origin();
    // The issuer is checked even when it is the server's own origin, and its parts give the
    // metadata candidates.
    auto issuer_parts = trusted_url(issuer, "the authorization server");
    if (!issuer_parts) return make_error(issuer_parts.error());
    auto read_found = first_document<AuthServer>(
        http, authorization_metadata_urls(*issuer_parts), "the authorization server's metadata",
        [&](const json& doc) { return read_auth_server_metadata(doc, issuer); }, stop);
    if (!read_found) return make_error(read_found.error());
    const std::optional<AuthServer>& found = *read_found;
    // Missing authorization metadata is an error only when resource metadata named this issuer. A
    // server with neither falls back to default endpoints under its origin.
    if (!found && resource)
        return make_error("The authorization server " + issuer + " publishes no metadata (tried " +
                          authorization_metadata_urls(*issuer_parts).front() + " and the OpenID names)");
    out.server = found ? *found : default_auth_server(*issuer_parts);
    // The challenge's scope wins. Otherwise the metadata's scopes are joined by single spaces, so
    // ["read", "write"] gives "read write". Otherwise the scope stays empty.
    if (!challenge.scope.empty()) {
        out.scope = challenge.scope;
    } else if (resource) {
        for (const auto& s : resource->scopes) out.scope += (out.scope.empty() ? "" : " ") + s;
    }
    return out;
}

// Fails before any network call when the server advertises no registration endpoint, and asks for
// a configured client id instead.
Result<OAuthClient> register_client(const http::HttpClient& http, const AuthServer& server,
                                    const std::string& redirect_uri, const std::stop_token& stop) {
    if (server.registration_endpoint.empty())
        return make_error("The authorization server " + server.issuer +
                          " offers no client registration: name a \"clientId\" for this server in mcp.json");
    ZARN_TRY(trusted_url(server.registration_endpoint, "the registration endpoint"));
    http::Request r;
    r.method = "POST";
    r.url = server.registration_endpoint;
    r.timeout = kRequestLimit;
    r.headers.emplace_back("Accept", "application/json");
    // Registers a public client: token_endpoint_auth_method "none", the code and refresh grants,
    // and exactly one redirect address.
    http::set_json_body(r, json{{"client_name", "Zarn Vezu"},
                                {"redirect_uris", json::array({redirect_uri})},
                                {"grant_types", json::array({"authorization_code", "refresh_token"})},
                                {"response_types", json::array({"code"})},
                                {"token_endpoint_auth_method", "none"}});
    auto answer = http.send(r, stop, kMaxAnswerBytes);
    if (!answer) return make_error("Registering with the authorization server failed: " + answer.error());
    // Any body is decoded lossily as UTF-8 and cut with utf8_prefix at 500 before it goes into the
    // message.
    if (!http::is_success(answer->status))
        return make_error("Registering with the authorization server failed: HTTP " + http::status_text(answer->status) +
                          (answer->body.empty() ? "" : ": " + std::string(utf8_prefix(utf8_lossy(answer->body), 500))));
    auto doc = read_json(answer->body);
    // The checks short-circuit, so client_id is looked up only after the answer is known to be an
    // object, and it must be a non-empty string.
    if (!doc || !doc->is_object() || !(*doc)["client_id"].is_string() || (*doc)["client_id"].get<std::string>().empty())
        return make_error("The authorization server's registration answer has no client_id");
    // An answer without redirect_uris is accepted. One that lists anything other than exactly
    // [redirect_uri] is refused, even if it also lists ours.
    if (auto uris = doc->find("redirect_uris"); uris != doc->end() && *uris != json::array({redirect_uri}))
        return make_error("Refused the registration: the authorization server registered the redirect address " +
                          uris->dump(-1, ' ', false, json::error_handler_t::replace) + " instead of this sign-in's own " +
                          redirect_uri);
    OAuthClient client;
    client.client_id = (*doc)["client_id"].get<std::string>();
    // A secret is kept only when it is a string; token_request then sends it with every grant.
    if (auto secret = doc->find("client_secret"); secret != doc->end() && secret->is_string())
        client.client_secret = secret->get<std::string>();
    return client;
}

// The code, the redirect address and the PKCE verifier are the grant's own fields. No failure
// pointer is passed, so the caller sees only the error text.
Result<void> exchange_code(const http::HttpClient& http, StoredTokens& tokens, const std::string& code,
                           const std::string& verifier, const std::string& redirect_uri, int64_t now_ms,
                           const std::stop_token& stop) {
    return token_request(http, tokens,
                         {{"grant_type", "authorization_code"},
                          {"code", code},
                          {"redirect_uri", redirect_uri},
                          {"code_verifier", verifier}},
                         now_ms, stop);
}

Result<void> refresh_tokens(const http::HttpClient& http, StoredTokens& tokens, int64_t now_ms,
                            const std::stop_token& stop, TokenFailure* failure) {
    // Set before the empty-token check, so a missing refresh token counts as a refusal, not as an
    // unreachable endpoint.
    if (failure) *failure = TokenFailure::Refused;
    if (tokens.refresh_token.empty()) return make_error("No refresh token was given at sign-in");
    return token_request(http, tokens, {{"grant_type", "refresh_token"}, {"refresh_token", tokens.refresh_token}}, now_ms,
                         stop, failure);
}

}  // namespace zarn::mcp
