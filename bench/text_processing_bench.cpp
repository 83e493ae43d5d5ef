// Throughput of the answer-text scanners: the streaming filter over a realistic answer in
// 20-byte deltas, and strip_xml and parse_calls over answers of a megabyte. Each runs at two or
// three sizes so linear growth can be read off directly, plus the inputs that would make a naive
// scanner quadratic (a '<' with no '>', unclosed children).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/streaming_extractor.h"
#include "agent/strip_xml.h"
#include "agent/thinking.h"
#include "tools/parser.h"

namespace {

// One stretch of a typical answer: reasoning, prose with markdown and code that compares with
// '<', a tool call with an HTML payload, a shell call and a result summary.
const std::string& answer_segment() {
    static const std::string segment =
        "Let me look at the project layout first, then I will update the page.\n\n"
        "## What I found\n\n"
        "The loop in `render()` walks every row while `i < rows.size()` and the guard "
        "`if (count > limit)` trims the list. Café, naïve and ✓ marks render fine.\n\n"
        "```cpp\nfor (size_t i = 0; i < rows.size(); ++i) {\n    if (rows[i].width > max) "
        "clip(rows[i]);\n}\n```\n\n"
        "<read_file><path>/home/me/project/src/render.cpp</path></read_file>\n\n"
        "Now the page itself:\n\n"
        "<write_file><path>/home/me/project/www/index.html</path><content><!doctype html>\n"
        "<html><head><title>Rows</title></head><body><ul id=\"rows\"><li class=\"row\">One</li>"
        "<li class=\"row\">Two</li></ul></body></html></content></write_file>\n\n"
        "<execute_command><command>cmake --build build -j2 && ctest --test-dir build"
        "</command></execute_command>\n\n"
        "1. The build uses **two** jobs.\n2. Tests run afterwards.\n3. Rows with a width "
        "> 80 are clipped.\n\nThat should be everything; tell me if the layout looks off.\n\n";
    return segment;
}

std::string realistic_answer(size_t bytes) {
    std::string text =
        "<thinking>The user wants the rows clipped. I should read render.cpp, "
        "then write the page and build.</thinking>\n";
    while (text.size() < bytes) text += answer_segment();
    text.resize(bytes);
    return text;
}

std::vector<std::string_view> deltas_of(const std::string& text, size_t size) {
    std::vector<std::string_view> deltas;
    for (size_t at = 0; at < text.size(); at += size) {
        deltas.push_back(std::string_view(text).substr(at, size));
    }
    return deltas;
}

void run_feed(benchmark::State& state, const std::string& text) {
    const auto deltas = deltas_of(text, 20);
    size_t shown = 0;
    for (auto _ : state) {
        zarn::StreamingExtractor extractor;
        for (std::string_view delta : deltas) shown += extractor.feed(delta).size();
        shown += extractor.finalize().size();
    }
    benchmark::DoNotOptimize(shown);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Feed(benchmark::State& state) {
    run_feed(state, realistic_answer(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_Feed)->Arg(200 << 10)->Arg(400 << 10)->Arg(800 << 10);

// The agent loop's whole per-delta work: accumulate, thinking report, feed.
void BM_FeedWithThinking(benchmark::State& state) {
    const std::string text = realistic_answer(static_cast<size_t>(state.range(0)));
    const auto deltas = deltas_of(text, 20);
    size_t out = 0;
    for (auto _ : state) {
        zarn::StreamingExtractor extractor;
        zarn::ThinkingTracker thinking;
        std::string accumulated;
        for (std::string_view delta : deltas) {
            accumulated += delta;
            if (auto increment = thinking.update(accumulated)) out += increment->size();
            out += extractor.feed(delta).size();
        }
    }
    benchmark::DoNotOptimize(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FeedWithThinking)->Arg(200 << 10)->Arg(400 << 10);

// A '<' that never gets its '>': everything after it is held back delta after delta.
void BM_FeedOpenAngle(benchmark::State& state) {
    run_feed(state, "x <" + std::string(static_cast<size_t>(state.range(0)), 'a'));
}
BENCHMARK(BM_FeedOpenAngle)->Arg(200 << 10)->Arg(400 << 10);

void BM_StripXml(benchmark::State& state) {
    const std::string text = realistic_answer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(zarn::strip_xml(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StripXml)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

// Many opening tags with attributes and no '>' anywhere after them.
void BM_StripXmlOpenTags(benchmark::State& state) {
    std::string text;
    while (text.size() < static_cast<size_t>(state.range(0))) text += "<a b <c d ";
    for (auto _ : state) benchmark::DoNotOptimize(zarn::strip_xml(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StripXmlOpenTags)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

void BM_ParseCalls(benchmark::State& state) {
    const std::string text = realistic_answer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(zarn::parse_calls(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCalls)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

// One element whose body is full of distinct child tags that never close.
void BM_ParseCallsUnclosedChildren(benchmark::State& state) {
    std::string text = "<write_file>";
    for (size_t i = 0; text.size() < static_cast<size_t>(state.range(0)); ++i) {
        text += "<k" + std::to_string(i) + ">v";
    }
    text += "</write_file>";
    for (auto _ : state) benchmark::DoNotOptimize(zarn::parse_calls(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCallsUnclosedChildren)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
