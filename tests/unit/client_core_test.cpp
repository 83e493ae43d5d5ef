// The core-service side of ZarnClient against the scripted fake: the health cache, the
// readiness texts, account, file search, browser navigation, image analysis and health_ping.
#include <gtest/gtest.h>

#include <future>

#include "app/command_areas.h"
#include "app/make_app.h"
#include "context/app.h"
#include "support/test_app.h"
#include "bus/command_table.h"
#include "client/zarn_client.h"
#include "support/fake_server.h"
#include "support/test_home.h"
#include "common/clock.h"
#include "common/task_runner.h"
#include "client/http/http_client.h"

using nlohmann::json;
using namespace zarn;
using namespace std::chrono_literals;
using test::closed_port;
using test::FakeServer;

namespace {

// The fixture points both the core endpoint and the ANTHROPIC_BASE_URL variable at the fake, so
// core and model requests land there. health outlives each client, so its cache carries across
// client() calls.
struct CoreTest : ::testing::Test {
    FakeServer fake;
    http::HttpClient http;
    CoreHealthCache health;
    std::map<std::string, std::string> env;
    DeskConfig config;

    CoreTest() {
        env["ANTHROPIC_BASE_URL"] = fake.url();
        config.endpoint = fake.url();
        config.zarnCoreApiKey = "core-key";
    }
    // A new client is built on each call, so a change to config or env made between calls is seen
    // by the next client. The getenv lambda answers from env and gives nullptr for names it lacks.
    ZarnClient client() {
        return ZarnClient{http, config, health, [this](const char* name) -> const char* {
                              auto it = env.find(name);
                              return it == env.end() ? nullptr : it->second.c_str();
                          }};
    }
    // Points the endpoint at a closed port and forgets the last probe.
    void core_down() {
        config.endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
        // Recording a failure at time 0 clears any cached success, so the next check probes the
        // closed port.
        health.record(false, 0);
    }
};

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Three checks, one request: the first success is cached, and the health probe is sent without an
// Authorization header.
TEST_F(CoreTest, HealthSuccessIsCachedForTenSeconds) {
    EXPECT_TRUE(client().is_zarn_core_available());
    EXPECT_TRUE(client().is_zarn_core_available());
    EXPECT_TRUE(client().is_zarn_core_available());
    EXPECT_EQ(fake.count("/api/health"), 1u);
    auto seen = fake.requests("/api/health")[0];
    EXPECT_EQ(seen.method, "GET");
    EXPECT_FALSE(seen.has_header("Authorization"));  // the probe carries no token
    EXPECT_EQ(health.get().available, true);

    // A success older than ten seconds is probed again.
    health.record(true, unix_time_ms() - kCoreHealthCacheMs - 1);
    EXPECT_TRUE(client().is_zarn_core_available());
    EXPECT_EQ(fake.count("/api/health"), 2u);
}

// Failures are never cached: each of the three checks sends its own probe, and the count rises 1,
// 2, 3.
TEST_F(CoreTest, HealthFailureIsProbedEveryTime) {
    fake.script_always("/api/health", test::json_response({{"status", "starting"}}, 503));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_FALSE(client().is_zarn_core_available());
        EXPECT_EQ(fake.count("/api/health"), size_t(i));
    }
    EXPECT_EQ(health.get().available, false);
    // Recovery is seen on the next call, then cached.
    fake.reset();
    EXPECT_TRUE(client().is_zarn_core_available());
    EXPECT_TRUE(client().is_zarn_core_available());
    EXPECT_EQ(fake.count("/api/health"), 1u);
}

TEST_F(CoreTest, HealthProbeGivesUpAfterItsTimeout) {
    auto silent = test::json_response({});
    // BeforeHead makes the fake never send response headers, so only the client's timeout ends the
    // probe.
    silent.stall = test::Stall::BeforeHead;
    fake.script("/api/health", silent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client().is_zarn_core_available());
    const auto took = std::chrono::steady_clock::now() - start;
    // A lower bound of 1900 ms with an upper bound of 10 s leaves room for timing jitter on either
    // side of the probe's limit.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 10s);
}

// Readiness is checked against four states in turn: logged in, a 401 from the account check, an
// empty key, and an unreachable endpoint. Each state maps to its own user-facing text, and the
// unreachable text includes the endpoint.
TEST_F(CoreTest, ReadinessTexts) {
    EXPECT_TRUE(client().check_zarn_auto_readiness().ok());
    auto me = fake.requests("/api/auth/me");
    ASSERT_EQ(me.size(), 1u);
    EXPECT_EQ(me[0].header("Authorization"), "Bearer core-key");

    fake.script("/api/auth/me", test::json_response({{"error", "revoked"}}, 401));
    auto expired = client().check_zarn_auto_readiness();
    ASSERT_FALSE(expired.ok());
    EXPECT_EQ(expired.error(), "Your Tolva login has expired or been revoked. Log in again in Settings.");

    config.zarnCoreApiKey = "";
    auto logged_out = client().check_zarn_auto_readiness();
    ASSERT_FALSE(logged_out.ok());
    EXPECT_EQ(logged_out.error(),
              "Not logged in. Click \"Login with Tolva\" in Settings, or set a direct provider API key.");

    core_down();
    auto down = client().check_zarn_auto_readiness();
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error(), "Zarn Core isn't reachable at " + config.endpoint +
                                ". Start it, or switch providers in Settings.");
}

TEST_F(CoreTest, ReadinessWhenTheAccountCheckTimesOut) {
    // The service answers its health check but never the account check: after the 3-second
    // limit that is a transport failure, reported as "isn't reachable".
    auto silent = test::json_response({});
    silent.stall = test::Stall::BeforeHead;
    fake.script("/api/auth/me", silent);
    const auto start = std::chrono::steady_clock::now();
    auto result = client().check_zarn_auto_readiness();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "Zarn Core isn't reachable at " + fake.url() + ". Start it, or switch providers in Settings.");
    // At least 2900 ms shows the account check waited out its limit, not the health probe's
    // shorter one.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 15s);
}

// An answer wrapped in "data" is unwrapped, a bare object is taken as is, and "data": null gives
// null. Error statuses, non-JSON text and over-deep nesting become errors with the prefixes below.
TEST_F(CoreTest, GetMe) {
    struct Case {
        test::ScriptedResponse response;
        std::optional<json> value;
        std::string error_prefix;
    };
    const json account = {{"id", "u1"}, {"email", "ada@example.test"}};
    std::vector<Case> cases;
    cases.push_back({test::json_response({{"data", account}, {"ok", true}}), account, ""});
    cases.push_back({test::json_response(account), account, ""});
    cases.push_back({test::json_response({{"data", nullptr}}), json(nullptr), ""});
    cases.push_back({test::json_response({{"error", "x"}}, 500), std::nullopt, "Zarn Core error 500 Internal Server Error"});
    cases.push_back({test::text_response("not json"), std::nullopt, "[json.exception.parse_error."});
    // Anything listening on the core port could otherwise crash the app at every start.
    cases.push_back({test::text_response(std::string(1000000, '[') + std::string(1000000, ']')), std::nullopt,
                     "JSON nested deeper than 256 levels"});
    for (auto& c : cases) {
        // Reset between cases clears scripts and recorded requests, so exactly one /api/auth/me
        // request is seen for each case.
        fake.reset();
        fake.script("/api/auth/me", c.response);
        auto me = client().get_me();
        if (c.value) {
            ASSERT_TRUE(me.ok()) << me.error();
            EXPECT_EQ(*me, *c.value);
        } else {
            ASSERT_FALSE(me.ok());
            EXPECT_TRUE(starts_with(me.error(), c.error_prefix)) << me.error();
        }
        ASSERT_EQ(fake.count("/api/auth/me"), 1u);
        EXPECT_EQ(fake.requests("/api/auth/me")[0].header("Authorization"), "Bearer core-key");
    }
    // With no key, get_me fails with a plain "Not logged in".
    config.zarnCoreApiKey = "";
    auto none = client().get_me();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Not logged in");

    config.zarnCoreApiKey = "k";
    core_down();
    auto down = client().get_me();
    ASSERT_FALSE(down.ok());
    // A refused connection yields the transport's own error text, which contains "Failed to
    // connect".
    EXPECT_NE(down.error().find("Failed to connect"), std::string::npos) << down.error();
}

// Results are read from a "results" array or from a bare array. A non-list "results", a body
// without it and a 404 all give an empty list with no error. Only a body that is not JSON fails.
TEST_F(CoreTest, SearchFiles) {
    const json hit = {{"file", "a.txt"}, {"content", "alpha"}};
    struct Case {
        test::ScriptedResponse response;
        std::vector<json> results;
        bool fails = false;
    };
    std::vector<Case> cases;
    cases.push_back({test::json_response({{"results", {hit, hit}}}), {hit, hit}});
    cases.push_back({test::json_response(json::array({hit})), {hit}});
    cases.push_back({test::json_response({{"results", "not a list"}}), {}});
    cases.push_back({test::json_response({{"other", 1}}), {}});
    cases.push_back({test::json_response({{"results", {hit}}}, 404), {}});
    cases.push_back({test::text_response("<html>"), {}, true});
    for (auto& c : cases) {
        fake.reset();
        fake.script("/api/files/search", c.response);
        auto found = client().search_files("two words & more");
        if (c.fails) {
            ASSERT_FALSE(found.ok());
            EXPECT_TRUE(starts_with(found.error(), "[json.exception.parse_error.")) << found.error();
        } else {
            ASSERT_TRUE(found.ok()) << found.error();
            EXPECT_EQ(*found, c.results);
        }
        auto sent = fake.requests("/api/files/search");
        ASSERT_EQ(sent.size(), 1u);
        // The query is form-encoded: spaces become "+" and "&" becomes "%26".
        EXPECT_EQ(sent[0].query, "q=two+words+%26+more");
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer core-key");
    }
    fake.reset();
    config.zarnCoreApiKey = "";
    // Without a key the search is still sent, just without an Authorization header.
    ASSERT_TRUE(client().search_files("x").ok());
    EXPECT_FALSE(fake.requests("/api/files/search").at(0).has_header("Authorization"));

    // With the core down the answer is an empty list, and nothing is searched.
    fake.script_always("/api/health", test::json_response({}, 500));
    health.record(false, 0);
    auto none = client().search_files("x");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // The count stays at 1, the request from the keyless call above, so a failing health probe
    // stops the search before it is sent.
    EXPECT_EQ(fake.count("/api/files/search"), 1u);
}

// The fake echoes the URL into the page content. The request is a POST with a JSON body carrying
// only the URL.
TEST_F(CoreTest, BrowserNavigate) {
    auto page = client().browser_navigate("https://example.test/a");
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ((*page)["title"], "Fake page");
    EXPECT_EQ((*page)["content"], "Content of https://example.test/a");
    auto sent = fake.requests("/api/browser/navigate");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, R"({"url":"https://example.test/a"})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer core-key");

    fake.script("/api/browser/navigate", test::json_response({{"error", "x"}}, 504));
    auto failed = client().browser_navigate("u");
    ASSERT_FALSE(failed.ok());
    // Error texts carry the numeric status and its reason phrase.
    EXPECT_EQ(failed.error(), "Browser navigate error 504 Gateway Timeout");

    fake.script("/api/browser/navigate", test::text_response("oops"));
    auto bad = client().browser_navigate("u");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(starts_with(bad.error(), "[json.exception.parse_error.")) << bad.error();

    core_down();
    auto down = client().browser_navigate("u");
    ASSERT_FALSE(down.ok());
    // With the core down the call fails with a fixed message, not a transport error.
    EXPECT_EQ(down.error(), "Zarn Core not available");
}

TEST_F(CoreTest, AnalyzeImage) {
    // Any provider other than anthropic is refused before a request is made, as the empty
    // /v1/messages log shows.
    auto refused = client().analyze_image("openai", "k", "iVBOR", "what?", "");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Vision not supported for provider: openai. Use anthropic.");
    EXPECT_TRUE(fake.requests("/v1/messages").empty());

    for (const auto& [model, sent_model] : std::vector<std::pair<std::string, std::string>>{
             {"", "claude-sonnet-4-6"}, {"auto", "claude-sonnet-4-6"}, {"claude-x", "claude-x"}}) {
        fake.reset();
        auto answer = client().analyze_image("anthropic", "", "iVBOR", "", model);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, "A fake description.");
        auto sent = fake.requests("/v1/messages");
        ASSERT_EQ(sent.size(), 1u);
        const json expected = {
            {"model", sent_model},
            {"max_tokens", 2048},
            {"messages",
             json::array({{{"role", "user"},
                           {"content",
                            json::array({{{"type", "image"},
                                          {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBOR"}}}},
                                         {{"type", "text"}, {"text", ""}}})}}})},
        };
        // The expected body is a nlohmann object, whose dump orders keys alphabetically with no
        // spaces, so the client must send the same bytes.
        EXPECT_EQ(sent[0].body, expected.dump());
        // An empty key is still sent as an empty x-api-key header.
        EXPECT_EQ(sent[0].header("x-api-key"), "");  // an empty key is sent, not refused
        EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
        EXPECT_FALSE(sent[0].has_header("anthropic-beta"));
    }

    const std::pair<test::ScriptedResponse, std::string> failures[] = {
        {test::json_response({{"error", "bad"}}, 400), "Vision error 400 Bad Request"},
        {test::text_response("{oops"), "[json.exception.parse_error."},
    };
    for (const auto& [response, error] : failures) {
        fake.script("/v1/messages", response);
        auto failed = client().analyze_image("anthropic", "k", "i", "p", "");
        ASSERT_FALSE(failed.ok());
        EXPECT_TRUE(starts_with(failed.error(), error)) << failed.error();
    }
    // A reply with no usable text block gives "" with success: empty content, a block with no
    // text, a text that is not a string, or a top-level array.
    for (const json& body : {json{{"content", json::array()}}, json{{"content", {{{"type", "tool_use"}}}}},
                             json{{"content", {{{"text", 5}}}}}, json::array()}) {
        fake.script("/v1/messages", test::json_response(body));
        auto empty = client().analyze_image("anthropic", "k", "i", "p", "");
        ASSERT_TRUE(empty.ok()) << empty.error();
        EXPECT_EQ(*empty, "") << body.dump();
    }
}

// health_ping goes through a full app built from a loaded config, with ZARN_ENDPOINT pointing at
// the fake and credentials kept in memory.
TEST(HealthPing, ThroughTheCommandTable) {
    FakeServer fake;
    test::TempDir home;
    ConfigContext ctx;
    ctx.home = home.path();
    ctx.credentials = memory_credential_store();
    ctx.getenv = [&](const char* name) -> const char* {
        static std::string endpoint;
        // The static string keeps the returned pointer valid after the lambda returns.
        if (std::string(name) == "ZARN_ENDPOINT") return (endpoint = fake.url()).c_str();
        return nullptr;
    };
    DeskConfig initial = load_config(ctx);
    std::shared_ptr<App> app = make_app(ctx, initial, Shell{});
    CommandTable table;
    register_command_areas(table);
    const Command* command = table.find("health_ping");
    ASSERT_NE(command, nullptr);
    // health_ping is registered as Async, so the inline bus answers it off the synchronous path.
    EXPECT_EQ(command->kind, CommandKind::Async);

    auto call = [&] {
        return test::invoke(test::inline_bus(table, app), "health_ping", json::object());
    };
    auto answer = call();
    ASSERT_EQ(answer.status, CommandAnswer::Status::Result);
    EXPECT_EQ(answer.value["ok"], true);
    EXPECT_TRUE(answer.value["latencyMs"].is_number_integer());
    EXPECT_GE(answer.value["latencyMs"].get<int64_t>(), 0);
    EXPECT_EQ(fake.count("/api/health"), 1u);

    fake.script("/api/health", test::json_response({}, 500));
    auto failing = call();
    // A failing health check is still answered Result; the failure shows only as "ok": false.
    ASSERT_EQ(failing.status, CommandAnswer::Status::Result);
    EXPECT_EQ(failing.value["ok"], false);

    DeskConfig down;
    down.endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
    // Called directly against a closed port, it still reports an integer latency alongside "ok":
    // false.
    const json refused = health_ping(*app->http, down);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused["latencyMs"].is_number_integer());
    // The app's task runner is stopped before the app and fake are torn down.
    app->tasks->stop();
}
