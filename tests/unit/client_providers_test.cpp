// ZarnClient's streaming routes against the scripted fake: the exact request of every provider,
// key resolution, error texts, routing through the core service, and the stop flag.
#include <gtest/gtest.h>

#include <thread>

#include "client/hosts.h"
#include "client/zarn_client.h"
#include "support/fake_server.h"

using nlohmann::json;
using namespace zarn;
using namespace std::chrono_literals;
using test::closed_port;
using test::FakeServer;
using test::SseFormat;

namespace {

// Points the base URL of every provider and the core endpoint at the one fake server, and gives
// each provider a key. The Gemini key contains a space, a slash and a plus sign so that its
// encoding in the query is tested.
struct ProviderTest : ::testing::Test {
    FakeServer fake;
    http::HttpClient http;
    CoreHealthCache health;
    std::map<std::string, std::string> env;
    DeskConfig config;

    ProviderTest() {
        for (const char* name : {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "GEMINI_BASE_URL", "OPENROUTER_BASE_URL"})
            env[name] = fake.url();
        config.endpoint = fake.url();
        config.apiKeys = {{"anthropic", "ak"}, {"openai", "ok"}, {"gemini", "g k/+"}, {"openrouter", "rk"}};
    }

    // A fresh ZarnClient is built for each call, so changes to config or env made inside a test
    // apply to the next request.
    ZarnClient client() {
        return ZarnClient{http, config, health, [this](const char* name) -> const char* {
                              auto it = env.find(name);
                              return it == env.end() ? nullptr : it->second.c_str();
                          }};
    }

    // Holds the outcome of one stream together with each piece of text, in the order it was
    // delivered.
    struct Run {
        Result<void> result;
        std::vector<std::string> chunks;
    };
    // Runs stream_chat, records every piece and passes each one to on_text when it is set. The
    // stop tests use on_text to request a stop from inside the stream.
    Run stream(const ChatRequest& request, std::stop_token stop = {},
               std::function<void(const std::string&)> on_text = {}) {
        // Starts as success and is overwritten with the result that stream_chat returns.
        Run run{ok_result(), {}};
        run.result = client().stream_chat(request, stop, [&](std::string text) {
            run.chunks.push_back(text);
            if (on_text) on_text(text);
        });
        return run;
    }

    // Expects exactly one recorded request on the path. If there is none, it returns an empty
    // record, so the checks that follow fail instead of indexing past the end.
    test::RecordedRequest only_request(const std::string& path) {
        auto seen = fake.requests(path);
        EXPECT_EQ(seen.size(), 1u) << path;
        return seen.empty() ? test::RecordedRequest{} : seen[0];
    }
};

// A user message with an image, in the application's own parts.
const json kImageContent = json::array({
    {{"type", "image"}, {"mediaType", "image/png"}, {"data", "iVBOR"}},
    {{"type", "text"}, {"text", "What is this?"}},
});
// The same message as each provider takes it.
const json kAnthropicImage = json::array({
    {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBOR"}}}},
    {{"type", "text"}, {"text", "What is this?"}},
});
// The media type and the base64 data are joined into a data URL, for example
// "data:image/png;base64,iVBOR".
const json kOpenAIImage = json::array({
    {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBOR"}}}},
    {{"type", "text"}, {"text", "What is this?"}},
});

// System prompt, a short history and a user message with an image (only words for the core
// service, which takes no images).
ChatRequest conversation(std::string provider, std::string model) {
    // Only the zarn-auto provider gets plain text for the last message.
    const bool images = provider != "zarn-auto";
    // The two system messages are spread through the history, so the tests show how each provider
    // collects them.
    return ChatRequest{{
                           {"system", "You are helpful."},
                           {"user", "Hi"},
                           {"assistant", "Hello!"},
                           {"system", "Be brief."},
                           {"user", images ? kImageContent : json("What is this?")},
                       },
                       std::move(provider),
                       std::move(model)};
}

// The messages as sent, with the image message (the last) in the provider's form.
json messages_with_roles(const ChatRequest& request, bool include_system, const json& image_message = nullptr) {
    // Builds the messages in the shape each provider expects. With include_system false, system
    // messages are left out, as for Anthropic.
    json list = json::array();
    for (const auto& m : request.messages) {
        if (include_system || m.role != "system") list.push_back({{"role", m.role}, {"content", m.content}});
    }
    // Relies on the image message being last, so only that message's content is swapped for the
    // provider's form.
    if (!image_message.is_null()) list.back()["content"] = image_message;
    return list;
}

}  // namespace

TEST_F(ProviderTest, AnthropicRequest) {
    struct Case {
        std::string model, sent;
    };
    // An empty model and "auto" both become the default model. "AUTO" is passed through unchanged,
    // so the match is case-sensitive.
    for (const Case& c : {Case{"", "claude-sonnet-4-6"}, Case{"auto", "claude-sonnet-4-6"}, Case{"AUTO", "AUTO"},
                          Case{"claude-opus-4", "claude-opus-4"}}) {
        // Clears the recorded requests so that only_request sees only this case's request.
        fake.reset();
        const auto request = conversation("anthropic", c.model);
        auto run = stream(request);
        ASSERT_TRUE(run.result.ok()) << run.result.error();
        // These are the two pieces that the fake streams by default for this provider.
        EXPECT_EQ(run.chunks, (std::vector<std::string>{"Hello from ", "the fake."}));
        auto sent = only_request("/v1/messages");
        // For Anthropic, the system texts are joined with a blank line into a single "system"
        // field and removed from the messages.
        const json expected = {{"model", c.sent},
                               {"max_tokens", 8192},
                               {"stream", true},
                               {"messages", messages_with_roles(request, false, kAnthropicImage)},
                               {"system", "You are helpful.\n\nBe brief."}};
        EXPECT_EQ(sent.body, expected.dump()) << "model " << c.model;  // also checks the key order
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.header("x-api-key"), "ak");
        EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(sent.header("anthropic-beta"), "interleaved-thinking-2025-05-14");
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        EXPECT_FALSE(sent.has_header("Authorization"));
    }
}

TEST_F(ProviderTest, AnthropicWithoutSystemTextSendsNoSystemField) {
    // A system message whose content is an empty array adds no text, so the body has no "system"
    // key at all.
    auto run = stream(ChatRequest{{{"user", "Hi"}, {"system", json::array()}}, "anthropic", "m"});
    ASSERT_TRUE(run.result.ok());
    EXPECT_EQ(only_request("/v1/messages").body,
              R"({"max_tokens":8192,"messages":[{"content":"Hi","role":"user"}],"model":"m","stream":true})");
}

TEST_F(ProviderTest, OpenAIRequest) {
    for (const auto& [model, sent_model] : std::vector<std::pair<std::string, std::string>>{
             {"", "gpt-4o"}, {"auto", "gpt-4o"}, {"AUTO", "AUTO"}, {"gpt-4.1", "gpt-4.1"}}) {
        fake.reset();
        const auto request = conversation("openai", model);
        auto run = stream(request);
        ASSERT_TRUE(run.result.ok()) << run.result.error();
        EXPECT_EQ(run.chunks, (std::vector<std::string>{"Hello from ", "the fake."}));
        auto sent = only_request("/v1/chat/completions");
        // For OpenAI, system messages stay in place with their role. The body asks for usage in
        // the stream and caps the reply at 4096 tokens.
        const json expected = {{"model", sent_model},
                               {"stream", true},
                               {"stream_options", {{"include_usage", true}}},
                               {"max_tokens", 4096},
                               {"messages", messages_with_roles(request, true, kOpenAIImage)}};
        EXPECT_EQ(sent.body, expected.dump());
        EXPECT_EQ(sent.header("Authorization"), "Bearer ok");
        // The referer header belongs to OpenRouter only.
        EXPECT_FALSE(sent.has_header("HTTP-Referer"));
        EXPECT_FALSE(sent.has_header("x-api-key"));
    }
}

TEST_F(ProviderTest, OpenRouterRequest) {
    for (const auto& [model, sent_model] : std::vector<std::pair<std::string, std::string>>{
             {"", "anthropic/claude-sonnet-4-6"}, {"auto", "anthropic/claude-sonnet-4-6"}, {"AUTO", "AUTO"}}) {
        fake.reset();
        const auto request = conversation("openrouter", model);
        auto run = stream(request);
        ASSERT_TRUE(run.result.ok()) << run.result.error();
        EXPECT_EQ(run.chunks, (std::vector<std::string>{"Hello from ", "the fake."}));
        auto sent = only_request("/api/v1/chat/completions");
        // OpenRouter takes the OpenAI shape without max_tokens, and its default model names the
        // upstream provider.
        const json expected = {{"model", sent_model},
                               {"stream", true},
                               {"stream_options", {{"include_usage", true}}},
                               {"messages", messages_with_roles(request, true, kOpenAIImage)}};
        EXPECT_EQ(sent.body, expected.dump());
        EXPECT_EQ(sent.header("Authorization"), "Bearer rk");
        // OpenRouter requests also carry the home page URL and the application title.
        EXPECT_EQ(sent.header("HTTP-Referer"), kHomePageUrl);
        EXPECT_EQ(sent.header("X-Title"), "Zarn Vezu");
    }
}

TEST_F(ProviderTest, GeminiRequest) {
    for (const auto& [model, sent_model] : std::vector<std::pair<std::string, std::string>>{
             {"", "gemini-1.5-pro"}, {"auto", "gemini-1.5-pro"}, {"gemini-2.0-flash", "gemini-2.0-flash"}}) {
        fake.reset();
        auto run = stream(conversation("gemini", model));
        ASSERT_TRUE(run.result.ok()) << run.result.error();
        EXPECT_EQ(run.chunks, (std::vector<std::string>{"Hello from ", "the fake."}));
        // For Gemini, the model is part of the path rather than the body.
        auto sent = only_request("/v1beta/models/" + sent_model + ":streamGenerateContent");
        // The key goes in the query, percent-encoded as "g%20k%2F%2B" with the same rules as
        // percent_encode, followed by alt=sse.
        EXPECT_EQ(sent.query, "key=g%20k%2F%2B&alt=sse");
        EXPECT_EQ(sent.param("key"), "g k/+");
        EXPECT_FALSE(sent.has_header("Authorization"));
        // The assistant role becomes "model", the image becomes inline_data with a mime_type, and
        // the joined system text moves to systemInstruction.
        const json expected = {
            {"contents", json::array({
                             {{"role", "user"}, {"parts", json::array({{{"text", "Hi"}}})}},
                             {{"role", "model"}, {"parts", json::array({{{"text", "Hello!"}}})}},
                             {{"role", "user"},
                              {"parts", json::array({{{"inline_data", {{"mime_type", "image/png"}, {"data", "iVBOR"}}}},
                                                     {{"text", "What is this?"}}})}},
                         })},
            {"systemInstruction", {{"parts", json::array({{{"text", "You are helpful.\n\nBe brief."}}})}}},
        };
        EXPECT_EQ(sent.body, expected.dump());
    }
}

TEST_F(ProviderTest, GeminiRolesAndNoSystem) {
    // Gemini sends the "tool" role as "user". With no system message, the body has no
    // systemInstruction.
    auto run = stream(ChatRequest{{{"tool", "t"}, {"assistant", "a"}, {"user", "u"}}, "gemini", "m"});
    ASSERT_TRUE(run.result.ok());
    EXPECT_EQ(only_request("/v1beta/models/m:streamGenerateContent").body,
              R"({"contents":[{"parts":[{"text":"t"}],"role":"user"},{"parts":[{"text":"a"}],"role":"model"},)"
              R"({"parts":[{"text":"u"}],"role":"user"}]})");
}

TEST_F(ProviderTest, ZarnAutoGoesThroughTheCoreService) {
    // The same conversation is used, but with an image put back into the last message.
    auto request = conversation("zarn-auto", "auto");
    // The core service takes no images: it is not sent one, and the error says how to go on.
    request.messages.back().content = kImageContent;
    auto refused = stream(request);
    ASSERT_FALSE(refused.result.ok());
    EXPECT_EQ(refused.result.error(), "Zarn Core cannot see images yet. Choose Anthropic, OpenAI, Gemini or OpenRouter in "
                                      "Settings to send images, or remove them and send again.");
    // is_image_refusal recognises this text.
    EXPECT_TRUE(is_image_refusal(refused.result.error()));
    // The refusal happens before any request is sent to the core.
    EXPECT_EQ(fake.count("/api/chat/stream"), 0u);
    request.messages.back().content = "What is this?";
    // One round sends a key and the other sends none, to check when the Authorization header
    // appears.
    for (const std::string key : {"core-key", ""}) {
        fake.reset();
        health.record(false, 0);  // forget the previous round's probe
        config.zarnCoreApiKey = key;
        auto run = stream(request);
        ASSERT_TRUE(run.result.ok()) << run.result.error();
        EXPECT_EQ(run.chunks, (std::vector<std::string>{"Hello from ", "Zarn Core."}));
        // Each round probes the core's health once before it streams.
        EXPECT_EQ(fake.count("/api/health"), 1u);
        auto sent = only_request("/api/chat/stream");
        // The core gets every message, system messages included, along with the provider and model
        // names.
        const json expected = {{"messages", messages_with_roles(request, true)}, {"provider", "zarn-auto"}, {"model", "auto"}};
        EXPECT_EQ(sent.body, expected.dump());
        if (key.empty()) {
            EXPECT_FALSE(sent.has_header("Authorization"));
        } else {
            EXPECT_EQ(sent.header("Authorization"), "Bearer core-key");
        }
    }
}

// A direct provider also probes the core's health once, but the chat goes to the provider and not
// to the core.
TEST_F(ProviderTest, DirectProvidersAlsoProbeTheCore) {
    auto run = stream(conversation("openai", ""));
    ASSERT_TRUE(run.result.ok());
    EXPECT_EQ(fake.count("/api/health"), 1u);
    EXPECT_EQ(fake.count("/api/chat/stream"), 0u);
}

TEST_F(ProviderTest, KeyResolution) {
    config.apiKeys.clear();
    env["ANTHROPIC_API_KEY"] = "from-env";
    // The provider name "open-router" becomes the variable OPEN_ROUTER_API_KEY: the dash becomes
    // an underscore and the name is upper-cased.
    env["OPEN_ROUTER_API_KEY"] = "dashes";
    EXPECT_EQ(client().resolve_api_key("anthropic"), "from-env");
    EXPECT_EQ(client().resolve_api_key("open-router"), "dashes");
    EXPECT_EQ(client().resolve_api_key("openai"), "");
    env["OPENAI_API_KEY"] = "bad\xFF";  // not valid Unicode
    // An environment value that is not valid UTF-8 is ignored and gives an empty key.
    EXPECT_EQ(client().resolve_api_key("openai"), "");
    config.apiKeys["anthropic"] = "";  // present, even empty, wins over the environment
    EXPECT_EQ(client().resolve_api_key("anthropic"), "");

    config.apiKeys.erase("anthropic");
    auto run = stream(conversation("anthropic", ""));
    ASSERT_TRUE(run.result.ok());
    // With the settings entry removed, the key from the environment is what goes out in the real
    // request.
    EXPECT_EQ(only_request("/v1/messages").header("x-api-key"), "from-env");
}

// A provider that is known but has no key fails with "<Name> API key not set". Provider names are
// case-sensitive, and an empty name is unknown too.
TEST_F(ProviderTest, MissingKeysAndUnknownProviders) {
    config.apiKeys = {{"anthropic", ""}};
    // The empty Anthropic entry in the settings blocks this environment key.
    env["ANTHROPIC_API_KEY"] = "ignored because the entry exists";
    const std::pair<std::string, std::string> cases[] = {
        {"anthropic", "Anthropic API key not set"},
        {"openai", "OpenAI API key not set"},
        {"gemini", "Gemini API key not set"},
        {"openrouter", "OpenRouter API key not set"},
        {"OpenAI", "Unknown provider: OpenAI"},
        {"mistral", "Unknown provider: mistral"},
        {"", "Unknown provider: "},
    };
    for (const auto& [provider, error] : cases) {
        auto run = stream(conversation(provider, ""));
        ASSERT_FALSE(run.result.ok()) << provider;
        EXPECT_EQ(run.result.error(), error);
        EXPECT_TRUE(run.chunks.empty());
    }
    // No provider path received any request from the failed runs.
    for (const char* path : {"/v1/messages", "/v1/chat/completions", "/api/v1/chat/completions"})
        EXPECT_EQ(fake.count(path), 0u) << path;
}

// With nothing listening on the core endpoint, zarn-auto is reported as an unknown provider, not
// as a connection error.
TEST_F(ProviderTest, ZarnAutoWithTheCoreDownIsAnUnknownProvider) {
    config.endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
    auto run = stream(conversation("zarn-auto", "auto"));
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), "Unknown provider: zarn-auto");
}

TEST_F(ProviderTest, BadStatuses) {
    struct Case {
        std::string provider, path;
        int status;
        std::string body, error;
    };
    // Anthropic errors end with the body; the other providers give only the status. A 529 has no
    // reason phrase. A byte that is not valid UTF-8 becomes U+FFFD (EF BF BD), and an empty body
    // still leaves the trailing ": ".
    const Case cases[] = {
        {"anthropic", "/v1/messages", 401, R"({"error":"invalid x-api-key"})",
         R"(Anthropic error 401 Unauthorized: {"error":"invalid x-api-key"})"},
        {"anthropic", "/v1/messages", 529, "over\xFFloaded", "Anthropic error 529: over\xEF\xBF\xBDloaded"},
        {"anthropic", "/v1/messages", 500, "", "Anthropic error 500 Internal Server Error: "},
        {"openai", "/v1/chat/completions", 429, "slow down", "OpenAI error 429 Too Many Requests"},
        {"openrouter", "/api/v1/chat/completions", 402, "pay", "OpenRouter error 402 Payment Required"},
        {"gemini", "/v1beta/models/gemini-1.5-pro:streamGenerateContent", 403, "no", "Gemini error 403 Forbidden"},
        {"zarn-auto", "/api/chat/stream", 502, "down", "Zarn Core error 502 Bad Gateway"},
    };
    for (const Case& c : cases) {
        // Each case scripts its own path with its status and body before it runs.
        fake.script(c.path, test::text_response(c.body, c.status));
        auto run = stream(conversation(c.provider, ""));
        ASSERT_FALSE(run.result.ok()) << c.provider;
        EXPECT_EQ(run.result.error(), c.error);
    }
}

TEST_F(ProviderTest, TransportFailureAnswersTheTransportText) {
    env["OPENAI_BASE_URL"] = "http://127.0.0.1:" + std::to_string(closed_port());
    auto run = stream(conversation("openai", ""));
    ASSERT_FALSE(run.result.ok());
    // The transport's own text is passed on as the error.
    EXPECT_NE(run.result.error().find("Failed to connect to 127.0.0.1"), std::string::npos) << run.result.error();
}

TEST_F(ProviderTest, MalformedStreamsAreSkippedNotFatal) {
    // Covers broken JSON, an empty choices list, a line without "data", text after [DONE], and a
    // final line with no newline. In this order, only "ok" and " after done" come through.
    fake.script("/v1/chat/completions",
                test::sse_response({"data: {not json\n", "data:{\"choices\":[]}\n", "garbage line\n\n",
                                    "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n", "data: [DONE]\n",
                                    "data: {\"choices\":[{\"delta\":{\"content\":\" after done\"}}]}\n",
                                    "data: {\"choices\":[{\"delta\":{\"content\":\"unterminated\"}}]}"}));
    auto run = stream(conversation("openai", ""));
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    // [DONE] does not end the reading, but the final unterminated line is dropped.
    EXPECT_EQ(run.chunks, (std::vector<std::string>{"ok", " after done"}));
}

TEST_F(ProviderTest, ReadErrorMidStream) {
    // Gemini's stream is cut off after one event.
    auto broken = test::sse_answer(SseFormat::Gemini, {"partial"});
    broken.abort = true;
    fake.script("/v1beta/models/gemini-1.5-pro:streamGenerateContent", broken);
    auto run = stream(conversation("gemini", ""));
    ASSERT_FALSE(run.result.ok());
    EXPECT_FALSE(run.result.error().empty());
    // The piece received before the drop is kept, even though the run as a whole fails.
    EXPECT_EQ(run.chunks, std::vector<std::string>{"partial"});
}

TEST_F(ProviderTest, StopMidStreamEndsAtTheNextItem) {
    // Without the stop the server would hold the stream open for ever after the second event.
    auto events = test::sse_events(SseFormat::Anthropic, {"one", "two", "three"});
    auto script = test::sse_response(events);
    script.stall = test::Stall::AfterChunks;
    fake.script("/v1/messages", script);
    std::stop_source stop;
    // The callback requests a stop as soon as the first piece arrives.
    auto run = stream(conversation("anthropic", ""), stop.get_token(), [&](const std::string&) { stop.request_stop(); });
    // A stop that the caller asked for ends the stream as a success.
    EXPECT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(run.chunks, std::vector<std::string>{"one"});
}

TEST_F(ProviderTest, StopEndsAStalledStreamPromptly) {
    struct Case {
        std::string provider, path;
        test::Stall stall;
        std::vector<std::string> before;
    };
    // Each case has a provider, its path, where the server stalls, and the pieces that are sent
    // before the stall.
    const Case cases[] = {
        {"openai", "/v1/chat/completions", test::Stall::AfterChunks, {"first"}},
        {"anthropic", "/v1/messages", test::Stall::BeforeHead, {}},
        {"zarn-auto", "/api/chat/stream", test::Stall::AfterChunks, {"core"}},
    };
    // The fake counts stalls across the whole test and is not reset, so each case waits for the
    // running total.
    size_t stalls = 0;
    for (const Case& c : cases) {
        auto format = test::sse_format_from_name(c.provider);
        auto script = test::sse_response({});
        for (auto& event : test::sse_events(*format, c.before)) {
            // The [DONE] terminator is left out so that the stream stays open after the pieces.
            if (event != "data: [DONE]\n\n") script.chunks.push_back({event, 0ms});
        }
        script.stall = c.stall;
        fake.script(c.path, script);
        std::stop_source stop;
        std::chrono::steady_clock::time_point stopped_at;
        const size_t stall_number = ++stalls;
        std::thread stopper([&] {
            // Stops only once the server is holding this case's stream.
            EXPECT_TRUE(fake.wait_for_stalls(stall_number, 10s));
            stopped_at = std::chrono::steady_clock::now();
            stop.request_stop();
        });
        auto run = stream(conversation(c.provider, ""), stop.get_token());
        const auto returned_at = std::chrono::steady_clock::now();
        stopper.join();
        EXPECT_TRUE(run.result.ok()) << c.provider << ": " << run.result.error();
        // A piece that arrived together with the stop is dropped, so only a prefix is certain.
        ASSERT_LE(run.chunks.size(), c.before.size());
        EXPECT_TRUE(std::equal(run.chunks.begin(), run.chunks.end(), c.before.begin())) << c.provider;
        const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - stopped_at);
        // Measures from the moment of the stop to the return of stream_chat. The time is printed
        // below for reference only.
        EXPECT_LT(latency, 2000ms) << c.provider;
        std::printf("[ stop latency ] %s, stall %s: %lld ms\n", c.provider.c_str(),
                    c.stall == test::Stall::BeforeHead ? "before the head" : "mid-body",
                    static_cast<long long>(latency.count()));
    }
}

TEST(Hosts, OverridesAndJoining) {
    // The OpenAI base URL ends in a slash, and the Gemini value is an empty string.
    std::map<std::string, std::string> env = {{"OPENAI_BASE_URL", "http://127.0.0.1:8080/v1/"},
                                              {"GEMINI_BASE_URL", ""}};
    EnvLookup lookup = [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    // The trailing slash on the base URL is not repeated in the joined URL.
    EXPECT_EQ(api_url(ApiHost::OpenAI, "/v1/chat/completions", lookup), "http://127.0.0.1:8080/v1/chat/completions");
    EXPECT_EQ(api_url(ApiHost::Anthropic, "/v1/messages", lookup), "https://api.anthropic.com/v1/messages");
    // An empty environment value is ignored, and the built-in host is used.
    EXPECT_EQ(api_url(ApiHost::Gemini, "/v1beta/models/m:streamGenerateContent?key=k&alt=sse", lookup),
              "https://generativelanguage.googleapis.com/v1beta/models/m:streamGenerateContent?key=k&alt=sse");
    EXPECT_EQ(api_url(ApiHost::OpenRouter, "/api/v1/chat/completions", lookup),
              "https://openrouter.ai/api/v1/chat/completions");
    EXPECT_EQ(api_url(ApiHost::ElevenLabs, "/v1/text-to-speech/abc", lookup),
              "https://api.elevenlabs.io/v1/text-to-speech/abc");
    // A final segment of the base that matches the start of the path is merged, as "/v1" and
    // "/api/v1" are. A part of a segment such as "xv1" is not merged, and neither is a base like
    // "/proxy" that does not match the path.
    const std::tuple<const char*, const char*, const char*> joins[] = {
        {"http://h:1", "/v1/chat/completions", "http://h:1/v1/chat/completions"},
        {"http://h:1/", "/v1/chat/completions", "http://h:1/v1/chat/completions"},
        {"http://h:1/v1", "/v1/chat/completions", "http://h:1/v1/chat/completions"},
        {"http://h:1/proxy/v1", "/v1/chat/completions", "http://h:1/proxy/v1/chat/completions"},
        {"http://h:1/proxy", "/v1/chat/completions", "http://h:1/proxy/v1/chat/completions"},
        {"https://openrouter.ai/api/v1", "/api/v1/chat/completions", "https://openrouter.ai/api/v1/chat/completions"},
        {"http://v1", "/v1/messages", "http://v1/v1/messages"},  // a host name never overlaps
        {"http://h/xv1", "/v1/messages", "http://h/xv1/v1/messages"},
    };
    for (const auto& [base, path, url] : joins) EXPECT_EQ(join_url(base, path), url) << base << " + " << path;
}
