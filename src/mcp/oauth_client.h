#pragma once
// The network half of a tool server's sign-in: finding the authorization server from the
// server's metadata, registering this program as a client, and the token endpoint's two
// grants. Every address is checked with trusted_url before anything is sent to it, and no
// redirect of an answer is followed (the HTTP client follows none).
#include <stop_token>
#include <string>

#include "common/result.h"
#include "mcp/oauth.h"

namespace zarn::http {
class HttpClient;
}

namespace zarn::mcp {

struct Discovery {
    AuthServer server;
    std::string resource;  // the `resource` parameter: the server as its metadata names it
    std::string scope;     // "" when neither the challenge nor the metadata names any
};

// Reads the protected resource metadata (the challenge's address, else the well-known names
// under the server's address), then the authorization server's. A server without resource
// metadata is taken to be its own authorization server, at its origin, with the default
// endpoints when that origin has no metadata either.
Result<Discovery> discover(const http::HttpClient& http, const std::string& server_url, const BearerChallenge& challenge,
                           const std::stop_token& stop);

// Registers a public client whose one redirect address is `redirect_uri` (RFC 7591). An answer
// that registered another redirect address is refused: the code must come back to us alone.
Result<OAuthClient> register_client(const http::HttpClient& http, const AuthServer& server,
                                    const std::string& redirect_uri, const std::stop_token& stop);

// The authorization code grant with the PKCE verifier; fills the tokens.
Result<void> exchange_code(const http::HttpClient& http, StoredTokens& tokens, const std::string& code,
                           const std::string& verifier, const std::string& redirect_uri, int64_t now_ms,
                           const std::stop_token& stop);

// Why a token request failed: the endpoint could not be reached (the tokens may still be good
// later), or it answered with a refusal (they are not).
enum class TokenFailure { Unreachable, Refused };

// The refresh token grant; fills the tokens (keeping the refresh token when no new one came).
Result<void> refresh_tokens(const http::HttpClient& http, StoredTokens& tokens, int64_t now_ms,
                            const std::stop_token& stop, TokenFailure* failure = nullptr);

}  // namespace zarn::mcp
