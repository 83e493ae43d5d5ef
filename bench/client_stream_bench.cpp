// What reading a model's event stream costs beyond reading its bytes. A long scripted answer
// (Anthropic framing, one event per token-sized delta) is streamed from the loopback fake and
// read three ways: raw (the bytes only), through parse_sse with the provider's extractor, and
// through parse_sse plus the streaming extractor that decides what the page may show. The same
// bytes are also parsed from memory, without the network, to isolate the per-event CPU cost.
// A last benchmark measures how long a stalled stream takes to end once its stop flag is set.
//
// The "per_event" counters are seconds per event; compare them between the variants.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "agent/streaming_extractor.h"
#include "client/sse.h"
#include "client/zarn_client.h"
#include "support/fake_server.h"

using namespace zarn;
using namespace std::chrono_literals;

namespace {

constexpr size_t kEvents = 20000;
constexpr size_t kEventsPerWrite = 16;  // the fake writes this many events per chunk

std::vector<std::string> token_texts() {
    static const char* words[] = {
        "The", " loop", " in",   " `render()`", " walks", " every",       " row",          " while",
        " i",  " <",    " rows", ".size()",     ";",      " caf\xC3\xA9", " \xE2\x9C\x93", "\n\n"};
    std::vector<std::string> texts;
    for (size_t i = 0; i < kEvents; ++i) texts.emplace_back(words[i % std::size(words)]);
    return texts;
}

// The answer as the fake sends it: the framing events around kEvents text deltas.
const std::vector<std::string>& answer_writes() {
    static const std::vector<std::string> writes = [] {
        auto events = test::sse_events(test::SseFormat::Anthropic, token_texts());
        std::vector<std::string> grouped;
        for (size_t i = 0; i < events.size(); i += kEventsPerWrite) {
            std::string chunk;
            for (size_t j = i; j < std::min(events.size(), i + kEventsPerWrite); ++j)
                chunk += events[j];
            grouped.push_back(std::move(chunk));
        }
        return grouped;
    }();
    return writes;
}

struct Setup {
    test::FakeServer fake;
    http::HttpClient client;
    Setup() { fake.script_always("/answer", test::sse_response(answer_writes())); }
    http::HttpStream open() {
        http::Request req;
        req.method = "POST";
        req.url = fake.url() + "/answer";
        return std::move(*client.open(req));
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void report(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["events"] = kEvents;
    state.counters["per_event"] = benchmark::Counter(
        static_cast<double>(kEvents),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StreamRaw(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto stream = setup().open();
        bytes = 0;
        for (auto item = stream.next(); item.kind == http::BodyItem::Kind::Data;
             item = stream.next())
            bytes += item.text.size();
        benchmark::DoNotOptimize(bytes);
    }
    report(state, bytes);
}

// Streams the answer from the fake through parse_sse, handing each text to `on_text`; answers
// the bytes received.
template <typename OnText>
size_t stream_through_parse_sse(benchmark::State& state, OnText on_text) {
    auto stream = setup().open();
    size_t bytes = 0;
    auto counted = [&](const std::stop_token& stop) {
        auto item = stream.next(stop);
        bytes += item.text.size();
        return item;
    };
    auto done = parse_sse(counted, std::stop_token{}, on_text, extract_anthropic_text);
    if (!done.ok()) state.SkipWithError(done.error().c_str());
    return bytes;
}

void BM_StreamParseSse(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        size_t texts = 0;
        bytes = stream_through_parse_sse(state, [&](std::string text) { texts += text.size(); });
        benchmark::DoNotOptimize(texts);
    }
    report(state, bytes);
}

void BM_StreamParseSseAndExtract(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        StreamingExtractor extractor;
        std::string shown;
        bytes = stream_through_parse_sse(
            state, [&](std::string text) { extractor.feed_into(text, shown); });
        shown += extractor.finalize();
        benchmark::DoNotOptimize(shown);
    }
    report(state, bytes);
}

// The same bytes from memory: the cost of line cutting, JSON parsing and extraction alone.
void BM_ParseSseFromMemory(benchmark::State& state) {
    const auto& writes = answer_writes();
    size_t bytes = 0;
    for (const auto& w : writes) bytes += w.size();
    for (auto _ : state) {
        size_t next = 0, texts = 0;
        auto source = [&](const std::stop_token&) {
            return next < writes.size() ? http::BodyItem{http::BodyItem::Kind::Data, writes[next++]}
                                        : http::BodyItem{http::BodyItem::Kind::End, {}};
        };
        auto done = parse_sse(
            source, std::stop_token{}, [&](std::string text) { texts += text.size(); },
            extract_anthropic_text);
        if (!done.ok()) state.SkipWithError(done.error().c_str());
        benchmark::DoNotOptimize(texts);
    }
    report(state, bytes);
}

// From setting the stop flag of a stream whose provider has gone silent to the call's return.
void BM_StopStalledStream(benchmark::State& state) {
    test::FakeServer fake;
    http::HttpClient client;
    CoreHealthCache health;
    DeskConfig config;
    config.endpoint = fake.url();
    const std::string base = fake.url();
    ZarnClient zarn{client, config, health, [&](const char* name) -> const char* {
                        return std::string(name) == "OPENAI_BASE_URL" ? base.c_str() : nullptr;
                    }};
    zarn.config.apiKeys["openai"] = "k";
    auto stalled =
        test::sse_response({"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"});
    stalled.stall = test::Stall::AfterChunks;
    fake.script_always("/v1/chat/completions", stalled);
    size_t stalls = 0;
    for (auto _ : state) {
        std::stop_source stop;
        std::chrono::steady_clock::time_point set_at;
        const size_t target = ++stalls;
        std::thread stopper([&] {
            fake.wait_for_stalls(target, 10s);
            set_at = std::chrono::steady_clock::now();
            stop.request_stop();
        });
        auto done =
            zarn.stream_chat(ChatRequest{{{"user", "hi"}}, "openai", ""}, stop.get_token(), [](std::string) {});
        const auto returned_at = std::chrono::steady_clock::now();
        stopper.join();
        if (!done.ok()) state.SkipWithError(done.error().c_str());
        state.SetIterationTime(std::chrono::duration<double>(returned_at - set_at).count());
        fake.release_stalls();  // frees the server's worker for the next round
    }
}

}  // namespace

BENCHMARK(BM_StreamRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamParseSse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamParseSseAndExtract)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSseFromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopStalledStream)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
