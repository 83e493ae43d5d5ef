#pragma once
// The pieces of a tool server's sign-in that need no network: reading a 401's challenge, where
// the metadata documents live, which addresses may be trusted with a sign-in, the checks on the
// metadata, the PKCE pair, the browser's authorization URL and the token answers.
//
// Every address the sign-in talks to, or sends the browser to, must be https, or plain http on
// this computer's loopback address (a server the user runs here). Anything else is refused
// before a byte goes out, since plain http would hand the codes and tokens to the network.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarn::mcp {

// What a server's "WWW-Authenticate: Bearer ..." says (RFC 6750, RFC 9728 §5.1).
struct BearerChallenge {
    bool bearer = false;               // the Bearer scheme is among the challenges
    std::string resource_metadata;     // "" when not given
    std::string scope;                 // "" when not given
    std::string error;                 // "invalid_token", ...
};

BearerChallenge parse_bearer_challenge(std::string_view header);

// The parts of an absolute http(s) URL. A URL with user information ("user@host") or a
// fragment is refused: neither belongs in an address the sign-in trusts.
struct UrlParts {
    std::string scheme;     // lower case
    std::string authority;  // host[:port], host in lower case
    std::string path;       // "" or beginning with "/"
    std::string query;      // without "?"
    std::string origin() const { return scheme + "://" + authority; }
};
Result<UrlParts> split_url(std::string_view url);

// Refuses what is not https, or plain http on loopback. `what` names the address in the error.
Result<UrlParts> trusted_url(std::string_view url, std::string_view what);

// Where the protected resource metadata of `server_url` may be (RFC 9728 §3.1): the well-known
// name with the server's path, then at the root. One entry when the path is empty.
std::vector<std::string> resource_metadata_urls(const UrlParts& server);

// Where an authorization server's metadata may be, in the order tried: RFC 8414's well-known
// name with the issuer's path inserted, then OpenID discovery inserted and appended.
std::vector<std::string> authorization_metadata_urls(const UrlParts& issuer);

// What the sign-in needs of an authorization server.
struct AuthServer {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string registration_endpoint;  // "" when it offers no registration
};

// Reads a protected resource metadata document fetched for `server_url`: the resource it names
// must be that server (or a path above it on the same origin), and its first authorization
// server must be a trusted address. Answers that authorization server and the scopes it lists.
struct ResourceMetadata {
    std::string resource;
    std::string authorization_server;
    std::vector<std::string> scopes;
};
Result<ResourceMetadata> read_resource_metadata(const nlohmann::json& doc, const std::string& server_url);

// Reads an authorization server's metadata: its issuer must be `issuer` exactly, its endpoints
// trusted addresses, and it must offer PKCE with S256.
Result<AuthServer> read_auth_server_metadata(const nlohmann::json& doc, const std::string& issuer);

// The endpoints an authorization server without metadata is taken to have: /authorize, /token
// and /register at its origin.
AuthServer default_auth_server(const UrlParts& origin);

// A PKCE pair (RFC 7636): 32 random bytes as 64 hex digits, and its S256 challenge.
struct Pkce {
    std::string verifier;
    std::string challenge;
};
Pkce new_pkce();
// base64url (no padding) of the SHA-256 of `verifier`.
std::string s256_challenge(std::string_view verifier);

struct AuthorizationRequest {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string state;
    std::string resource;
    std::string scope;  // "" leaves it out
};
// The authorization endpoint with the request's parameters added to its query.
std::string authorization_url(const std::string& endpoint, const AuthorizationRequest& request);

// A client registered with an authorization server, or named in mcp.json.
struct OAuthClient {
    std::string client_id;
    std::string client_secret;  // "" for a public client
};

// What the sign-in keeps in the keyring for one server, as one JSON text: the tokens, and what
// refreshing them needs. `resource` ties them to the server's address, so tokens are never sent
// to another server after mcp.json changed.
struct StoredTokens {
    std::string resource;
    std::string server_url;
    std::string issuer;
    std::string token_endpoint;
    OAuthClient client;
    std::string access_token;
    std::string refresh_token;       // "" when none was given
    std::optional<int64_t> issued_at;   // ms since the epoch
    std::optional<int64_t> expires_at;  // ms since the epoch; none: no expiry was given
};
std::string stored_tokens_text(const StoredTokens& tokens);
std::optional<StoredTokens> read_stored_tokens(std::string_view text);

// Reads a token endpoint's answer into `tokens` (RFC 6749 §5.1): the access token, its type
// (Bearer), its lifetime from `now_ms`, and a refresh token when one came (a refresh answer
// without one keeps the old one). An error answer (§5.2) becomes its text.
Result<void> read_token_answer(long status, std::string_view body, int64_t now_ms, StoredTokens& tokens);

// Whether the access token should be refreshed before it is used at `now_ms`: it has expired or
// is within a minute of it (within half its lifetime, for a short-lived one).
bool needs_refresh(const StoredTokens& tokens, int64_t now_ms);

// The form body of a token request (application/x-www-form-urlencoded).
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace zarn::mcp
