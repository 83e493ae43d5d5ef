// The HTTP layer against the scripted fake: what goes out (query, headers, JSON and multipart
// bodies), what comes back (chunk by chunk, statuses, limits), failures, timeouts, the stop flag,
// connection reuse and use from many threads.
#include <gtest/gtest.h>

#include <thread>

#include "client/http/http_client.h"
#include "support/fake_server.h"

using nlohmann::json;
using namespace zarn;
using namespace std::chrono_literals;
using test::closed_port;
using test::FakeServer;

namespace {

// Fills in only the URL, so every other field of the request keeps the default that http::Request
// gives it.
http::Request get(const std::string& url) {
    http::Request r;
    r.url = url;
    return r;
}

}  // namespace

TEST(Http, StatusTexts) {
    // Each code maps to the number followed by its reason phrase. 529 has no phrase in the table,
    // so it comes back as the bare number.
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {529, "529"},
    };
    // Structured bindings copy each pair. The loop reports every mismatching code instead of
    // stopping at the first one.
    for (auto [code, text] : cases) EXPECT_EQ(http::status_text(code), text);
}

TEST(Http, Encodings) {
    // form_urlencode turns a space into '+' and percent-encodes '&', '=', '/' and '~'. It encodes
    // each UTF-8 byte on its own (é is C3 A9, giving %C3%A9) and leaves '*', '-', '.' and '_' as
    // they are. percent_encode writes a space as %20, encodes '+' as %2B and keeps '~'.
    EXPECT_EQ(http::form_urlencode("a b&c=d/\xC3\xA9*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
    EXPECT_EQ(http::percent_encode("a b/+?#~"), "a%20b%2F%2B%3F%23~");
}

// Checks that one POST carries every part of the request exactly as it was built. The URL already
// holds a query, and extra query pairs, a custom header, a bearer token and a JSON body are added
// on top.
TEST(Http, SendsQueryHeadersAndJsonBody) {
    FakeServer fake;
    http::HttpClient client;
    http::Request req;
    req.method = "POST";
    req.url = fake.url() + "/echo?fixed=1";
    req.query = {{"q", "a b&c=d/\xC3\xA9"}, {"n", "2"}};
    req.headers = {{"X-Custom", "yes"}};
    http::set_bearer(req, "tok");
    http::set_json_body(req, json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", "\xFF"}}}});
    auto response = client.send(req);
    ASSERT_TRUE(response.ok()) << response.error();
    // A 404 still counts as ok(): ok() reports whether the exchange completed, and the status is
    // read separately.
    EXPECT_EQ(response->status, 404);  // nothing scripted for /echo

    auto seen = fake.requests("/echo");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // The query already in the URL stays first. The added pairs follow it in the order they were
    // given, not sorted, and each is form-encoded as in the Encodings test.
    EXPECT_EQ(seen[0].query, "fixed=1&q=a+b%26c%3Dd%2F%C3%A9&n=2");
    EXPECT_EQ(seen[0].param("q"), "a b&c=d/\xC3\xA9");
    // The header is set as "X-Custom" but looked up in lower case, so the recorded header names
    // are matched without regard to case.
    EXPECT_EQ(seen[0].header("x-custom"), "yes");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The fake must see no Expect header, so the body goes out directly with the request.
    EXPECT_FALSE(seen[0].has_header("Expect"));
    // Keys sorted at every level; invalid UTF-8 replaced rather than failing the request.
    EXPECT_EQ(seen[0].body, "{\"alpha\":{\"a\":\"\xEF\xBF\xBD\",\"b\":2},\"zeta\":1}");
}

// Sends one binary file part and two plain fields, and checks that each part reaches the server
// with its name, content, file name and type intact.
TEST(Http, SendsMultipartParts) {
    FakeServer fake;
    http::HttpClient client;
    http::Request req;
    req.method = "POST";
    req.url = fake.url() + "/v1/audio/transcriptions";
    // The length 12 is given explicitly because the bytes include \x00. Counting 6 escape bytes
    // plus "binary" gives 12; without the length, the string would end at the NUL byte.
    const std::string audio("\x1A\x45\xDF\xA3\x00\x01binary", 12);
    // A part with an empty file name and content type is meant as a plain form field, as "model"
    // and "language" are here.
    req.form = {{"file", audio, "audio.webm", "audio/webm"}, {"model", "whisper-1", "", ""}, {"language", "en", "", ""}};
    auto response = client.send(req);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
    // Nothing is scripted for this path, yet the fake answers 200 with a JSON transcript.
    EXPECT_EQ(json::parse(response->body)["text"], "fake transcript");

    auto seen = fake.requests("/v1/audio/transcriptions");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].header("Content-Type").find("multipart/form-data; boundary="), std::string::npos);
    ASSERT_EQ(seen[0].parts.size(), 3u);
    std::map<std::string, test::RecordedPart> parts;
    // The parts are keyed by name, so the checks below do not depend on the order in which the
    // parts arrive.
    for (const auto& p : seen[0].parts) parts[p.name] = p;
    EXPECT_EQ(parts["file"].content, audio);
    EXPECT_EQ(parts["file"].filename, "audio.webm");
    EXPECT_EQ(parts["file"].content_type, "audio/webm");
    EXPECT_EQ(parts["model"].content, "whisper-1");
    EXPECT_EQ(parts["language"].content, "en");
}

// The server sends one event and then holds the connection open. The test shows that next() hands
// over that piece before the body is complete.
TEST(Http, StreamsChunkByChunk) {
    FakeServer fake;
    auto first = test::sse_response({"one"});
    first.stall = test::Stall::AfterChunks;
    fake.script("/s", first);
    http::HttpClient client;
    // open() returns once the head has arrived. The status and headers can be read before any body
    // is consumed.
    auto opened = client.open(get(fake.url() + "/s"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->status(), 200);
    EXPECT_EQ(opened->header("content-type"), "text/event-stream");
    // The first piece is delivered while the server still holds the rest back.
    auto item = opened->next();
    ASSERT_EQ(item.kind, http::BodyItem::Kind::Data);
    EXPECT_EQ(item.text, "one");
    fake.release_stalls();
    // After the stall is released, the server ends the body, and the next call reports End rather
    // than more data.
    EXPECT_EQ(opened->next().kind, http::BodyItem::Kind::End);
}

// The server closes the socket partway through the body. The data received before the drop must
// still arrive, followed by an Error item that carries text.
TEST(Http, DroppedConnectionIsAReadError) {
    FakeServer fake;
    auto broken = test::sse_response({"partial"});
    broken.abort = true;
    fake.script("/s", broken);
    http::HttpClient client;
    auto opened = client.open(get(fake.url() + "/s"));
    ASSERT_TRUE(opened.ok());
    std::string body;
    http::BodyItem item;
    while ((item = opened->next()).kind == http::BodyItem::Kind::Data) body += item.text;
    EXPECT_EQ(body, "partial");
    ASSERT_EQ(item.kind, http::BodyItem::Kind::Error);
    EXPECT_FALSE(item.text.empty());
    // After the Error item the stream is finished, and a further call answers End.
    EXPECT_EQ(opened->next().kind, http::BodyItem::Kind::End);
}

TEST(Http, TransportFailuresAnswerTheirText) {
    http::HttpClient client;
    // closed_port() gives a port where nothing is listening, so the connect is refused and the
    // transport's own message comes back as the error.
    auto refused = client.send(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x"));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("Failed to connect"), std::string::npos) << refused.error();

    // Only web protocols are allowed.
    auto file = client.send(get("file:///etc/hostname"));
    ASSERT_FALSE(file.ok());
    // The refusal text names the scheme that was rejected.
    EXPECT_NE(file.error().find("file"), std::string::npos) << file.error();
}

TEST(Http, TimeoutEndsAStalledRequest) {
    FakeServer fake;
    auto silent = test::json_response({{"late", true}});
    // BeforeHead makes the server never send a status line, so only the client's timeout can end
    // the request.
    silent.stall = test::Stall::BeforeHead;
    fake.script("/slow", silent);
    http::HttpClient client;
    auto req = get(fake.url() + "/slow");
    req.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto response = client.send(req);
    ASSERT_FALSE(response.ok());
    // The limit and who did not answer, not libcurl's count of milliseconds and bytes.
    EXPECT_EQ(response.error(), "Timed out after 0.3 s waiting for 127.0.0.1:" + std::to_string(fake.port()));
    // A loose upper bound. It catches a timeout that was ignored without making the test depend on
    // precise timing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The third argument to send is a body size limit that includes its own value. A 5000-byte body is
// refused with a limit of 4999 and accepted with a limit of 5000.
TEST(Http, BodyLimit) {
    FakeServer fake;
    fake.script("/big", test::text_response(std::string(5000, 'x')));
    // The same path is scripted twice, once for each of the two sends below.
    fake.script("/big", test::text_response(std::string(5000, 'x')));
    http::HttpClient client;
    auto refused = client.send(get(fake.url() + "/big"), {}, 4999);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("too large"), std::string::npos);
    auto fits = client.send(get(fake.url() + "/big"), {}, 5000);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits->body.size(), 5000u);
}

// Covers both places where a stop can land: while waiting for the head, and while waiting for the
// next piece of the body. In both cases the wait must end without the server's help.
TEST(Http, StopEndsTheWaitForTheHeadAndForTheBody) {
    FakeServer fake;
    auto before_head = test::json_response({});
    before_head.stall = test::Stall::BeforeHead;
    fake.script("/head", before_head);
    auto mid_body = test::sse_response({"first"});
    mid_body.stall = test::Stall::AfterChunks;
    fake.script("/body", mid_body);
    http::HttpClient client;

    std::stop_source stop;
    std::thread stopper([&] {
        // The helper thread waits until the fake reports that it is holding the first request, so
        // the stop arrives while open() is blocked.
        fake.wait_for_stalls(1, 10s);
        stop.request_stop();
    });
    // This call blocks until the stop is requested.
    auto opened = client.open(get(fake.url() + "/head"), stop.get_token());
    stopper.join();
    ASSERT_TRUE(opened.ok());
    // A stopped open is still ok(). The stop shows up through stopped(), not as an error.
    EXPECT_TRUE(opened->stopped());
    // Once the token is stopped, reading the body answers Stopped instead of waiting.
    EXPECT_EQ(opened->next(stop.get_token()).kind, http::BodyItem::Kind::Stopped);

    std::stop_source stop_body;
    auto stream = client.open(get(fake.url() + "/body"), stop_body.get_token());
    ASSERT_TRUE(stream.ok());
    // The first event arrives before the server starts holding back the rest.
    EXPECT_EQ(stream->next(stop_body.get_token()).text, "first");
    std::thread body_stopper([&] {
        // The fake counts stalls across the whole test. The head stall above was number 1, so the
        // stall in the body is number 2.
        fake.wait_for_stalls(2, 10s);
        stop_body.request_stop();
    });
    const auto item = stream->next(stop_body.get_token());
    body_stopper.join();
    EXPECT_EQ(item.kind, http::BodyItem::Kind::Stopped);
}

// All three requests arrive from the same client port, which means the client reused one
// connection instead of opening a new one per send.
TEST(Http, ReusesConnections) {
    FakeServer fake;
    http::HttpClient client;
    for (int i = 0; i < 3; ++i) {
        auto response = client.send(get(fake.url() + "/api/health"));
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->status, 200);
    }
    auto seen = fake.requests("/api/health");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
    EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

// Eight threads share one client and each sends 25 requests, 200 in total. Every request carries
// its own URL and its reply must echo that URL, so a reply that reached the wrong thread would
// lower the count.
TEST(Http, SharedAcrossThreads) {
    FakeServer fake;
    http::HttpClient client;
    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                http::Request req;
                req.method = "POST";
                req.url = fake.url() + "/api/browser/navigate";
                const std::string url = "https://example.test/" + std::to_string(t) + "/" + std::to_string(i);
                http::set_json_body(req, json{{"url", url}});
                auto response = client.send(req);
                // The reply is parsed with exceptions turned off, so a bad body is handled inside
                // the thread rather than thrown out of it. A request counts only if its "content"
                // names its own URL.
                if (response && response->status == 200 &&
                    json::parse(response->body, nullptr, false).value("content", "") == "Content of " + url)
                    ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
    // The server also saw exactly 200 requests, so no request was lost or sent twice.
    EXPECT_EQ(fake.count("/api/browser/navigate"), size_t(kThreads * kEach));
}
