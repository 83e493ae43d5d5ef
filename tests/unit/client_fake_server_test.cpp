// The scripted fake's control interface, as end-to-end tests in other processes use it, and the
// standalone zarn-fake-server binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "client/http/http_client.h"
#include "support/eventually.h"
#include "support/fake_server.h"

using nlohmann::json;
using namespace zarn;
using namespace std::chrono_literals;
using test::FakeServer;

namespace {

// Drives the fake's control endpoints over real HTTP, as a separate process would. A JSON body is
// attached only when one is given. A transport failure is recorded as a test failure and returns
// an empty Response, so the test can go on.
struct Control {
    std::string base;
    http::HttpClient client;

    http::Response call(const std::string& method, const std::string& path, const json& body = nullptr) {
        http::Request req;
        req.method = method;
        req.url = base + path;
        if (!body.is_null()) http::set_json_body(req, body);
        auto response = client.send(req);
        EXPECT_TRUE(response.ok()) << response.error();
        return response ? *response : http::Response{};
    }
};

}  // namespace

TEST(FakeControl, ScriptsRecordsAndResets) {
    FakeServer fake({0, true});
    Control control{fake.url()};

    // A "responses" list is consumed in order: first an SSE stream in anthropic format built from
    // the texts, then a 401 with a plain body.
    auto scripted = control.call("POST", "/__script",
                                 {{"path", "/v1/messages"},
                                  {"responses", json::array({{{"sse", {{"format", "anthropic"}, {"texts", {"Hi", "!"}}}}},
                                                             {{"status", 401}, {"body", "bad key"}}})}});
    EXPECT_EQ(scripted.status, 200);

    auto first = control.call("POST", "/v1/messages", {{"stream", true}});
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("\"text\":\"Hi\""), std::string::npos);
    EXPECT_NE(first.body.find("content_block_delta"), std::string::npos);
    auto second = control.call("POST", "/v1/messages", {{"stream", true}});
    EXPECT_EQ(second.status, 401);
    EXPECT_EQ(second.body, "bad key");

    auto recorded = json::parse(control.call("GET", "/__requests").body);
    // Of the calls so far, only the two to /v1/messages are recorded; the /__script call is not.
    ASSERT_EQ(recorded.size(), 2u);  // control requests are not recorded
    EXPECT_EQ(recorded[0]["method"], "POST");
    EXPECT_EQ(recorded[0]["path"], "/v1/messages");
    EXPECT_EQ(recorded[0]["body"], R"({"stream":true})");
    EXPECT_EQ(recorded[0]["headers"]["Content-Type"], "application/json");

    control.call("GET", "/api/files/search?q=x");
    // The path filter keeps only matching records, and each record holds both the parsed params
    // and the raw query.
    auto only = json::parse(control.call("GET", "/__requests?path=/api/files/search").body);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0]["params"]["q"], "x");
    EXPECT_EQ(only[0]["query"], "q=x");

    control.call("POST", "/__reset");
    EXPECT_EQ(json::parse(control.call("GET", "/__requests").body).size(), 0u);
}

TEST(FakeControl, AlwaysChunksDelaysAndBinaryBodies) {
    FakeServer fake({0, true});
    Control control{fake.url()};
    // With "always" the same response is reused for every request, so all three health calls get
    // 503.
    control.call("POST", "/__script",
                 {{"path", "/api/health"}, {"always", true}, {"response", {{"status", 503}, {"json", {{"s", 1}}}}}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(control.call("GET", "/api/health").status, 503);

    control.call("POST", "/__script",
                 {{"path", "/s"},
                  {"response", {{"chunks", {"data: a\n", {{"data", "data: b\n"}, {"delayMs", 20}}}}}}});
    auto streamed = control.call("GET", "/s");
    EXPECT_EQ(streamed.body, "data: a\ndata: b\n");

    control.call("POST", "/__script",
                 {{"path", "/bin"}, {"response", {{"bodyBase64", "AAEC/w=="}, {"contentType", "audio/mpeg"}}}});
    auto binary = control.call("GET", "/bin");
    EXPECT_EQ(binary.body, std::string("\x00\x01\x02\xFF", 4));
}

TEST(FakeControl, BadScriptsAreRefused) {
    FakeServer fake({0, true});
    Control control{fake.url()};
    // Each script is refused with 400 for a different reason. They include a non-object, a missing
    // path, a non-object response, an unknown SSE format or stall, and a non-numeric status.
    // Others have a non-bool "always", a chunk without data, a non-string or empty "when", or
    // "when" combined with "always".
    const json bad[] = {
        json::array(),
        {{"responses", json::array()}},
        {{"path", "/x"}, {"responses", json::array({"not an object"})}},
        {{"path", "/x"}, {"response", {{"sse", {{"format", "smoke-signals"}}}}}},
        {{"path", "/x"}, {"response", {{"status", "two hundred"}}}},
        {{"path", "/x"}, {"response", {{"stall", "sometimes"}}}},
        {{"path", "/x"}, {"always", "yes"}, {"response", {{"json", 1}}}},
        {{"path", "/x"}, {"response", {{"chunks", {{{"delayMs", 5}}}}}}},
        {{"path", "/x"}, {"when", 5}, {"response", {{"json", 1}}}},
        {{"path", "/x"}, {"when", ""}, {"response", {{"json", 1}}}},
        {{"path", "/x"}, {"when", "a"}, {"always", true}, {"response", {{"json", 1}}}},
    };
    for (const json& script : bad) EXPECT_EQ(control.call("POST", "/__script", script).status, 400) << script.dump();
    EXPECT_EQ(control.call("GET", "/__nothing").status, 404);
    // Odd bodies sent to the fake services themselves get an answer, not a crash.
    EXPECT_EQ(control.call("POST", "/v1/messages", {{"stream", "yes"}}).status, 200);
    EXPECT_EQ(control.call("POST", "/api/browser/navigate", {{"url", 5}}).status, 200);
}

// The "body" stall sends the scripted chunks, then holds the response open until released.
TEST(FakeControl, StallAndRelease) {
    FakeServer fake({0, true});
    Control control{fake.url()};
    control.call("POST", "/__script", {{"path", "/slow"}, {"response", {{"chunks", {"early"}}, {"stall", "body"}}}});
    http::HttpClient client;
    http::Request req;
    req.url = fake.url() + "/slow";
    auto stream = client.open(req);
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(stream->next().text, "early");
    // Waiting for the stall to register first makes sure /__release arrives after the server is
    // holding, not before.
    ASSERT_TRUE(fake.wait_for_stalls(1, 10s));
    control.call("POST", "/__release");
    EXPECT_EQ(stream->next().kind, http::BodyItem::Kind::End);
}

// Requests that may arrive in any order get the answer scripted for their body; every request
// is timed from its arrival to the end of its response.
TEST(FakeControl, WhenRoutesByBodyAndRequestsAreTimed) {
    FakeServer fake({0, true});
    Control control{fake.url()};
    // The routed scripts are added B then A, yet each request is answered by whichever "when" text
    // its body contains. A body matching neither gets the plain response.
    control.call("POST", "/__script", {{"path", "/m"}, {"response", {{"body", "plain"}}}});
    control.call("POST", "/__script", {{"path", "/m"}, {"when", "task B"}, {"response", {{"body", "for B"}}}});
    control.call("POST", "/__script", {{"path", "/m"}, {"when", "task A"}, {"response", {{"body", "for A"}}}});
    EXPECT_EQ(control.call("POST", "/m", {{"task", "task A"}}).body, "for A");
    EXPECT_EQ(control.call("POST", "/m", {{"task", "other"}}).body, "plain");
    EXPECT_EQ(control.call("POST", "/m", {{"task", "task B"}}).body, "for B");
    // Each routed answer is used once.
    EXPECT_EQ(control.call("POST", "/m", {{"task", "task A"}}).status, 404);

    fake.script("/slow", [] {
        test::ScriptedResponse r = test::sse_response({"a"});
        // AfterChunks holds the response open after its chunks, so the request stays unfinished
        // until released.
        r.stall = test::Stall::AfterChunks;
        return r;
    }());
    http::HttpClient client;
    http::Request req;
    req.url = fake.url() + "/slow";
    auto stream = client.open(req);
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(fake.wait_for_stalls(1, 10s));
    EXPECT_FALSE(fake.requests("/slow").at(0).finished);
    fake.release_stalls();
    // The body is drained until something other than data arrives, which lets the server finish
    // the response.
    while (stream->next().kind == http::BodyItem::Kind::Data) {
    }
    const auto sent = fake.requests("/m");
    // Four requests to /m were recorded, the 404 included.
    ASSERT_EQ(sent.size(), 4u);
    // Each request must finish before the next one's arrival and carry the next sequence number,
    // because Control sends them one at a time.
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
        ASSERT_TRUE(sent[i].finished);
        EXPECT_LE(sent[i].received, *sent[i].finished);
        // One after the other: each began after the one before it ended.
        EXPECT_LE(*sent[i].finished, sent[i + 1].received);
        EXPECT_EQ(sent[i + 1].sequence, sent[i].sequence + 1);
    }
    // The finish time is polled because the server may record it after the client has already seen
    // the end of the stream.
    EXPECT_TRUE(test::eventually([&] { return fake.requests("/slow").at(0).finished.has_value(); }));
}

TEST(FakeControl, SpeechDefaults) {
    FakeServer fake;
    Control control{fake.url()};
    auto tts = control.call("POST", "/v1/text-to-speech/voice-1", {{"text", "hi"}, {"model_id", "m"}});
    EXPECT_EQ(tts.status, 200);
    // With nothing scripted, text-to-speech answers 200 with a body starting with "ID3".
    EXPECT_EQ(tts.body.substr(0, 3), "ID3");
    auto me = control.call("GET", "/api/auth/me");
    EXPECT_EQ(me.status, 401);  // no token
    EXPECT_EQ(control.call("GET", "/unknown").status, 404);
}

#ifdef ZARN_FAKE_SERVER_BINARY
TEST(FakeControl, StandaloneBinary) {
    // The binary prints its port as the first line of stdout, which is read through the pipe.
    FILE* process = popen(ZARN_FAKE_SERVER_BINARY, "r");
    ASSERT_NE(process, nullptr);
    char line[64] = {0};
    ASSERT_NE(fgets(line, sizeof line, process), nullptr);
    // atoi gives 0 for a line that is not a number, which the port check below catches.
    const int port = std::atoi(line);
    ASSERT_GT(port, 0);
    Control control{"http://127.0.0.1:" + std::to_string(port)};
    control.call("POST", "/__script",
                 {{"path", "/v1/chat/completions"}, {"response", {{"sse", {{"format", "openai"}, {"texts", {"yo"}}}}}}});
    auto answer = control.call("POST", "/v1/chat/completions", {{"stream", true}});
    EXPECT_NE(answer.body.find("\"content\":\"yo\""), std::string::npos);
    // The openai format streams the text as "content" deltas and ends with a [DONE] line.
    EXPECT_NE(answer.body.find("data: [DONE]"), std::string::npos);
    EXPECT_EQ(json::parse(control.call("GET", "/__requests").body).size(), 1u);
    control.call("POST", "/__shutdown");
    // /__shutdown should make the process exit, and pclose returns its status, expected to be 0.
    EXPECT_EQ(pclose(process), 0);
}
#endif
