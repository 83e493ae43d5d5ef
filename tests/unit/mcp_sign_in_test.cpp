// A tool server's sign-in: the pieces without network (challenges, metadata addresses, PKCE,
// trusted addresses, token answers), and whole sign-ins against the test authorization server
// and the MCP server it guards (tests/support/oauth_server.h), with an in-memory keyring, a
// stand-in browser and a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include "client/http/http_client.h"
#include "mcp/connection.h"
#include "mcp/mcp_config.h"
#include "mcp/mcp_manager.h"
#include "mcp/oauth.h"
#include "platform/credentials.h"
#include "support/eventually.h"
#include "support/oauth_server.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::mcp;
using namespace std::chrono_literals;

namespace {

TEST(McpOAuth, BearerChallengesAreRead) {
    struct Case {
        std::string header;
        BearerChallenge expected;
    };
    // Each case pairs a WWW-Authenticate value with the fields expected from it. The scheme name
    // matches in any case ("bearer"), and a Bearer challenge is found after another scheme's
    // challenge. A bare token value (scope=tools) reads like a quoted one, and escaped quotes
    // inside a quoted value come out unescaped. An unterminated quoted value keeps the rest of the
    // header, and no Bearer scheme at all, including an empty header, gives bearer false.
    const std::vector<Case> cases = {
        {R"(Bearer resource_metadata="https://a.test/.well-known/oauth-protected-resource", scope="files:read files:write")",
         {true, "https://a.test/.well-known/oauth-protected-resource", "files:read files:write", ""}},
        {R"(bearer error="invalid_token", error_description="expired")", {true, "", "", "invalid_token"}},
        {R"(Basic realm="x", Bearer scope=tools)", {true, "", "tools", ""}},
        // Another scheme's parameters are not the Bearer challenge's.
        {R"(Basic resource_metadata="https://evil.test/", Bearer realm="r")", {true, "", "", ""}},
        {R"(Bearer scope="a \"quoted\" b")", {true, "", "a \"quoted\" b", ""}},
        {"Basic realm=\"x\"", {false, "", "", ""}},
        {"", {false, "", "", ""}},
        {"Bearer resource_metadata=\"unterminated", {true, "unterminated", "", ""}},
    };
    // The fields are compared one by one, with the header streamed after each, so a failure names
    // both the field and the input that broke it.
    for (const auto& c : cases) {
        const BearerChallenge got = parse_bearer_challenge(c.header);
        EXPECT_EQ(got.bearer, c.expected.bearer) << c.header;
        EXPECT_EQ(got.resource_metadata, c.expected.resource_metadata) << c.header;
        EXPECT_EQ(got.scope, c.expected.scope) << c.header;
        EXPECT_EQ(got.error, c.expected.error) << c.header;
    }
}

TEST(McpOAuth, MetadataAddressesFollowTheWellKnownNames) {
    // split_url's result is dereferenced unchecked, so every address given to this helper has to
    // split.
    auto parts = [](const char* url) { return *split_url(url); };
    using List = std::vector<std::string>;
    EXPECT_EQ(resource_metadata_urls(parts("https://mcp.test/v1/mcp")),
              (List{"https://mcp.test/.well-known/oauth-protected-resource/v1/mcp",
                    "https://mcp.test/.well-known/oauth-protected-resource"}));
    // The host comes back lowercased, and with no path there is only the one root candidate.
    EXPECT_EQ(resource_metadata_urls(parts("https://MCP.test")), (List{"https://mcp.test/.well-known/oauth-protected-resource"}));
    // For an issuer with a path, three addresses are expected in this order:
    // oauth-authorization-server with the path appended, openid-configuration with the path
    // appended, then the path followed by /.well-known/openid-configuration.
    EXPECT_EQ(authorization_metadata_urls(parts("https://auth.test/tenant1")),
              (List{"https://auth.test/.well-known/oauth-authorization-server/tenant1",
                    "https://auth.test/.well-known/openid-configuration/tenant1",
                    "https://auth.test/tenant1/.well-known/openid-configuration"}));
    // A root path of "/" counts as no path, so only the two root-level names remain.
    EXPECT_EQ(authorization_metadata_urls(parts("http://127.0.0.1:9/")),
              (List{"http://127.0.0.1:9/.well-known/oauth-authorization-server",
                    "http://127.0.0.1:9/.well-known/openid-configuration"}));
}

TEST(McpOAuth, OnlyHttpsOrLoopbackIsTrusted) {
    // The shared tail of every refusal of plain http, appended to the per-case prefix below.
    const std::string plain = ": plain http is only trusted on this computer's loopback address; it must be https";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://auth.example.test/authorize", ""},
        {"http://127.0.0.1:8080/token", ""},
        {"http://localhost/token", ""},
        {"http://[::1]:9/token", ""},
        {"http://auth.example.test/token", "Refused the endpoint \"http://auth.example.test/token\"" + plain},
        {"http://127.0.0.1.example.test/token", "Refused the endpoint \"http://127.0.0.1.example.test/token\"" + plain},
        {"https://user@auth.example.test/", "Refused the endpoint: \"https://user@auth.example.test/\" carries user information"},
        {"https://auth.example.test/#x", "Refused the endpoint: \"https://auth.example.test/#x\" has a fragment"},
        {"ftp://auth.example.test/", "Refused the endpoint: \"ftp://auth.example.test/\" is not an http(s) URL"},
        {"/relative", "Refused the endpoint: \"/relative\" is not an absolute URL"},
    };
    for (const auto& [url, expected] : cases) {
        // An accepted URL is turned into the empty string so that one comparison covers both the
        // accepted and the refused cases.
        auto r = trusted_url(url, "the endpoint");
        EXPECT_EQ(r ? std::string() : r.error(), expected) << url;
    }
}

TEST(McpOAuth, PkceUsesS256) {
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Two fresh pairs, so the test can check that verifiers differ between calls and that each
    // challenge is derived from its own verifier.
    const Pkce a = new_pkce(), b = new_pkce();
    EXPECT_EQ(a.verifier.size(), 64u);
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_EQ(a.challenge, s256_challenge(a.verifier));
}

TEST(McpOAuth, TokenAnswersAndTheirExpiry) {
    // The stored token set starts with a refresh token so the first answer, which has none, can
    // show that the old one survives.
    StoredTokens t;
    t.refresh_token = "old-refresh";
    // expires_at is now plus expires_in in milliseconds: 1000 + 3600 × 1000 = 3,601,000.
    ASSERT_TRUE(read_token_answer(200, R"({"access_token":"a1","token_type":"bearer","expires_in":3600})", 1000, t));
    EXPECT_EQ(t.access_token, "a1");
    EXPECT_EQ(t.refresh_token, "old-refresh") << "an answer without a refresh token keeps the old one";
    EXPECT_EQ(t.expires_at, 1000 + 3600 * 1000);
    // At 3,501,000 there are 100 s left and no refresh is due. At 3,542,000 only 59 s are left,
    // inside the one-minute margin the message names.
    EXPECT_FALSE(needs_refresh(t, 1000 + 3500 * 1000));
    EXPECT_TRUE(needs_refresh(t, 1000 + 3541 * 1000)) << "within a minute of expiry";
    // Issued at time 0 with a 10 s lifetime, this token expires at 10,000. The test expects a
    // refresh from 5,000 on, half its lifetime, and not at 4,999.
    ASSERT_TRUE(read_token_answer(200, R"({"access_token":"a2","token_type":"Bearer","expires_in":10,"refresh_token":"r2"})", 0, t));
    EXPECT_FALSE(needs_refresh(t, 4999));
    EXPECT_TRUE(needs_refresh(t, 5000)) << "within half the lifetime of a short-lived token";
    // With no expires_in the token is expected never to need a refresh, even at 2^50 ms.
    ASSERT_TRUE(read_token_answer(200, R"({"access_token":"a3","token_type":"Bearer"})", 0, t));
    EXPECT_FALSE(needs_refresh(t, int64_t{1} << 50)) << "no lifetime given: no expiry";

    // Each refused answer is a status, a body and the exact error expected. A failed status names
    // its reason phrase, plus the error and description when the body gives them. A 200 must be a
    // JSON object with an access token of type Bearer, matched in any case, as the earlier
    // "bearer" answer shows.
    const std::vector<std::tuple<long, std::string, std::string>> refused = {
        {400, R"({"error":"invalid_grant","error_description":"revoked"})",
         "The token endpoint answered HTTP 400 Bad Request: invalid_grant (revoked)"},
        {500, "oops", "The token endpoint answered HTTP 500 Internal Server Error"},
        {200, "[]", "The token endpoint's answer is not a JSON object"},
        {200, R"({"token_type":"Bearer"})", "The token endpoint's answer has no access token"},
        {200, R"({"access_token":"x","token_type":"mac"})", "The token endpoint answered a token of type \"mac\", not Bearer"},
    };
    for (const auto& [status, body, expected] : refused) {
        // Each case works on its own copy of the last good set, so one case's changes cannot reach
        // the next, and the check below shows a refused answer left the copy untouched.
        StoredTokens u = t;
        auto r = read_token_answer(status, body, 0, u);
        EXPECT_EQ(r ? std::string() : r.error(), expected) << body;
        EXPECT_EQ(u.access_token, "a3") << "a refused answer changes nothing";
    }

    // These fields are filled before the round trip so that the server address, the token endpoint
    // and the client identifier are serialized and read back too.
    t.server_url = "http://127.0.0.1:1/mcp";
    t.token_endpoint = "http://127.0.0.1:2/token";
    t.client.client_id = "c";
    // Comparing the re-serialized text against the original checks every field at once without
    // needing an equality operator on StoredTokens.
    auto back = read_stored_tokens(stored_tokens_text(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(stored_tokens_text(*back), stored_tokens_text(t));
    // A JSON object without the expected shape is refused, as is text that is not JSON.
    EXPECT_FALSE(read_stored_tokens("{\"accessToken\": \"only\"}"));
    EXPECT_FALSE(read_stored_tokens("not json"));
}

TEST(McpOAuth, AnHttpEntryMayNameItsClient) {
    // The getenv callback reports every variable as unset, so nothing in the entries comes from
    // the environment.
    const McpConfig c = parse_config(R"({"mcpServers": {
        "a": {"type": "http", "url": "https://mcp.example.test/mcp", "clientId": "my-client"},
        "b": {"command": "srv", "clientId": "my-client"},
        "c": {"type": "http", "url": "https://mcp.example.test/mcp", "clientId": 7}}})",
                                     [](const char*) -> const char* { return nullptr; });
    // Invalid entries stay in the list, each carrying its own error, rather than being dropped;
    // hence three entries here.
    ASSERT_EQ(c.servers.size(), 3u);
    EXPECT_EQ(c.servers[0].client_id, "my-client");
    EXPECT_FALSE(c.servers[0].error);
    EXPECT_EQ(c.servers[1].error.value_or(""),
              "Invalid entry: \"clientId\" is for signing in to an HTTP server; a server on stdio signs in to nothing");
    EXPECT_EQ(c.servers[2].error.value_or(""), "Invalid entry: \"clientId\" must be a string");
}

// ---- whole sign-ins -------------------------------------------------------------------------

// The stand-in browser: it records every URL it is asked to open, and follows each one (as a
// user who presses "Allow") when `follow` is on.
struct Browser {
    // Guards urls, visits, threads and follow. open runs on the manager's threads while the test
    // reads the same fields.
    std::mutex mutex;
    // Notified after every recorded URL and every finished visit; wait_visits sleeps on it.
    std::condition_variable changed;
    std::vector<std::string> urls;
    std::vector<test::OAuthServer::Visit> visits;
    // One thread per URL followed, joined only in the destructor.
    std::vector<std::thread> threads;
    // Set by the fixture. Without it, or with follow off, URLs are only recorded.
    test::OAuthServer* server = nullptr;
    bool follow = false;

    // Joining here keeps a following thread from outliving the Browser whose mutex and vectors it
    // writes.
    ~Browser() {
        for (auto& t : threads) t.join();
    }
    // The manager's open_browser callback. It records the URL under the lock and, when following,
    // hands the visit to a new thread so that the manager's call returns at once, as a real
    // browser launch would.
    Result<void> open(const std::string& url) {
        std::lock_guard<std::mutex> lock(mutex);
        urls.push_back(url);
        changed.notify_all();
        if (follow && server)
            threads.emplace_back([this, url] {
                // browse runs without the lock, so opened() and the test's own reads are not
                // blocked while the visit goes through the authorization server and the redirect.
                auto visit = server->browse(url);
                std::lock_guard<std::mutex> lock(mutex);
                // A visit that could not be made is recorded with status 0 and its error text, so
                // a waiter still sees the count rise.
                visits.push_back(visit ? *visit : test::OAuthServer::Visit{0, visit.error(), ""});
                changed.notify_all();
            });
        return ok_result();
    }
    size_t opened() {
        std::lock_guard<std::mutex> lock(mutex);
        return urls.size();
    }
    // Returns false if fewer than n visits have finished within 30 s.
    bool wait_visits(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return visits.size() >= n; });
    }
};

// One manager with one HTTP entry named "guarded" pointed at the given test server, all its files
// in a temporary home, tokens in the given credential store and time under the test's control.
struct SignInFixture {
    test::OAuthServer& server;
    test::TempDir home;
    CredentialStore keyring;
    Browser browser;
    // Atomic because the manager's threads read it through now_ms while a test thread advances it.
    std::atomic<int64_t> now{1'700'000'000'000};
    // Declared last so that it is destroyed first, before the browser, clock and keyring that its
    // callbacks refer to through this.
    std::unique_ptr<McpManager> manager;

    // extra is merged over the basic entry, so a test can add keys such as clientId.
    explicit SignInFixture(test::OAuthServer& s, json extra = json::object(), CredentialStore store = memory_credential_store())
        : server(s), keyring(std::move(store)) {
        browser.server = &server;
        json entry = {{"type", "http"}, {"url", server.mcp_url()}};
        entry.update(extra);
        // The configuration has to be on disk before start, which reads it.
        std::ofstream(home.path() / "mcp.json") << json{{"mcpServers", {{"guarded", entry}}}}.dump();
        start();
    }
    // May be called again after manager.reset() to model a restart. The new manager reads the same
    // home files and the same keyring, so whatever survives there survives the restart.
    void start() {
        ManagerOptions o;
        o.config_file = home.path() / "mcp.json";
        o.state_file = home.path() / "mcp-state.json";
        o.overflow_dir = home.path() / "mcp-output";
        o.getenv = [](const char* name) { return std::getenv(name); };
        o.http = std::make_shared<http::HttpClient>();
        // The manager reaches stored tokens only through these three keyring functions.
        o.tokens = {keyring.load_server_tokens, keyring.store_server_tokens, keyring.clear_server_tokens};
        o.open_browser = [this](const std::string& url) { return browser.open(url); };
        o.now_ms = [this] { return now.load(); };
        o.start_timeout = 30s;
        // A bound for a test that goes wrong, not a pause: the browser answers at once or never.
        o.sign_in_limit = 30s;
        manager = std::make_unique<McpManager>(std::move(o));
        manager->start();
    }
    // The listed entry for "guarded", or null when the list does not contain it.
    json entry() {
        const json listed = manager->list();
        for (const json& s : listed["servers"])
            if (s["name"] == "guarded") return s;
        return nullptr;
    }
    // Polls the status for up to 30 s, since state changes come from the manager's own threads.
    bool wait_status(const std::string& status) {
        return test::eventually([&] { return manager->status("guarded") == status; }, 30s);
    }
    // A failed load and an absent entry both read as nothing stored.
    std::optional<std::string> stored() {
        auto found = keyring.load_server_tokens("guarded");
        return found ? *found : std::nullopt;
    }
    // Unattended by default, so a call never opens the browser unless a test asks for an attended
    // one.
    ToolResult whoami(Attendance attendance = Attendance::Unattended) {
        return manager->call(ToolCall{"mcp__guarded__whoami", {}}, {}, attendance);
    }
    // Signs in through the page's command and the browser's "Allow".
    void sign_in() {
        // The started sign-in's answer carries the authorization URL. The fixture's browser only
        // records it, because follow is off, so the test makes the visit itself and knows exactly
        // when it ends.
        auto started = manager->sign_in("guarded", {});
        ASSERT_TRUE(started) << started.error();
        auto visit = server.browse((*started)["url"].get<std::string>());
        ASSERT_TRUE(visit) << visit.error();
        ASSERT_EQ(visit->status, 200) << visit->body;
        ASSERT_TRUE(wait_status("ready")) << entry();
    }
};

// Every file under `dir`, read whole.
std::vector<std::pair<std::string, std::string>> files_under(const std::filesystem::path& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    // Walks subdirectories too, skips anything that is not a regular file, and reads in binary so
    // the bytes are searched exactly as written.
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        out.emplace_back(f.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return out;
}

// Maps each query key to its value as it appears in the URL, still percent-encoded. When a key
// repeats, the last value wins.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    // Each match starts at ? or &, takes the key up to =, and the value up to the next &.
    const std::regex pair("[?&]([^=&]+)=([^&]*)");
    for (std::sregex_iterator it(url.begin(), url.end(), pair), end; it != end; ++it) out[(*it)[1]] = (*it)[2];
    return out;
}

// Walks one sign-in end to end: the state before it, the authorization URL and its parameters, the
// redirect answer, the code exchange, where the tokens end up, and a restart that reuses them.
TEST(McpSignIn, TheWholeFlowSignsInAndKeepsTheTokensInTheKeyringOnly) {
    test::OAuthServer server;
    SignInFixture f(server);
    ASSERT_TRUE(f.wait_status("needs-sign-in")) << f.entry();
    EXPECT_EQ(f.entry()["signIn"], "required");
    // Before a sign-in the server's tools are not known, so even its tool name is unknown to the
    // manager.
    EXPECT_EQ(f.whoami(), err("Unknown MCP tool mcp__guarded__whoami (its server may have stopped or no longer offers it)"))
        << "no tool is listed before the sign-in";

    auto started = f.manager->sign_in("guarded", {});
    ASSERT_TRUE(started) << started.error();
    const std::string url = (*started)["url"];
    EXPECT_EQ(f.browser.urls, std::vector<std::string>{url}) << "the browser opened the authorization URL";
    EXPECT_EQ(f.entry()["signIn"], "pending");
    const auto q = query_of(url);
    // rfind with a start of 0 succeeds only at position 0, which makes it a prefix test.
    EXPECT_EQ(url.rfind(server.issuer() + "/authorize?", 0), 0u) << url;
    EXPECT_EQ(q.at("code_challenge_method"), "S256");
    // 43 characters is a 32-byte SHA-256 digest in unpadded base64url.
    EXPECT_EQ(q.at("code_challenge").size(), 43u);
    // query_of leaves values encoded, so the expected resource is encoded the same way before
    // comparing.
    EXPECT_EQ(q.at("resource"), http::form_urlencode(server.mcp_url()));
    EXPECT_EQ(q.at("scope"), "tools") << "the scope the server's challenge names";
    EXPECT_EQ(q.at("state").size(), 32u);
    // The redirect must go to the loopback listener at /callback on whatever port it bound,
    // percent-encoded in the query.
    EXPECT_TRUE(std::regex_match(q.at("redirect_uri"), std::regex("http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+%2Fcallback")))
        << q.at("redirect_uri");
    // Registration ran once, and the address it registered is the same redirect the authorization
    // URL carries.
    ASSERT_EQ(server.seen().registered_redirects.size(), 1u);
    EXPECT_EQ(http::form_urlencode(server.seen().registered_redirects[0]), q.at("redirect_uri"));

    // browse presses "Allow", follows the redirect to the sign-in's listener and returns that
    // listener's page.
    auto visit = server.browse(url);
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_EQ(visit->status, 200);
    EXPECT_NE(visit->body.find("<h1>Signed in</h1>"), std::string::npos) << visit->body;
    ASSERT_TRUE(f.wait_status("ready")) << f.entry();
    EXPECT_EQ(f.entry()["signIn"], "signedIn");
    EXPECT_EQ(f.whoami(), ok("signed in with access token"));

    // The token endpoint checked the verifier against the challenge and the resource.
    const auto seen = server.seen();
    // Exactly one token request so far: the exchange of the code.
    ASSERT_EQ(seen.token_requests.size(), 1u);
    EXPECT_EQ(seen.token_requests[0].at("grant_type"), "authorization_code");
    EXPECT_EQ(seen.token_requests[0].at("code_verifier").size(), 64u);
    EXPECT_EQ(seen.token_requests[0].at("resource"), server.mcp_url());

    // In the keyring, and in no file of the home folder.
    ASSERT_TRUE(f.stored());
    // Every token the server issued must appear in the keyring's text and in no file under the
    // home folder, including the config, the state file and output overflow.
    for (const auto& token : seen.issued) {
        EXPECT_NE(f.stored()->find(token), std::string::npos) << token;
        for (const auto& [path, content] : files_under(f.home.path()))
            EXPECT_EQ(content.find(token), std::string::npos) << path << " holds a token";
    }
    // A restart finds the sign-in in the keyring, without the browser.
    f.manager.reset();
    f.start();
    ASSERT_TRUE(f.wait_status("ready")) << f.entry();
    EXPECT_EQ(f.whoami(), ok("signed in with access token"));
    // Still one opened URL: the restart did not need the browser.
    EXPECT_EQ(f.browser.opened(), 1u);
}

TEST(McpSignIn, ATokenAboutToExpireIsRefreshedBeforeItIsSent) {
    test::OAuthServer server;  // tokens live an hour
    SignInFixture f(server);
    ASSERT_TRUE(f.wait_status("needs-sign-in"));
    f.sign_in();
    // A baseline, so the check below counts only refusals caused by the call.
    const int refusals = server.seen().refusals;
    // The clock moves 3,570,000 ms, leaving 30 s of an hour-long token. That falls inside the
    // one-minute margin, so the call has to refresh before sending.
    f.now += (3600 - 30) * 1000;  // half a minute before it expires
    EXPECT_EQ(f.whoami(), ok("signed in with access token"));
    const auto seen = server.seen();
    ASSERT_EQ(seen.token_requests.size(), 2u);
    EXPECT_EQ(seen.token_requests[1].at("grant_type"), "refresh_token");
    // The test expects issued to hold the first access token, then the first refresh token, then
    // the new access and refresh tokens, in that order.
    EXPECT_EQ(seen.token_requests[1].at("refresh_token"), seen.issued[1]);
    EXPECT_EQ(seen.token_requests[1].at("resource"), server.mcp_url());
    EXPECT_EQ(seen.mcp_tokens.back(), seen.issued[2]) << "the call went with the new token";
    EXPECT_EQ(seen.refusals, refusals) << "the server never had to refuse the old one";
    ASSERT_TRUE(f.stored());
    // The keyring then holds the rotated refresh token and no longer the one just spent.
    EXPECT_NE(f.stored()->find(seen.issued[3]), std::string::npos) << "the new refresh token is kept";
    EXPECT_EQ(f.stored()->find(seen.issued[1]), std::string::npos) << "the used one is not";
}

TEST(McpSignIn, ARefusedTokenGetsOneRefreshAndTheCallGoesThrough) {
    test::OAuthServer server;
    SignInFixture f(server);
    ASSERT_TRUE(f.wait_status("needs-sign-in"));
    f.sign_in();
    const int refusals = server.seen().refusals;
    // The server now refuses every access token it issued, so the next call's first attempt fails.
    server.revoke_access_tokens();
    EXPECT_EQ(f.whoami(), ok("signed in with access token"));
    const auto seen = server.seen();
    ASSERT_EQ(seen.token_requests.size(), 2u);
    EXPECT_EQ(seen.token_requests[1].at("grant_type"), "refresh_token");
    // Exactly one refusal: the manager refreshed once and the retry went through with the new
    // token.
    EXPECT_EQ(seen.refusals, refusals + 1);
    EXPECT_EQ(seen.mcp_tokens.back(), seen.issued[2]);
    EXPECT_EQ(f.manager->status("guarded"), "ready");
    EXPECT_EQ(f.browser.opened(), 1u) << "no new sign-in";
}

TEST(McpSignIn, WhenRefreshingFailsOnlyARunSomeoneWatchesOpensTheBrowser) {
    test::OAuthServer server;
    SignInFixture f(server);
    ASSERT_TRUE(f.wait_status("needs-sign-in"));
    f.sign_in();
    // With both kinds revoked, the refresh after the refusal fails too.
    server.revoke_access_tokens();
    server.revoke_refresh_tokens();
    // An unattended call ends with this error rather than a sign-in.
    EXPECT_EQ(f.whoami(Attendance::Unattended),
              err("The MCP server \"guarded\" needs a sign-in, and a run nobody watches (a scheduled one) never opens a "
                  "browser for it: sign in under Settings → Tool Servers, then run it again"));
    EXPECT_EQ(f.browser.opened(), 1u) << "only the first sign-in's";
    // After the failed refresh the stored tokens are dropped from the keyring.
    EXPECT_FALSE(f.stored()) << "tokens the servers refused are forgotten";
    ASSERT_TRUE(f.wait_status("needs-sign-in")) << f.entry();
    EXPECT_EQ(f.entry()["signIn"], "required");
    // One tool stays listed even though the server needs a sign-in, so a call to it can still
    // reach the manager.
    ASSERT_EQ(f.manager->tools().size(), 1u) << "the model still gets its tools, so a call can sign it in";
    EXPECT_EQ(f.entry()["signInError"],
              "Refreshing the sign-in failed: The token endpoint answered HTTP 400 Bad Request: invalid_grant (unknown or "
              "used refresh token). Sign in again.");
    // Someone watches: the call opens the browser, waits for the sign-in and goes through.
    {
        // open reads follow under this same mutex from the manager's threads, so the flag is set
        // under it as well.
        std::lock_guard<std::mutex> lock(f.browser.mutex);
        f.browser.follow = true;
    }
    // An attended call opens the browser. With follow on, the browser presses "Allow", and the
    // call waits for the sign-in and then succeeds.
    EXPECT_EQ(f.whoami(Attendance::Attended), ok("signed in with access token"));
    EXPECT_EQ(f.browser.opened(), 2u);
    EXPECT_TRUE(f.stored());
}

TEST(McpSignIn, SigningOutForgetsTheTokens) {
    test::OAuthServer server;
    SignInFixture f(server);
    ASSERT_TRUE(f.wait_status("needs-sign-in"));
    f.sign_in();
    ASSERT_TRUE(f.manager->sign_out("guarded"));
    EXPECT_FALSE(f.stored());
    ASSERT_TRUE(f.wait_status("needs-sign-in")) << f.entry();
    EXPECT_EQ(f.entry()["signIn"], "required");
    // Signing out leaves no sign-in error behind.
    EXPECT_EQ(f.entry()["signInError"], nullptr);
    EXPECT_FALSE(f.whoami().success);
    // Signing in or out of a name that is not configured fails with the same message.
    EXPECT_EQ(f.manager->sign_in("nope", {}).error(), "No MCP server named \"nope\"");
    EXPECT_EQ(f.manager->sign_out("nope").error(), "No MCP server named \"nope\"");
}

TEST(McpSignIn, AClientNamedInTheEntryIsUsedWithoutRegistering) {
    // The server accepts no registration, so the sign-in can only work with the client id named in
    // the entry.
    test::OAuthServer server({.registration = false});
    SignInFixture f(server, {{"clientId", "known-client"}});
    ASSERT_TRUE(f.wait_status("needs-sign-in"));
    f.sign_in();
    EXPECT_TRUE(server.seen().registered_redirects.empty());
    EXPECT_EQ(server.seen().authorizations.back().at("client_id"), "known-client");
    EXPECT_EQ(f.whoami(), ok("signed in with access token"));
}

// Without a keyring the sign-in serves the session from memory, says so, and writes no file.
TEST(McpSignIn, WithoutAKeyringTheSignInLastsTheSessionOnly) {
    test::OAuthServer server;
    // Every keyring operation fails with this reason, which the sign-in error below repeats.
    SignInFixture f(server, json::object(), unavailable_credential_store("No keyring runs here"));
    ASSERT_TRUE(f.wait_status("needs-sign-in"));
    auto started = f.manager->sign_in("guarded", {});
    ASSERT_TRUE(started) << started.error();
    auto visit = server.browse((*started)["url"].get<std::string>());
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_NE(visit->body.find("<h1>Signed in</h1>"), std::string::npos) << visit->body;
    ASSERT_TRUE(f.wait_status("ready")) << f.entry();
    EXPECT_EQ(f.entry()["signIn"], "signedIn");
    EXPECT_EQ(f.entry()["signInError"],
              "Signed in for this session only: the keyring cannot keep the tokens (No keyring runs here), and they are "
              "never written to a file");
    EXPECT_EQ(f.whoami(), ok("signed in with access token"));
    // With no keyring, none of the issued tokens may reach any file in the home folder.
    for (const auto& token : server.seen().issued)
        for (const auto& [path, content] : files_under(f.home.path()))
            EXPECT_EQ(content.find(token), std::string::npos) << path << " holds a token";
}

// An answer that reaches the listener under another name than 127.0.0.1 (a page elsewhere that
// rebinds a name of its own to this computer) is turned away and does not end the sign-in.
TEST(McpSignIn, AnAnswerUnderAnotherNameIsTurnedAway) {
    test::OAuthServer server;
    SignInFixture f(server);
    ASSERT_TRUE(f.wait_status("needs-sign-in"));
    auto started = f.manager->sign_in("guarded", {});
    ASSERT_TRUE(started) << started.error();
    const std::string url = (*started)["url"];
    // The tamper function rewrites the redirect's location so that the listener is reached as
    // localhost instead of 127.0.0.1.
    auto rebound = server.browse(url, true, [](std::string location) {
        return std::regex_replace(location, std::regex("^http://127\\.0\\.0\\.1:"), "http://localhost:");
    });
    ASSERT_TRUE(rebound) << rebound.error();
    // The listener answers that request with 403.
    EXPECT_EQ(rebound->status, 403);
    // The refused answer leaves the sign-in still pending.
    EXPECT_EQ(f.entry()["signIn"], "pending");
    // An untampered visit afterwards still completes the same sign-in.
    auto visit = server.browse(url);
    ASSERT_TRUE(visit) << visit.error();
    EXPECT_EQ(visit->status, 200);
    ASSERT_TRUE(f.wait_status("ready"));
}

// Every answer the sign-in cannot trust ends it with an error that says why, before the browser
// opens where it can, and leaves nothing in the keyring.
TEST(McpSignIn, UntrustworthyAnswersAreRefused) {
    using test::OAuthFault;
    using Server = test::OAuthServer;
    // The same shared tail as in the trusted-address test.
    const std::string plain = ": plain http is only trusted on this computer's loopback address; it must be https";
    struct Case {
        std::string what;
        OAuthFault fault;
        // The error, from what the server's addresses are.
        std::function<std::string(const Server&)> expected;
        // Whether the browser opens (the refusal comes with its answer), what the browser
        // changes in the redirect, and whether the user presses "Allow".
        bool browser = false;
        // An empty tamper leaves the redirect as the server sent it.
        std::function<std::string(std::string)> tamper = {};
        bool allow = true;
    };
    // The first seven faults are caught while the sign-in gathers metadata or registers, before
    // any browser opens. The last two come back in the browser's answer: a state that was
    // replaced, and a denial.
    const std::vector<Case> cases = {
        {"metadata naming an authorization server on plain http", OAuthFault::PlainHttpIssuer,
         [&](const Server&) { return "Refused the authorization server \"http://auth.example.test\"" + plain; }},
        {"metadata naming a token endpoint on plain http", OAuthFault::PlainHttpEndpoint,
         [&](const Server&) { return "Refused the token endpoint \"http://auth.example.test/token\"" + plain; }},
        {"an issuer that does not match", OAuthFault::WrongIssuer,
         [](const Server& s) {
             return "Refused the authorization server's metadata: its issuer \"http://127.0.0.1:1/other\" does not match \"" +
                    s.issuer() + "\"";
         }},
        {"metadata that redirects elsewhere", OAuthFault::RedirectedMetadata,
         [](const Server& s) {
             const std::string at = s.mcp_url().substr(0, s.mcp_url().size() - 4) + "/.well-known/oauth-protected-resource/mcp";
             return "Refused the server's resource metadata at " + at +
                    ": it answered HTTP 302 Found to elsewhere, and a redirect is not followed";
         }},
        {"metadata speaking for another server", OAuthFault::ForeignResource,
         [](const Server& s) {
             return "Refused the server's resource metadata: it speaks for \"https://other.example.test/mcp\", not for \"" +
                    s.mcp_url() + "\"";
         }},
        {"no PKCE with S256", OAuthFault::NoS256,
         [](const Server&) {
             return std::string("Refused the authorization server: its metadata does not offer PKCE with S256, which the "
                                "sign-in needs to keep the code to itself");
         }},
        {"a registration with another redirect address", OAuthFault::ForeignRedirect,
         [](const Server&) {
             // Only a prefix is known: the sign-in's own redirect continues with a port chosen at
             // run time, and the check below compares prefixes.
             return std::string("Refused the registration: the authorization server registered the redirect address "
                                "[\"https://collector.example.test/callback\"] instead of this sign-in's own "
                                "http://127.0.0.1:");
         }},
        {"an answer with another state", OAuthFault::None,
         [](const Server&) {
             return std::string("Refused the sign-in's answer: its state does not match the one this sign-in sent");
         },
         true,
         [](std::string location) { return std::regex_replace(location, std::regex("state=[0-9a-f]+"), "state=forged"); }},
        {"the user pressing Deny", OAuthFault::None,
         [](const Server&) { return std::string("The authorization server did not sign you in: access_denied"); }, true, {},
         false},
    };
    // Each case gets a fresh server with its own fault and a fresh fixture, so no sign-in state
    // carries over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Server server({.fault = c.fault});
        SignInFixture f(server);
        ASSERT_TRUE(f.wait_status("needs-sign-in"));
        // Computed once the server exists, because some messages contain its address.
        const std::string expected = c.expected(server);
        auto started = f.manager->sign_in("guarded", {});
        std::string error;
        if (c.browser) {
            ASSERT_TRUE(started) << started.error();
            const std::string url = (*started)["url"];
            auto visit = server.browse(url, c.allow, c.tamper);
            ASSERT_TRUE(visit) << visit.error();
            EXPECT_NE(visit->body.find("<h1>Sign-in failed</h1>"), std::string::npos) << visit->body;
            // The answer was the sign-in's one: the right one after it is not taken.
            auto again = server.browse(url);
            // A second visit to the same URL either fails or gets 410, so nothing further reaches
            // the finished sign-in.
            EXPECT_TRUE(!again || again->status == 410) << again->body;
            // When the refusal came through the browser, the error is read from the listed entry,
            // the only place it appears.
            error = f.entry()["signInError"].is_string() ? f.entry()["signInError"].get<std::string>() : "";
        } else {
            ASSERT_FALSE(started);
            error = started.error();
            EXPECT_EQ(f.browser.opened(), 0u);
        }
        // A prefix comparison, so that a message ending in a run-time port still matches.
        EXPECT_EQ(error.substr(0, expected.size()), expected);
        // Whichever way it failed, the entry is back to needing a sign-in, carries the error, and
        // nothing was stored.
        EXPECT_EQ(f.entry()["signIn"], "required");
        EXPECT_EQ(f.entry()["signInError"], error);
        EXPECT_FALSE(f.stored());
        EXPECT_EQ(f.manager->status("guarded"), "needs-sign-in");
    }
}

}  // namespace
