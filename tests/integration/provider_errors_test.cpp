// Providers that fail after answering 200: an error reported inside the event stream, or a body
// that is no event stream at all. Whole agent runs through the binary against the scripted
// provider, one per provider format: the run ends with the provider's own text, never "done"
// with a cut or empty answer, and the app answers the next request as usual.
#include <gtest/gtest.h>

#include "support/desk_process.h"
#include "support/fake_server.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

const std::string kAnthropic = "/v1/messages";
const std::string kOpenAI = "/v1/chat/completions";
const std::string kOpenRouter = "/api/v1/chat/completions";
const std::string kGemini = "/v1beta/models/gemini-1.5-pro:streamGenerateContent";

std::string data(const json& event) { return "data: " + event.dump() + "\n\n"; }

// A provider's answer that starts well and is cut off by `error_event`.
ScriptedResponse cut_by(SseFormat format, const std::string& error_event) {
    std::vector<std::string> events = sse_events(format, {"Partial ans"});
    // Keep the framing before the text and the text itself; drop how a whole answer ends.
    if (format == SseFormat::Anthropic) events.resize(3);
    if (format == SseFormat::OpenAI) events.pop_back();
    events.push_back(error_event);
    return sse_response(events);
}

struct Case {
    const char* what;
    const char* provider;
    std::string path;
    ScriptedResponse response;
    std::string error;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"Anthropic error event", "anthropic", kAnthropic,
                   cut_by(SseFormat::Anthropic,
                          "event: error\n" + data({{"type", "error"},
                                                   {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})),
                   "Anthropic error: Overloaded"});
    out.push_back({"OpenAI error object", "openai", kOpenAI,
                   cut_by(SseFormat::OpenAI,
                          data({{"error", {{"message", "The server had an error while processing your request."},
                                           {"type", "server_error"}}}})),
                   "OpenAI error: The server had an error while processing your request."});
    out.push_back({"OpenRouter error chunk", "openrouter", kOpenRouter,
                   cut_by(SseFormat::OpenAI,
                          data({{"id", "gen-1"},
                                {"object", "chat.completion.chunk"},
                                {"error", {{"code", 502}, {"message", "Provider returned error"}}},
                                {"choices", {{{"index", 0}, {"delta", {{"content", ""}}}, {"finish_reason", "error"}}}}})),
                   "OpenRouter error: Provider returned error"});
    out.push_back({"Gemini error object", "gemini", kGemini,
                   cut_by(SseFormat::Gemini,
                          data({{"error", {{"code", 503},
                                           {"message", "The model is overloaded. Please try again later."},
                                           {"status", "UNAVAILABLE"}}}})),
                   "Gemini error: The model is overloaded. Please try again later."});
    out.push_back({"Gemini blocked prompt", "gemini", kGemini,
                   sse_response({data({{"promptFeedback", {{"blockReason", "SAFETY"}}}})}),
                   "Gemini error: the prompt was blocked (SAFETY)"});
    out.push_back({"Anthropic JSON error body", "anthropic", kAnthropic,
                   json_response({{"type", "error"},
                                  {"error", {{"type", "invalid_request_error"}, {"message", "max_tokens: too large"}}}}),
                   "Anthropic error: max_tokens: too large"});
    out.push_back({"OpenRouter JSON error body", "openrouter", kOpenRouter,
                   json_response({{"error", {{"code", 404}, {"message", "No endpoints found for x/y."}}}}),
                   "OpenRouter error: No endpoints found for x/y."});
    out.push_back({"Gemini error list", "gemini", kGemini,
                   json_response(json::array({{{"error", {{"code", 429}, {"message", "Quota exceeded."}}}}})),
                   "Gemini error: Quota exceeded."});
    out.push_back({"an HTML page", "openai", kOpenAI,
                   text_response("<html><head><title>502 Bad Gateway</title></head>\n<body><h1>502 Bad Gateway</h1>"
                                 "<hr><center>nginx</center></body></html>",
                                 200, "text/html"),
                   "OpenAI answered with text/html instead of an event stream: 502 Bad Gateway 502 Bad Gateway nginx"});
    out.push_back({"JSON that is no error", "anthropic", kAnthropic, json_response({{"id", "msg_1"}}),
                   R"(Anthropic answered with application/json instead of an event stream: {"id":"msg_1"})"});
    return out;
}

}  // namespace

TEST(ProviderErrors, ErrorsInsideA200EndTheRunWithTheProvidersText) {
    TempDir home, work;
    FakeServer provider;
    DeskEnv env = headless_desk_env(home.path());
    for (const char* name : {"ANTHROPIC", "OPENAI", "GEMINI", "OPENROUTER"}) {
        env[std::string(name) + "_BASE_URL"] = provider.url();
        env[std::string(name) + "_API_KEY"] = "test-key";
    }
    DeskProcess desk(env, {}, work.path());
    EventReader events(desk.port(), desk.token());
    auto ends = [](const std::string& name, const json& e) {
        return name == "agent:event" && (e["type"] == "error" || e["type"] == "done");
    };
    auto start = [&](const std::string& provider_name) {
        auto r = desk.invoke("agent_start", {{"message", "hi"}, {"provider", provider_name}, {"model", ""}});
        ASSERT_EQ(r.body, (json{{"ok", true}, {"result", nullptr}}));
    };

    size_t runs = 0;
    for (const Case& c : cases()) {
        provider.script(c.path, c.response);
        start(c.provider);
        ASSERT_TRUE(events.wait_count(ends, ++runs)) << c.what;
        std::vector<json> endings;
        for (const auto& [name, e] : events.events())
            if (ends(name, e)) endings.push_back(e);
        EXPECT_EQ(endings.back()["type"], "error") << c.what;
        EXPECT_EQ(endings.back()["payload"]["message"], c.error) << c.what;
    }

    // Each provider still answers the next request as usual.
    for (const char* name : {"anthropic", "openai", "openrouter", "gemini"}) {
        start(name);
        ASSERT_TRUE(events.wait_count(ends, ++runs)) << name;
        auto all = events.events();
        json last;
        for (const auto& [event, e] : all)
            if (ends(event, e)) last = e;
        EXPECT_EQ(last["type"], "done") << name;
    }
}
