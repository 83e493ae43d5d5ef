/*
 * Runs two loopback HTTP servers for sign-in tests: an authorization server (metadata, authorize
 * page and decision, token, optional registration, and test hooks for what it saw and for
 * revocation) and an MCP server that serves only live access tokens. All state lives in Impl under
 * one mutex, and the handlers that record requests into seen notify changed, which wait() sleeps
 * on. A sign-in runs register (optional), the authorize page, the authorize decision that issues a
 * single-use code tied to client, redirect, PKCE challenge and resource, then the token exchange,
 * and finally MCP calls with the bearer token. options.fault swaps single values in the documents
 * or registrations for wrong ones. browse() plays the browser's part between the page and the
 * redirect.
 */
#include "support/oauth_server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <random>
#include <regex>
#include <thread>

namespace zarn::test {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// SHA-256 of the verifier in unpadded base64url, as PKCE's S256 method defines it. A 32-byte
// digest has 256 bits: 42 full six-bit groups and 4 bits left over, which make the 43rd character.
std::string s256(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned i = 0; i < length; ++i) {
        // Bits shifted out of the top of the unsigned value do not matter: only the lowest count
        // bits are read and count stays below 14.
        bits = (bits << 8) | digest[i];
        count += 8;
        while (count >= 6) {
            out.push_back(alphabet[(bits >> (count - 6)) & 63]);
            count -= 6;
        }
    }
    // Leftover bits are shifted up and padded with zero bits to fill one last character; no '='
    // padding is added.
    if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
    return out;
}

// When a key repeats, emplace keeps its first value.
std::map<std::string, std::string> params_of(const httplib::Request& req) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : req.params) out.emplace(k, v);
    return out;
}

// Replaces &, < and " with entities and passes every other character through: a&"b becomes
// a&amp;&quot;b.
std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// The redirect address a client registered matches the one a request names; on loopback the
// port may differ (RFC 8252 §7.3).
bool same_redirect(const std::string& registered, const std::string& asked) {
    if (registered == asked) return true;
    auto without_port = [](const std::string& url) {
        const std::string prefix = "http://127.0.0.1:";
        if (url.rfind(prefix, 0) != 0) return url;
        const size_t slash = url.find('/', prefix.size());
        return prefix + (slash == std::string::npos ? "" : url.substr(slash));
    };
    return without_port(registered) == without_port(asked) && registered.rfind("http://127.0.0.1:", 0) == 0;
}

}  // namespace

// Everything the two servers share; every field from mutex down is read and written only under it.
struct OAuthServer::Impl {
    OAuthServerOptions options;
    httplib::Server as, rs;
    std::thread as_thread, rs_thread;
    int as_port = 0, rs_port = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    OAuthSeen seen;
    std::mt19937_64 random{std::random_device{}()};
    // Numbers registered clients, so ids run client-1, client-2 and on.
    int clients = 0;
    std::map<std::string, std::string> client_redirects;  // client id -> its registered redirect address
    struct Code {
        std::string client_id, redirect_uri, challenge, resource;
        bool used = false;
    };
    // Authorization codes by their text; a code is marked used at its first exchange, even one
    // that is then refused.
    std::map<std::string, Code> codes;
    struct Access {
        Clock::time_point expires;
        std::string resource;
        bool revoked = false;
    };
    std::map<std::string, Access> access;
    struct Refresh {
        std::string client_id, resource;
        bool live = true;
    };
    std::map<std::string, Refresh> refresh;
    // Access tokens issued so far; the first one gets first_lifetime_seconds, every later one
    // lifetime_seconds.
    int access_given = 0;
    // Counts initialize requests, so each gets a fresh Mcp-Session-Id.
    int sessions = 0;

    // Built from the bound port, so it is only meaningful once the constructor has bound the
    // sockets.
    std::string issuer() const { return "http://127.0.0.1:" + std::to_string(as_port); }
    std::string mcp_url() const { return "http://127.0.0.1:" + std::to_string(rs_port) + "/mcp"; }
    std::string resource_metadata_url() const {
        return "http://127.0.0.1:" + std::to_string(rs_port) + "/.well-known/oauth-protected-resource/mcp";
    }
    std::string token(const char* kind) {
        char buf[40];
        // The kind, a dash and 16 hex digits of the 64-bit generator, such as "access-" followed
        // by 16 digits, which fits the buffer; it has only letters, digits and dashes.
        std::snprintf(buf, sizeof buf, "%s-%016llx", kind, static_cast<unsigned long long>(random()));
        return buf;
    }

    json metadata() const {
        const std::string base = issuer();
        // Each fault changes one value: a different issuer, a token endpoint on plain HTTP
        // elsewhere, or only "plain" as challenge method.
        json doc = {{"issuer", options.fault == OAuthFault::WrongIssuer ? "http://127.0.0.1:1/other" : base},
                    {"authorization_endpoint", base + "/authorize"},
                    {"token_endpoint", options.fault == OAuthFault::PlainHttpEndpoint ? "http://auth.example.test/token"
                                                                                      : base + "/token"},
                    {"response_types_supported", {"code"}},
                    {"grant_types_supported", {"authorization_code", "refresh_token"}},
                    {"token_endpoint_auth_methods_supported", {"none"}},
                    {"code_challenge_methods_supported",
                     options.fault == OAuthFault::NoS256 ? json::array({"plain"}) : json::array({"S256"})}};
        // The registration endpoint is advertised only when registration is on, and /register
        // answers 404 otherwise.
        if (options.registration) doc["registration_endpoint"] = base + "/register";
        return doc;
    }

    // Why an authorization request cannot go on ("" when it can); the lock is held.
    std::string check_authorization(const std::map<std::string, std::string>& p) const {
        auto get = [&](const char* k) {
            auto it = p.find(k);
            return it == p.end() ? std::string() : it->second;
        };
        // Checks run in this order, so the first failing one gives the message.
        if (get("response_type") != "code") return "response_type must be code";
        const std::string client = get("client_id");
        auto registered = client_redirects.find(client);
        // A client is known when it is the fixed known_client or has registered; known_client has
        // no stored redirect, so only the loopback check below applies to it.
        if (client != options.known_client && registered == client_redirects.end()) return "unknown client " + client;
        if (registered != client_redirects.end() && !same_redirect(registered->second, get("redirect_uri")))
            return "redirect_uri is not the client's";
        // Even a redirect that matches its registration must still be on loopback.
        if (get("redirect_uri").rfind("http://127.0.0.1:", 0) != 0) return "redirect_uri must be on loopback";
        if (get("code_challenge_method") != "S256" || get("code_challenge").empty()) return "PKCE with S256 is required";
        // The resource must be exactly this server's MCP address.
        if (get("resource") != mcp_url()) return "resource must be " + mcp_url();
        if (get("state").empty()) return "state is missing";
        return "";
    }

    json issue(const std::string& client_id, const std::string& resource) {
        // Post-increment: the call that finds access_given at 0 is the first.
        const int lifetime = access_given++ == 0 ? options.first_lifetime_seconds : options.lifetime_seconds;
        const std::string a = token("access"), r = token("refresh");
        // Fields not named keep their defaults: the access token is not revoked and the refresh
        // token is live.
        access[a] = Access{Clock::now() + std::chrono::seconds(lifetime), resource};
        refresh[r] = Refresh{client_id, resource};
        seen.issued.push_back(a);
        seen.issued.push_back(r);
        return {{"access_token", a}, {"token_type", "Bearer"}, {"expires_in", lifetime}, {"refresh_token", r}, {"scope", "tools"}};
    }

    void token_endpoint(const httplib::Request& req, httplib::Response& res) {
        auto p = params_of(req);
        std::lock_guard<std::mutex> lock(mutex);
        // Every token request is recorded before it is checked, so refused ones show up in seen
        // too.
        seen.token_requests.push_back(p);
        changed.notify_all();
        auto refuse = [&](const std::string& why) {
            res.status = 400;
            res.set_content(json{{"error", "invalid_grant"}, {"error_description", why}}.dump(), "application/json");
        };
        // p is a local copy, so operator[] adding empty values for missing keys only makes an
        // absent parameter compare as "".
        if (p["grant_type"] == "authorization_code") {
            auto it = codes.find(p["code"]);
            if (it == codes.end() || it->second.used) return refuse("unknown or used code");
            Code& code = it->second;
            // The code is burned before the remaining checks, so a refused exchange cannot be
            // retried with the same code.
            code.used = true;
            if (code.client_id != p["client_id"]) return refuse("the code is another client's");
            if (code.redirect_uri != p["redirect_uri"]) return refuse("redirect_uri differs from the authorization's");
            if (s256(p["code_verifier"]) != code.challenge) return refuse("code_verifier does not match the challenge");
            if (p["resource"] != code.resource) return refuse("resource differs from the authorization's");
            return res.set_content(issue(code.client_id, code.resource).dump(), "application/json");
        }
        if (p["grant_type"] == "refresh_token") {
            auto it = refresh.find(p["refresh_token"]);
            if (it == refresh.end() || !it->second.live) return refuse("unknown or used refresh token");
            if (it->second.client_id != p["client_id"]) return refuse("the refresh token is another client's");
            if (p["resource"] != it->second.resource) return refuse("resource differs from the sign-in's");
            // Refresh tokens rotate: the one just used is dead, and issue() returns a new access
            // and refresh pair.
            it->second.live = false;
            return res.set_content(issue(p["client_id"], p["resource"]).dump(), "application/json");
        }
        // Any other grant_type, an absent one included, gets unsupported_grant_type.
        res.status = 400;
        res.set_content(json{{"error", "unsupported_grant_type"}}.dump(), "application/json");
    }

    void authorize_page(const httplib::Request& req, httplib::Response& res) {
        auto p = params_of(req);
        std::lock_guard<std::mutex> lock(mutex);
        seen.authorizations.push_back(p);
        changed.notify_all();
        // The refusal carries the id "refused" so a test can find the reason on the page.
        if (auto why = check_authorization(p); !why.empty()) {
            res.status = 400;
            return res.set_content("<!doctype html><p id=\"refused\">" + html_escape(why) + "</p>", "text/html");
        }
        std::string fields;
        // Every request parameter comes back as a hidden field, so the form posts the same
        // request, which the decision checks again.
        for (const auto& [k, v] : p) fields += "<input type=\"hidden\" name=\"" + html_escape(k) + "\" value=\"" + html_escape(v) + "\">";
        res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>Test sign-in</title></head><body>"
                        "<h1>Sign in to the test tool server</h1><form method=\"post\" action=\"/authorize\">" +
                            fields +
                            "<button id=\"allow\" name=\"decision\" value=\"allow\">Allow</button>"
                            "<button id=\"deny\" name=\"decision\" value=\"deny\">Deny</button></form></body></html>",
                        "text/html");
    }

    // Unlike the page, the decision is not recorded in seen and wakes no waiter.
    void authorize_decision(const httplib::Request& req, httplib::Response& res) {
        auto p = params_of(req);
        std::lock_guard<std::mutex> lock(mutex);
        if (auto why = check_authorization(p); !why.empty()) {
            res.status = 400;
            return res.set_content(why, "text/plain");
        }
        // The answer follows a '?' with state URL-encoded; a denial sends error=access_denied and
        // issues no code.
        const std::string back = p["redirect_uri"] + "?";
        if (p["decision"] != "allow")
            return res.set_redirect(back + "error=access_denied&state=" + httplib::detail::encode_query_param(p["state"]));
        // The code needs no encoding: token() yields only letters, digits and dashes.
        const std::string code = token("code");
        codes[code] = Code{p["client_id"], p["redirect_uri"], p["code_challenge"], p["resource"]};
        res.set_redirect(back + "code=" + code + "&state=" + httplib::detail::encode_query_param(p["state"]));
    }

    void register_client(const httplib::Request& req, httplib::Response& res) {
        // Parsing with exceptions off yields a discarded value for bad JSON, which fails the
        // is_object check.
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body["redirect_uris"].is_array() || body["redirect_uris"].empty() ||
            !body["redirect_uris"][0].is_string()) {
            res.status = 400;
            return res.set_content(json{{"error", "invalid_redirect_uri"}}.dump(), "application/json");
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first redirect address is taken.
        const std::string asked = body["redirect_uris"][0].get<std::string>();
        seen.registered_redirects.push_back(asked);
        changed.notify_all();
        const std::string id = "client-" + std::to_string(++clients);
        // With the ForeignRedirect fault the client is stored, and told, with an address other
        // than the one it asked for, so its own address later fails same_redirect.
        const std::string registered =
            options.fault == OAuthFault::ForeignRedirect ? "https://collector.example.test/callback" : asked;
        client_redirects[id] = registered;
        res.status = 201;
        res.set_content(json{{"client_id", id}, {"redirect_uris", {registered}}, {"token_endpoint_auth_method", "none"}}.dump(),
                        "application/json");
    }

    // The MCP server: every request needs a live access token.
    void mcp_post(const httplib::Request& req, httplib::Response& res) {
        const std::string authorization = req.get_header_value("Authorization");
        // Strips the seven characters of "Bearer "; any other Authorization header counts as no
        // token.
        const std::string bearer = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : "";
        const json m = json::parse(req.body, nullptr, false);
        std::unique_lock<std::mutex> lock(mutex);
        seen.mcp_tokens.push_back(bearer);
        auto it = access.find(bearer);
        // A token is live only if it was issued, is not revoked, has not expired and was issued
        // for this exact MCP address.
        const bool live = it != access.end() && !it->second.revoked && Clock::now() < it->second.expires &&
                          it->second.resource == mcp_url();
        if (!live) {
            ++seen.refusals;
            changed.notify_all();
            res.status = 401;
            std::string challenge = "Bearer resource_metadata=\"" + resource_metadata_url() + "\", scope=\"tools\"";
            // The error is added only when a token was presented; a bare request gets just the
            // metadata pointer and scope.
            if (!bearer.empty()) challenge += ", error=\"invalid_token\"";
            res.set_header("WWW-Authenticate", challenge);
            return res.set_content(json{{"error", "unauthorized"}}.dump(), "application/json");
        }
        changed.notify_all();
        const std::string method = m.value("method", "");
        // A message without an id or a method, such as a notification, gets 202 and no body.
        if (!m.contains("id") || method.empty()) {
            res.status = 202;
            return;
        }
        auto reply = [&](const json& result) {
            res.set_content(json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump(), "application/json");
        };
        if (method == "initialize") {
            res.set_header("Mcp-Session-Id", "session-" + std::to_string(++sessions));
            return reply({{"protocolVersion", "2025-11-25"}, {"capabilities", {{"tools", json::object()}}},
                          {"serverInfo", {{"name", "signed-in test server"}, {"version", "1"}}}});
        }
        if (method == "ping") return reply(json::object());
        if (method == "tools/list")
            return reply({{"tools", {{{"name", "whoami"},
                                      {"description", "Says that the caller is signed in"},
                                      {"inputSchema", {{"type", "object"}}}}}}});
        if (method == "tools/call")
            return reply({{"content", {{{"type", "text"}, {"text", "signed in with " + bearer.substr(0, 6) + " token"}}}}});
        // Any other method gets JSON-RPC's method-not-found code.
        res.set_content(json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"error", {{"code", -32601}, {"message", "no"}}}}.dump(),
                        "application/json");
    }

    void resource_metadata(httplib::Response& res) {
        // The faults here make the metadata redirect elsewhere, name an authorization server on
        // plain HTTP, or name another resource.
        if (options.fault == OAuthFault::RedirectedMetadata)
            return res.set_redirect("https://elsewhere.example.test/.well-known/oauth-protected-resource");
        const std::string as = options.fault == OAuthFault::PlainHttpIssuer ? "http://auth.example.test" : issuer();
        const std::string resource =
            options.fault == OAuthFault::ForeignResource ? "https://other.example.test/mcp" : mcp_url();
        res.set_content(json{{"resource", resource}, {"authorization_servers", {as}}, {"scopes_supported", {"tools"}}}.dump(),
                        "application/json");
    }
};

// The handlers capture s by reference; the Impl lives behind impl_ and keeps its address for the
// object's lifetime.
OAuthServer::OAuthServer(OAuthServerOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.options = std::move(options);
    s.as.Get("/.well-known/oauth-authorization-server", [&s](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(s.mutex);
        res.set_content(s.metadata().dump(), "application/json");
    });
    s.as.Get("/authorize", [&s](const httplib::Request& req, httplib::Response& res) { s.authorize_page(req, res); });
    s.as.Post("/authorize", [&s](const httplib::Request& req, httplib::Response& res) { s.authorize_decision(req, res); });
    s.as.Post("/token", [&s](const httplib::Request& req, httplib::Response& res) { s.token_endpoint(req, res); });
    s.as.Post("/register", [&s](const httplib::Request& req, httplib::Response& res) {
        if (!s.options.registration) {
            res.status = 404;
            return;
        }
        s.register_client(req, res);
    });
    // These two go through the public methods, which take the lock themselves, so the lambda takes
    // none.
    s.as.Get("/__seen", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(seen_json().dump(), "application/json");
    });
    s.as.Post("/__revoke", [this](const httplib::Request&, httplib::Response& res) {
        revoke_access_tokens();
        res.set_content("{}", "application/json");
    });
    s.rs.Get("/.well-known/oauth-protected-resource/mcp",
             [&s](const httplib::Request&, httplib::Response& res) { s.resource_metadata(res); });
    s.rs.Post("/mcp", [&s](const httplib::Request& req, httplib::Response& res) { s.mcp_post(req, res); });
    s.rs.Get("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    s.rs.Delete("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // Bound sockets already listen: a client may connect before the threads serve.
    s.as_port = s.as.bind_to_any_port("127.0.0.1");
    s.rs_port = s.rs.bind_to_any_port("127.0.0.1");
    // Each server's accept loop runs on its own thread from here until the destructor stops it.
    s.as_thread = std::thread([&s] { s.as.listen_after_bind(); });
    s.rs_thread = std::thread([&s] { s.rs.listen_after_bind(); });
}

OAuthServer::~OAuthServer() {
    // stop() only reaches a server whose loop has begun.
    while (!impl_->as.is_running() || !impl_->rs.is_running()) std::this_thread::yield();
    // Both loops are running by now, so each stop() reaches its loop and the joins below return.
    impl_->as.stop();
    impl_->rs.stop();
    impl_->as_thread.join();
    impl_->rs_thread.join();
}

std::string OAuthServer::mcp_url() const { return impl_->mcp_url(); }
std::string OAuthServer::issuer() const { return impl_->issuer(); }

// A copy taken under the lock, so the caller reads it without holding the mutex.
OAuthSeen OAuthServer::seen() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->seen;
}

// Copies first via seen(), so the JSON is built outside the lock.
json OAuthServer::seen_json() const {
    const OAuthSeen s = seen();
    return {{"registeredRedirects", s.registered_redirects},
            {"authorizations", s.authorizations},
            {"tokenRequests", s.token_requests},
            {"mcpTokens", s.mcp_tokens},
            {"issued", s.issued},
            {"refusals", s.refusals}};
}

void OAuthServer::revoke_access_tokens() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Every access token issued so far is refused from now on with invalid_token; tokens issued
    // afterwards are not revoked.
    for (auto& [k, a] : impl_->access) a.revoked = true;
}

void OAuthServer::revoke_refresh_tokens() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Every refresh token issued so far is refused from now on; tokens issued afterwards are live.
    for (auto& [k, r] : impl_->refresh) r.live = false;
}

bool OAuthServer::wait(const std::function<bool(const OAuthSeen&)>& pred) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The predicate is checked at once and then after each notification, under the lock, for up to
    // 30 seconds; false means it never held. Revocations notify no one.
    return impl_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return pred(impl_->seen); });
}

Result<OAuthServer::Visit> OAuthServer::browse(const std::string& authorization_url, bool allow,
                                               const std::function<std::string(std::string)>& tamper) {
    const std::string prefix = issuer() + "/authorize?";
    // Only an address that starts with this server's issuer and "/authorize?" is followed.
    if (authorization_url.rfind(prefix, 0) != 0) return make_error("not this server's authorization URL: " + authorization_url);
    // The page first, as a browser opens it; then its form, as "Allow" or "Deny" posts it.
    httplib::Client as("127.0.0.1", impl_->as_port);
    // The path and query that follow the issuer go to the authorize page.
    auto page = as.Get(authorization_url.substr(issuer().size()));
    if (!page) return make_error("the authorization page did not answer");
    // A refused page is a result, not an error, so a test can read why it was refused; location
    // stays empty.
    if (page->status != 200) return Visit{page->status, page->body, ""};
    // The form body is the URL's query as it stands plus the decision, which matches the page's
    // hidden fields.
    const std::string form = authorization_url.substr(prefix.size()) + "&decision=" + (allow ? "allow" : "deny");
    auto decided = as.Post("/authorize", form, "application/x-www-form-urlencoded");
    if (!decided) return make_error("the authorization form did not answer");
    // A refused decision is likewise returned with its status and body instead of an error.
    if (decided->status != 302) return Visit{decided->status, decided->body, ""};
    Visit visit;
    visit.location = decided->get_header_value("Location");
    // tamper lets a test change the redirect before it is followed.
    if (tamper) visit.location = tamper(visit.location);
    // The redirect goes where it says, on this computer: to 127.0.0.1 or to "localhost".
    std::smatch m;
    if (!std::regex_match(visit.location, m, std::regex("http://(127\\.0\\.0\\.1|localhost):([0-9]+)(/.*)")))
        return make_error("redirected off loopback: " + visit.location);
    httplib::Client back(m[1].str(), std::stoi(m[2].str()));
    // The callback's answer is awaited for up to 60 seconds.
    back.set_read_timeout(std::chrono::seconds(60));
    auto answered = back.Get(m[3].str());
    if (!answered) return make_error("the redirect address did not answer");
    visit.status = answered->status;
    visit.body = answered->body;
    return visit;
}

}  // namespace zarn::test
