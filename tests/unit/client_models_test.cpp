// Local and self-hosted models: base URLs from the settings (the environment still wins), the
// model chosen per provider, the "local" provider, model listings in their several shapes, and
// the detection of servers on this machine.
#include <gtest/gtest.h>

#include <chrono>

#include "app/make_app.h"
#include "client/models.h"
#include "client/zarn_client.h"
#include "config/settings_store.h"
#include "support/fake_server.h"
#include "support/test_app.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;
using namespace std::chrono_literals;

namespace {

// Holds a fake server, one HTTP client, the core health cache, a pretend environment and the
// settings. Each call to client() builds a ZarnClient over these shared parts, so changes to
// config or env take effect on the next run.
struct ClientFixture {
    FakeServer fake;
    http::HttpClient http;
    CoreHealthCache health;
    std::map<std::string, std::string> env;
    DeskConfig config;
    ZarnClient client() {
        // The lookup reads only the map and answers nullptr for any name that is not in it. The
        // process environment plays no part in these tests.
        return ZarnClient{http, config, health, [this](const char* name) -> const char* {
                              auto it = env.find(name);
                              return it == env.end() ? nullptr : it->second.c_str();
                          }};
    }
    // Sends a single user message "hi" and joins the streamed pieces into one string. On failure
    // it returns "error: " followed by the message, so a test can compare a single value.
    std::string run(const std::string& provider, const std::string& model) {
        ChatRequest request;
        request.provider = provider;
        request.model = model;
        request.messages = {ChatMessage{"user", "hi"}};
        std::string text;
        auto done = client().stream_chat(request, {}, [&](std::string t) { text += t; });
        return done ? text : "error: " + done.error();
    }
};

}  // namespace

TEST(LocalModels, BaseUrlsAndModelsComeFromTheSettings) {
    ClientFixture f;
    FakeServer other;
    // No service listens on the core endpoint, so the request must go straight to the provider.
    f.config.endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
    f.config.apiKeys["openai"] = "sk-o";
    // The settings base ends in "/v1" and the request path starts with "/v1", and the two are
    // merged into one. For example, fake/v1 joined with /v1/chat/completions gives
    // fake/v1/chat/completions.
    f.config.providerBaseUrls["openai"] = f.fake.url() + "/v1";
    f.config.providerModels["openai"] = "qwen2.5:7b";
    f.fake.script("/v1/chat/completions", sse_answer(SseFormat::OpenAI, {"from settings"}));
    // The model "auto" is replaced by the model set for the provider in the settings.
    EXPECT_EQ(f.run("openai", "auto"), "from settings");
    EXPECT_EQ(f.fake.requests("/v1/chat/completions").at(0).json_body()["model"], "qwen2.5:7b");

    // A model named in the request wins over the setting; the environment's host over the
    // settings' one.
    f.env["OPENAI_BASE_URL"] = other.url();
    // The environment's base URL has no "/v1", so the path is simply appended to it.
    other.script("/v1/chat/completions", sse_answer(SseFormat::OpenAI, {"from env"}));
    EXPECT_EQ(f.run("openai", "gpt-4o-mini"), "from env");
    EXPECT_EQ(other.requests("/v1/chat/completions").at(0).json_body()["model"], "gpt-4o-mini");
    // The settings server still holds only the request from the first run.
    EXPECT_EQ(f.fake.count("/v1/chat/completions"), 1u);
}

// The "local" provider sends no key. It still needs a model, either from the request or from the
// settings, and fails with a message that tells the user where to set one.
TEST(LocalModels, TheLocalProviderNeedsNoKeyButAModel) {
    ClientFixture f;
    f.config.endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
    f.config.providerBaseUrls["local"] = f.fake.url();
    EXPECT_EQ(f.run("local", "auto"), "error: Choose a model for the local model server in Settings");
    f.config.providerModels["local"] = "llama3.2";
    f.fake.script("/v1/chat/completions", sse_answer(SseFormat::OpenAI, {"Hello from llama"}));
    // An empty model name is treated like "auto" and takes the model from the settings.
    EXPECT_EQ(f.run("local", ""), "Hello from llama");
    const auto request = f.fake.requests("/v1/chat/completions").at(0);
    EXPECT_FALSE(request.has_header("Authorization"));
    EXPECT_EQ(request.json_body()["model"], "llama3.2");
}

TEST(LocalModels, ModelListingsInTheirShapes) {
    // Each case pairs a listing body with the names expected from it. The "data" entries give ids
    // and the "models" entries give names. A name that appears in both lists is kept once, the
    // "models/" prefix is removed, and a plain array of strings is taken as is. Entries with an
    // empty id, no id, or a number are dropped, but a bare string is kept. An error object or a
    // lone number gives an empty list.
    const std::pair<json, std::vector<std::string>> cases[] = {
        {json::parse(R"({"object":"list","data":[{"id":"gpt-4o","object":"model"},{"id":"o3"}]})"), {"gpt-4o", "o3"}},
        {json::parse(R"({"models":[{"name":"llama3.2:latest","model":"llama3.2:latest"},{"name":"qwen2.5:7b"}]})"),
         {"llama3.2:latest", "qwen2.5:7b"}},
        {json::parse(R"({"models":[{"model":"ggml-model.gguf"}],"data":[{"id":"ggml-model.gguf"}]})"),
         {"ggml-model.gguf"}},
        {json::parse(R"({"models":[{"name":"models/gemini-1.5-pro"}]})"), {"gemini-1.5-pro"}},
        {json::parse(R"(["a","b"])"), {"a", "b"}},
        {json::parse(R"({"data":[{"id":""},{"x":1},5,"plain"]})"), {"plain"}},
        {json::parse(R"({"error":"nope"})"), {}},
        {json(42), {}},
    };
    // Printing the body names the failing case.
    for (const auto& [body, names] : cases) EXPECT_EQ(parse_model_list(body), names) << body;
}

// Detection asks every server at once with a short deadline: one that hangs or is closed costs
// nothing extra, and hosts that are not this machine are never asked.
TEST(LocalModels, DetectionFindsTheServerThatAnswers) {
    // There are three servers: one answers, one never answers, and one is reachable only under a
    // host name that does not point at this machine.
    FakeServer up, hanging, foreign_never_asked;
    up.script("/v1/models", json_response({{"data", {{{"id", "llama3.2"}}}}}));
    auto stall = json_response({});
    stall.stall = Stall::BeforeHead;
    hanging.script("/v1/models", stall);
    http::HttpClient http;
    // The list holds a closed port, the hanging server, the answering server with a trailing
    // slash, and a host that is not this machine.
    const std::vector<std::string> urls = {
        "http://127.0.0.1:" + std::to_string(closed_port()), hanging.url(), up.url() + "/",
        "http://localhost.example:" + std::to_string(foreign_never_asked.port())};
    const auto started = std::chrono::steady_clock::now();
    auto servers = detect_local_servers(http, urls, 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    // Frees the held request so the hanging server can finish.
    hanging.release_stalls();
    ASSERT_EQ(servers.size(), 1u);
    // The trailing slash from the input is gone in the reported URL.
    EXPECT_EQ(servers[0].url, up.url());
    EXPECT_EQ(servers[0].models, std::vector<std::string>{"llama3.2"});
    // The hanging server costs no more than the single 300 ms deadline.
    EXPECT_LT(took, 1s);
    // A host other than this machine is never contacted at all.
    EXPECT_EQ(foreign_never_asked.requests().size(), 0u);
}

// Drives detection and listing through the command bus, over settings saved to a temporary home
// directory. The listing for the same provider is served from a cache after its first fetch.
TEST(LocalModels, CommandsDetectAndListWithACache) {
    TempDir home;
    FakeServer server;
    // script_always answers every request to the path, not just one.
    server.script_always("/v1/models", json_response({{"models", {{{"name", "phi3"}}}}}));
    ConfigContext ctx;
    ctx.home = home.path();
    // Credentials are kept in memory for the duration of the test.
    ctx.credentials = memory_credential_store();
    ASSERT_TRUE(save_config(ctx, json{{"localModelServers", {server.url()}},
                                      {"providerBaseUrls", {{"local", server.url()}}}}));
    auto app = make_app(ctx, load_config(ctx), Shell{});
    CommandTable table;
    register_model_commands(table);
    const Bus bus = inline_bus(table, app);
    auto detected = invoke(bus, "models_detect_local", json::object());
    ASSERT_EQ(detected.status, CommandAnswer::Status::Result) << detected.value;
    // The detection result lists each server by URL together with the models it reported.
    EXPECT_EQ(detected.value, (json{{"servers", {{{"url", server.url()}, {"models", {"phi3"}}}}}}));
    for (int i = 0; i < 2; ++i) {
        auto listed = invoke(bus, "models_list", json{{"args", {{"provider", "local"}}}});
        EXPECT_EQ(listed.value, (json{{"models", {"phi3"}}}));
    }
    // The server sees one request from detection and one from the first listing. The second
    // listing is answered from the cache.
    EXPECT_EQ(server.count("/v1/models"), 2u);  // one detection, one listing, then the cache
    auto refused = invoke(bus, "models_list", json{{"args", {{"provider", "anthropic"}}}});
    EXPECT_EQ(refused.status, CommandAnswer::Status::Error);
    // A provider that has no key fails with the same text that the chat path uses.
    EXPECT_EQ(refused.value, "Anthropic API key not set");
}
