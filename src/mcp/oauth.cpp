/*
 * Checks and builds the parts of an MCP server's OAuth sign-in without any network use of its own.
 * A 401's header goes through parse_bearer_challenge, and resource_metadata_urls and
 * authorization_metadata_urls list where metadata may be fetched. read_resource_metadata answers
 * an authorization server address, and read_auth_server_metadata takes an issuer its document must
 * match. Every address check runs through split_url and then trusted_url. new_pkce and
 * authorization_url build the browser request, read_token_answer fills a StoredTokens that
 * stored_tokens_text and read_stored_tokens turn into text and back, and needs_refresh judges its
 * expiry.
 */
#include "mcp/oauth.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "client/http/http_client.h"
#include "common/base64.h"
#include "common/json_reader.h"
#include "common/loopback.h"
#include "common/random.h"
#include "common/utf8.h"

namespace zarn::mcp {

using nlohmann::json;

namespace {

// Each byte goes through unsigned char before std::tolower, so bytes above 0x7f are never passed
// as negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A short, printable quote of outside text for an error.
std::string quote_text(std::string_view text) { return "\"" + std::string(utf8_prefix(utf8_lossy(text), 200)) + "\""; }

// A missing or non-string member reads as "", which the callers treat as absent.
std::string text_member(const json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Drops one trailing slash only and keeps a lone "/": "/a/" becomes "/a", and "/" stays "/".
std::string without_trailing_slash(std::string text) {
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

BearerChallenge parse_bearer_challenge(std::string_view header) {
    // Challenges are "scheme param=value, param="quoted", other-scheme ...". Only the Bearer
    // challenge's parameters are kept; a parameter a second time does not replace the first.
    BearerChallenge out;
    // The cursor `i` is shared by the skip lambda and both value readers. Example: `Basic
    // realm="x", Bearer scope="a b", error=invalid_token` gives bearer true, scope "a b" and error
    // "invalid_token", and realm is dropped.
    size_t i = 0;
    bool in_bearer = false;
    auto skip = [&](std::string_view chars) {
        while (i < header.size() && chars.find(header[i]) != std::string_view::npos) ++i;
    };
    while (i < header.size()) {
        skip(" \t,");
        const size_t start = i;
        while (i < header.size() && header[i] != '=' && header[i] != ' ' && header[i] != '\t' && header[i] != ',') ++i;
        const std::string token = lower(header.substr(start, i - start));
        // An empty token, as when "=" stands where a name should, stops the parse and keeps what
        // was read so far.
        if (token.empty()) break;
        skip(" \t");
        if (i >= header.size() || header[i] != '=') {
            // A scheme name starts a new challenge.
            in_bearer = token == "bearer";
            // A later scheme does not clear `bearer`; it only stops the following parameters from
            // being kept.
            out.bearer = out.bearer || in_bearer;
            continue;
        }
        ++i;  // "="
        skip(" \t");
        std::string value;
        if (i < header.size() && header[i] == '"') {
            for (++i; i < header.size() && header[i] != '"'; ++i) {
                // A backslash keeps the character after it, so "a\"b" reads as a"b. The closing
                // quote is stepped over. Without one, the cursor runs past the end and the outer
                // loop stops.
                if (header[i] == '\\' && i + 1 < header.size()) ++i;
                value.push_back(header[i]);
            }
            ++i;
        } else {
            while (i < header.size() && header[i] != ',' && header[i] != ' ' && header[i] != '\t') value.push_back(header[i++]);
        }
        if (!in_bearer) continue;
        // Other Bearer parameters, such as realm, are read and discarded.
        if (token == "resource_metadata" && out.resource_metadata.empty()) out.resource_metadata = value;
        else if (token == "scope" && out.scope.empty()) out.scope = value;
        else if (token == "error" && out.error.empty()) out.error = value;
    }
    return out;
}

Result<UrlParts> split_url(std::string_view url) {
    const size_t colon = url.find("://");
    if (colon == std::string_view::npos) return make_error(quote_text(url) + " is not an absolute URL");
    UrlParts parts;
    parts.scheme = lower(url.substr(0, colon));
    if (parts.scheme != "http" && parts.scheme != "https") return make_error(quote_text(url) + " is not an http(s) URL");
    // The whole URL is checked, not just the host: any byte at or below space, or DEL, refuses it.
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7f) return make_error(quote_text(url) + " holds a space or a control character");
    std::string_view rest = url.substr(colon + 3);
    if (rest.find('#') != std::string_view::npos) return make_error(quote_text(url) + " has a fragment");
    const size_t end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, end);
    if (authority.empty()) return make_error(quote_text(url) + " names no host");
    if (authority.find('@') != std::string_view::npos) return make_error(quote_text(url) + " carries user information");
    parts.authority = lower(authority);
    if (end == std::string_view::npos) return parts;
    rest = rest.substr(end);
    const size_t q = rest.find('?');
    parts.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
    return parts;
}

Result<UrlParts> trusted_url(std::string_view url, std::string_view what) {
    auto parts = split_url(url);
    if (!parts) return make_error("Refused " + std::string(what) + ": " + parts.error());
    // The authority, host and any port, is what is handed to is_loopback_host. https passes on any
    // host.
    if (parts->scheme == "http" && !is_loopback_host(parts->authority))
        return make_error("Refused " + std::string(what) + " " + quote_text(url) +
                          ": plain http is only trusted on this computer's loopback address; it must be https");
    return parts;
}

// Example: a server path "/mcp" gives "<origin>/.well-known/oauth-protected-resource/mcp" and then
// the root name. A path of "" or "/" gives the root name alone, and the server's query plays no
// part.
std::vector<std::string> resource_metadata_urls(const UrlParts& server) {
    const std::string root = server.origin() + "/.well-known/oauth-protected-resource";
    const std::string path = server.path == "/" ? std::string() : server.path;
    if (path.empty()) return {root};
    return {root + path, root};
}

std::vector<std::string> authorization_metadata_urls(const UrlParts& issuer) {
    const std::string origin = issuer.origin();
    // Example: issuer path "/tenant/" becomes "/tenant". That gives
    // ".well-known/oauth-authorization-server/tenant" and
    // ".well-known/openid-configuration/tenant" at the origin, then
    // "/tenant/.well-known/openid-configuration".
    const std::string path = without_trailing_slash(issuer.path == "/" ? std::string() : issuer.path);
    if (path.empty())
        return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
    return {origin + "/.well-known/oauth-authorization-server" + path,
            origin + "/.well-known/openid-configuration" + path, origin + path + "/.well-known/openid-configuration"};
}

Result<ResourceMetadata> read_resource_metadata(const json& doc, const std::string& server_url) {
    if (!doc.is_object()) return make_error("The server's resource metadata is not a JSON object");
    ResourceMetadata out;
    out.resource = text_member(doc, "resource");
    if (out.resource.empty()) return make_error("The server's resource metadata names no resource");
    // The document must speak for this very server: its resource is the server's address or an
    // address above it on the same origin.
    auto server = split_url(server_url);
    auto resource = split_url(out.resource);
    // True when the resource path is empty or "/", equals the server path, or is its prefix at a
    // "/" boundary. Resource "/a" covers "/a" and "/a/b" but not "/ab".
    const auto above = [](const std::string& base, const std::string& path) {
        const std::string b = without_trailing_slash(base);
        return b.empty() || b == "/" || path == b || path.rfind(b + "/", 0) == 0;
    };
    // Origins compare the scheme and authority as split_url lowercased them. A server_url that
    // does not parse refuses the document too.
    if (!server || !resource || resource->origin() != server->origin() || !above(resource->path, server->path))
        return make_error("Refused the server's resource metadata: it speaks for " + quote_text(out.resource) + ", not for " +
                          quote_text(server_url));
    auto servers = doc.find("authorization_servers");
    // Only the first listed authorization server is used, and it must be a string.
    if (servers == doc.end() || !servers->is_array() || servers->empty() || !(*servers)[0].is_string())
        return make_error("The server's resource metadata names no authorization server");
    out.authorization_server = (*servers)[0].get<std::string>();
    ZARN_TRY(trusted_url(out.authorization_server, "the authorization server"));
    // Non-string scope entries are skipped, and a missing list leaves the scopes empty.
    if (auto scopes = doc.find("scopes_supported"); scopes != doc.end() && scopes->is_array())
        for (const json& s : *scopes)
            if (s.is_string()) out.scopes.push_back(s.get<std::string>());
    return out;
}

Result<AuthServer> read_auth_server_metadata(const json& doc, const std::string& issuer) {
    if (!doc.is_object()) return make_error("The authorization server's metadata is not a JSON object");
    AuthServer out;
    out.issuer = text_member(doc, "issuer");
    // A document that names another issuer may have been planted to send the sign-in elsewhere.
    if (without_trailing_slash(out.issuer) != without_trailing_slash(issuer))
        return make_error("Refused the authorization server's metadata: its issuer " + quote_text(out.issuer) +
                          " does not match " + quote_text(issuer));
    out.authorization_endpoint = text_member(doc, "authorization_endpoint");
    out.token_endpoint = text_member(doc, "token_endpoint");
    out.registration_endpoint = text_member(doc, "registration_endpoint");
    if (out.authorization_endpoint.empty() || out.token_endpoint.empty())
        return make_error("The authorization server's metadata lacks its authorization or token endpoint");
    ZARN_TRY(trusted_url(out.authorization_endpoint, "the authorization endpoint"));
    ZARN_TRY(trusted_url(out.token_endpoint, "the token endpoint"));
    // The registration endpoint is optional and is vetted only when given.
    if (!out.registration_endpoint.empty()) ZARN_TRY(trusted_url(out.registration_endpoint, "the registration endpoint"));
    auto methods = doc.find("code_challenge_methods_supported");
    // The array must hold exactly the string "S256". A missing or non-array member counts as no
    // S256.
    const bool s256 = methods != doc.end() && methods->is_array() &&
                      std::find(methods->begin(), methods->end(), json("S256")) != methods->end();
    if (!s256)
        return make_error("Refused the authorization server: its metadata does not offer PKCE with S256, which the "
                          "sign-in needs to keep the code to itself");
    return out;
}

// Only the scheme and authority of `origin` are used, so any path is dropped and the issuer is the
// bare origin.
AuthServer default_auth_server(const UrlParts& origin) {
    const std::string base = origin.origin();
    return {base, base + "/authorize", base + "/token", base + "/register"};
}

std::string s256_challenge(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A SHA-256 digest is 32 bytes, whose base64 is 44 characters ending in one "=". The swaps and
    // the trim below turn that into 43 base64url characters.
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out = base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
    for (auto& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

Pkce new_pkce() {
    Pkce p;
    p.verifier = secure_random_hex(32);
    // Only the challenge goes into authorization_url. The verifier stays in the returned Pkce.
    p.challenge = s256_challenge(p.verifier);
    return p;
}

std::string authorization_url(const std::string& endpoint, const AuthorizationRequest& r) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"response_type", "code"},        {"client_id", r.client_id}, {"redirect_uri", r.redirect_uri},
        {"code_challenge", r.challenge},  {"code_challenge_method", "S256"},
        {"state", r.state},               {"resource", r.resource}};
    if (!r.scope.empty()) fields.emplace_back("scope", r.scope);
    // An endpoint that already has a query gets the fields after "&", which keeps its own
    // parameters. The method is always S256, the one read_auth_server_metadata demands.
    const char separator = endpoint.find('?') == std::string::npos ? '?' : '&';
    return endpoint + separator + form_body(fields);
}

// Each name and value is encoded with http::form_urlencode, and the pairs are joined by "&". No
// fields give "".
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += http::form_urlencode(name) + "=" + http::form_urlencode(value);
    }
    return out;
}

// The keys are the ones read_stored_tokens reads back. The secret, refresh token and times are
// left out when empty or unset, and reading them back leaves them the same way.
std::string stored_tokens_text(const StoredTokens& t) {
    json doc = {{"resource", t.resource},
                {"serverUrl", t.server_url},
                {"issuer", t.issuer},
                {"tokenEndpoint", t.token_endpoint},
                {"clientId", t.client.client_id},
                {"accessToken", t.access_token}};
    if (!t.client.client_secret.empty()) doc["clientSecret"] = t.client.client_secret;
    if (!t.refresh_token.empty()) doc["refreshToken"] = t.refresh_token;
    if (t.issued_at) doc["issuedAt"] = *t.issued_at;
    if (t.expires_at) doc["expiresAt"] = *t.expires_at;
    return doc.dump();
}

std::optional<StoredTokens> read_stored_tokens(std::string_view text) {
    auto doc = read_json(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    StoredTokens t;
    t.resource = text_member(*doc, "resource");
    t.server_url = text_member(*doc, "serverUrl");
    t.issuer = text_member(*doc, "issuer");
    t.token_endpoint = text_member(*doc, "tokenEndpoint");
    t.client.client_id = text_member(*doc, "clientId");
    t.client.client_secret = text_member(*doc, "clientSecret");
    t.access_token = text_member(*doc, "accessToken");
    t.refresh_token = text_member(*doc, "refreshToken");
    // Times count only as JSON integers. A float or a string leaves the time unset.
    if (auto it = doc->find("issuedAt"); it != doc->end() && it->is_number_integer()) t.issued_at = it->get<int64_t>();
    if (auto it = doc->find("expiresAt"); it != doc->end() && it->is_number_integer()) t.expires_at = it->get<int64_t>();
    // Resource and issuer may be empty. A text lacking the server URL, token endpoint, client id
    // or access token counts as no stored tokens at all.
    if (t.server_url.empty() || t.token_endpoint.empty() || t.client.client_id.empty() || t.access_token.empty())
        return std::nullopt;
    return t;
}

Result<void> read_token_answer(long status, std::string_view body, int64_t now_ms, StoredTokens& tokens) {
    // The body is parsed before the status is checked, so an error answer's "error" and
    // "error_description" can go into the message.
    auto doc = read_json(body);
    if (!http::is_success(status)) {
        std::string why = "The token endpoint answered HTTP " + http::status_text(status);
        if (doc && doc->is_object() && !text_member(*doc, "error").empty()) {
            why += ": " + std::string(utf8_prefix(text_member(*doc, "error"), 200));
            const std::string description = text_member(*doc, "error_description");
            if (!description.empty()) why += " (" + std::string(utf8_prefix(description, 500)) + ")";
        }
        return make_error(why);
    }
    // `tokens` changes only after every check has passed, so a refused answer leaves the old
    // tokens whole.
    if (!doc || !doc->is_object()) return make_error("The token endpoint's answer is not a JSON object");
    const std::string access = text_member(*doc, "access_token");
    if (access.empty()) return make_error("The token endpoint's answer has no access token");
    // The type is compared without regard to case. A missing type reads as "" and is refused.
    if (lower(text_member(*doc, "token_type")) != "bearer")
        return make_error("The token endpoint answered a token of type " + quote_text(text_member(*doc, "token_type")) +
                          ", not Bearer");
    tokens.access_token = access;
    tokens.issued_at = now_ms;
    // Cleared first, so an answer without expires_in does not keep the previous token's expiry.
    tokens.expires_at.reset();
    // A negative or non-number expires_in leaves no expiry. The value is capped at 1e9 seconds
    // before being turned into milliseconds. Example: expires_in 3600 at now_ms 1000 gives
    // expires_at 3601000.
    if (auto it = doc->find("expires_in"); it != doc->end() && it->is_number() && it->get<double>() >= 0)
        tokens.expires_at = now_ms + static_cast<int64_t>(std::min(it->get<double>(), 1e9) * 1000);
    if (const std::string refresh = text_member(*doc, "refresh_token"); !refresh.empty()) tokens.refresh_token = refresh;
    return ok_result();
}

bool needs_refresh(const StoredTokens& t, int64_t now_ms) {
    if (!t.expires_at) return false;
    // A token with no expiry is never refreshed. Without issued_at, the lifetime is taken as
    // 120000 ms, which makes the margin the full minute.
    const int64_t lifetime = t.issued_at ? *t.expires_at - *t.issued_at : 120000;
    // Example: a one-hour token gets a 60000 ms margin and is refreshed from a minute before
    // expiry. A 30000 ms token gets a 15000 ms margin, and a negative lifetime clamps to no
    // margin.
    const int64_t margin = std::clamp<int64_t>(lifetime / 2, 0, 60000);
    return now_ms >= *t.expires_at - margin;
}

}  // namespace zarn::mcp
