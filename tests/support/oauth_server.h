#pragma once
// An authorization server and the Streamable HTTP MCP server it guards, each on 127.0.0.1 on a
// port chosen at run time, for the tests of a tool server's sign-in.
//
// The authorization server publishes its metadata, registers clients (RFC 7591), shows an
// authorization page with "Allow" and "Deny" (a form that posts back to /authorize), checks
// PKCE (S256 only), the redirect address and the `resource` at the token endpoint, and hands out
// access and refresh tokens (each refresh token once: a refresh replaces it). The MCP server
// publishes its resource metadata and answers 401 with a Bearer challenge to any request without
// a live access token; with one, it offers the tool "whoami".
//
// A fault makes one piece misbehave, for the refusal tests. Everything seen is recorded; the
// same record is served as JSON at GET /__seen on the authorization server, and POST /__revoke
// there makes the MCP server refuse every access token given out so far (the standalone binary,
// oauth_server_main.cpp, is driven that way).
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"

namespace zarn::test {

enum class OAuthFault {
    None,
    PlainHttpIssuer,     // the resource metadata names an authorization server on plain http elsewhere
    PlainHttpEndpoint,   // the authorization server's metadata names a token endpoint on plain http elsewhere
    WrongIssuer,         // the authorization server's metadata names another issuer
    ForeignRedirect,     // the registration answer registered another redirect address
    RedirectedMetadata,  // the resource metadata answers with a redirect to elsewhere
    NoS256,              // the authorization server offers only "plain" PKCE
    ForeignResource,     // the resource metadata speaks for another server
};

struct OAuthServerOptions {
    OAuthFault fault = OAuthFault::None;
    // The lifetime of the first access token, and of every later one. 0 gives a token that has
    // expired when it is given.
    int first_lifetime_seconds = 3600;
    int lifetime_seconds = 3600;
    // Whether it offers client registration; a client it knows without one.
    bool registration = true;
    std::string known_client = "known-client";
};

// What the servers have seen.
struct OAuthSeen {
    std::vector<std::string> registered_redirects;  // per registration
    std::vector<std::map<std::string, std::string>> authorizations;  // the query of each GET /authorize
    std::vector<std::map<std::string, std::string>> token_requests;  // the form of each POST /token
    std::vector<std::string> mcp_tokens;    // the bearer token of each MCP request ("" for none)
    std::vector<std::string> issued;        // every access and refresh token given out
    int refusals = 0;                       // MCP requests answered 401
};

class OAuthServer {
  public:
    explicit OAuthServer(OAuthServerOptions options = {});
    ~OAuthServer();
    OAuthServer(const OAuthServer&) = delete;
    OAuthServer& operator=(const OAuthServer&) = delete;

    std::string mcp_url() const;  // http://127.0.0.1:PORT/mcp
    std::string issuer() const;   // http://127.0.0.1:PORT
    OAuthSeen seen() const;
    nlohmann::json seen_json() const;

    // The MCP server refuses every access token given out so far; the authorization server
    // refuses every refresh token given out so far.
    void revoke_access_tokens();
    void revoke_refresh_tokens();

    // Does what a browser and a user who presses "Allow" (or "Deny") do with an authorization
    // URL: posts the authorization page's form and follows the redirect it answers. `tamper` may
    // change the redirect address first. Answers the status and page of the final request.
    struct Visit {
        int status = 0;
        std::string body;
        std::string location;  // where the authorization server sent the browser
    };
    Result<Visit> browse(const std::string& authorization_url, bool allow = true,
                         const std::function<std::string(std::string)>& tamper = {});

    // Waits up to 30 s for `pred` to hold for what was seen.
    bool wait(const std::function<bool(const OAuthSeen&)>& pred);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::test
