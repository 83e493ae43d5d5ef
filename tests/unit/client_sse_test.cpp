// The event-stream reader on its own: lines, prefixes, splits at every byte, UTF-8 across
// chunks, the stop flag and read errors. Bodies come from memory, so no timing is involved.
#include <gtest/gtest.h>

#include "client/sse.h"
#include "client/zarn_client.h"
#include "common/unicode_text.h"

using nlohmann::json;
using namespace zarn;

namespace {

using Item = http::BodyItem;

// Wraps text as a Data body piece so each test can list its stream as a short vector of pieces.
Item data(std::string text) { return {Item::Kind::Data, std::move(text)}; }

// Gathers what one parse saw: the parser's final result, every text passed to the callback in
// order, and how often the source was asked for a piece.
struct Outcome {
    Result<void> result;
    std::vector<std::string> chunks;
    // Counts every call to the source, including the End answers given once the list is used up.
    size_t items_read = 0;
};

// Reads `items` with the given extractor; `on_text` may act on the stop flag.
Outcome run(std::vector<Item> items, const EventExtractor& extract, std::stop_token stop = {},
            std::function<void(const std::string&)> on_text = {}) {
    // Starts as success so the Outcome is complete even before parse_sse assigns the real result.
    Outcome out{ok_result(), {}, 0};
    size_t next = 0;
    // Hands out the pieces in order and answers End once the list is exhausted, so an empty list
    // is a stream that ends at once; the stop token passed in is ignored here.
    BodySource source = [&](const std::stop_token&) -> Item {
        ++out.items_read;
        return next < items.size() ? items[next++] : Item{Item::Kind::End, {}};
    };
    // The text is recorded before on_text runs, so a text whose callback requests stop still
    // appears in chunks.
    out.result = parse_sse(source, stop, [&](std::string text) {
        out.chunks.push_back(text);
        if (on_text) on_text(text);
    }, extract);
    return out;
}

// The extractor of the tests: the member "t" when it is a string.
std::optional<std::string> extract_t(const json& event) {
    // Non-objects, a missing "t" and non-string values all give nullopt; for example {"t":5} gives
    // nothing, while {"t":""} gives an empty string.
    if (event.is_object() && event.contains("t") && event["t"].is_string()) return event["t"].get<std::string>();
    return std::nullopt;
}

// Feeds the whole stream as one piece; the failure check is non-fatal, so the texts are still
// returned and the caller's comparison runs too.
std::vector<std::string> lines_of(const std::string& stream) {
    auto out = run({data(stream)}, extract_t);
    EXPECT_TRUE(out.result.ok()) << out.result.error();
    return out.chunks;
}

}  // namespace

TEST(Sse, LineRules) {
    using V = std::vector<std::string>;
    // Each case pairs a stream with the texts the callback must receive, in order.
    const std::pair<std::string, V> cases[] = {
        {"data: {\"t\":\"a\"}\n", {"a"}},
        {"data:{\"t\":\"a\"}\n", {}},                                 // no space after the colon
        {"   data: {\"t\":\"a\"}  \r\n", {"a"}},                      // leading and trailing space
        {"\t\xC2\xA0" "data: {\"t\":\"a\"}\xE3\x80\x80\n", {"a"}},   // Unicode white space trimmed
        {"data: {\"t\":\"a\"}\r\r\n", {"a"}},                          // several carriage returns
        {"data: [DONE]\ndata: {\"t\":\"b\"}\n", {"b"}},                // [DONE] does not end the stream
        {"data: {\"t\":\"\"}\n", {}},                                  // empty text calls nothing
        {"data: {\"t\":5}\ndata: 42\ndata: null\n", {}},               // events without text
        {"data: not json\ndata: {\"t\":\"c\"}\n", {"c"}},              // bad JSON skipped, reading goes on
        {"event: delta\nid: 7\n: comment\nretry: 10\n\n", {}},         // other fields ignored
        {"DATA: {\"t\":\"a\"}\n", {}},                                 // the prefix is case-sensitive
        {"data: {\"t\":\"x\"}", {}},                                   // no line feed: discarded at the end
        {"data: {\"t\":\"a\\nb\"}\n\ndata: {\"t\":\"c\"}\n\n", {"a\nb", "c"}},
        {"data: {\"t\":\"a\xFF" "b\"}\n", {"a\xEF\xBF\xBD" "b"}},      // invalid bytes replaced
        {"", {}},
    };
    // Each stream is parsed independently, so one failing rule does not hide the others.
    for (const auto& [stream, expected] : cases) EXPECT_EQ(lines_of(stream), expected) << json(stream).dump();
}

TEST(Sse, EverySplitPointGivesTheSameEvents) {
    // Multi-byte characters of two, three and four bytes, CRLF and LF endings, a [DONE] in the
    // middle and a malformed line.
    const std::string stream =
        "data: {\"t\":\"caf\xC3\xA9 \"}\r\n\r\n"
        "data:{\"t\":\"skipped\"}\n"
        "  data: {\"t\":\"\xE6\x97\xA5\xE6\x9C\xAC\"}\n"
        "data: [DONE]\n"
        "data: {broken\n"
        "data: {\"t\":\"\xF0\x9F\x99\x82!\"}\n\n";
    // The three texts that survive the skipped prefix-without-space line, the [DONE] line and the
    // broken JSON.
    const std::vector<std::string> expected = {"caf\xC3\xA9 ", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x99\x82!"};
    // Checking the unsplit stream first means any later failure comes from the splitting, not from
    // the parsing rules.
    ASSERT_EQ(lines_of(stream), expected);
    // i runs up to stream.size() inclusive, so an empty first or last piece is tried as well.
    for (size_t i = 0; i <= stream.size(); ++i) {
        auto two = run({data(stream.substr(0, i)), data(stream.substr(i))}, extract_t);
        ASSERT_EQ(two.chunks, expected) << "split at " << i;
        // j starts at i, so the middle piece may be empty; every pair of cut points is run, which
        // grows with the square of the stream length.
        for (size_t j = i; j <= stream.size(); ++j) {
            auto three =
                run({data(stream.substr(0, i)), data(stream.substr(i, j - i)), data(stream.substr(j))}, extract_t);
            ASSERT_EQ(three.chunks, expected) << "split at " << i << " and " << j;
        }
    }
    // One byte per chunk.
    std::vector<Item> bytes;
    // One byte per piece puts every multi-byte character and every CRLF across piece boundaries.
    for (char c : stream) bytes.push_back(data(std::string(1, c)));
    EXPECT_EQ(run(bytes, extract_t).chunks, expected);
}

TEST(Sse, CharacterSplitAcrossChunksIsNotCorrupted) {
    // The four bytes of one emoji arrive in three network chunks.
    const std::string emoji = "\xF0\x9F\x99\x82";
    // Cuts the four bytes 1 + 2 + 1: the first piece ends after the lead byte, and the last byte
    // arrives with the closing quote and line feed.
    auto out = run({data("data: {\"t\":\"" + emoji.substr(0, 1)), data(emoji.substr(1, 2)),
                    data(emoji.substr(3) + "\"}\n")},
                   extract_t);
    ASSERT_TRUE(out.result.ok());
    EXPECT_EQ(out.chunks, std::vector<std::string>{emoji});
}

// The callback requests stop after the first text, with two more pieces still available.
TEST(Sse, StopEndsReadingAtTheNextItemWithoutCallbacks) {
    std::stop_source stop;
    auto out = run({data("data: {\"t\":\"a\"}\n"), data("data: {\"t\":\"b\"}\n"), data("data: {\"t\":\"c\"}\n")},
                   extract_t, stop.get_token(), [&](const std::string&) { stop.request_stop(); });
    EXPECT_TRUE(out.result.ok());
    EXPECT_EQ(out.chunks, std::vector<std::string>{"a"});
    // At most two reads: the first piece, plus at most one more before the parser notices the
    // stop; "b" must not be delivered either way.
    EXPECT_LE(out.items_read, 2u);
}

// Both events sit in one piece, so "b" is already buffered when the first callback requests stop.
TEST(Sse, StopSetDuringAPieceSkipsItsRemainingEvents) {
    std::stop_source stop;
    auto out = run({data("data: {\"t\":\"a\"}\ndata: {\"t\":\"b\"}\n")}, extract_t, stop.get_token(),
                   [&](const std::string&) { stop.request_stop(); });
    EXPECT_TRUE(out.result.ok());
    EXPECT_EQ(out.chunks, std::vector<std::string>{"a"});
}

// Stop is requested before parsing begins, which gives success with no text even though a full
// event is available.
TEST(Sse, StopWhileThePeerIsSilentIsSuccess) {
    std::stop_source stop; stop.request_stop();
    auto out = run({data("data: {\"t\":\"a\"}\n")}, extract_t, stop.get_token());
    EXPECT_TRUE(out.result.ok());
    EXPECT_TRUE(out.chunks.empty());
}

// An Error piece makes the result fail with that piece's text, and the text delivered before it is
// kept.
TEST(Sse, ReadErrorAnswersItsText) {
    auto out = run({data("data: {\"t\":\"a\"}\n"), Item{Item::Kind::Error, "connection reset"}}, extract_t);
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error(), "connection reset");
    EXPECT_EQ(out.chunks, std::vector<std::string>{"a"});
}

TEST(Sse, OverlongLineIsRefusedNotBuffered) {
    SseLineReader reader(64);
    int calls = 0;
    // A 65-byte piece without a line feed exceeds the 64-byte limit in a single feed.
    auto fed = reader.feed(std::string(65, 'x'), [&](std::string_view) { return ++calls, true; });
    ASSERT_FALSE(fed.ok());
    EXPECT_NE(fed.error().find("longer than 64 bytes"), std::string::npos);
    // Nothing of the refused piece stays buffered.
    EXPECT_EQ(reader.pending(), 0u);
    // Complete lines of any length below the limit pass, however they are split.
    SseLineReader ok_reader(64);
    // 12 prefix bytes plus 40 give 52 pending bytes, below the limit; this callback does not
    // count.
    EXPECT_TRUE(ok_reader.feed("data: {\"t\":\"" + std::string(40, 'y'), [&](std::string_view) { return true; }).ok());
    EXPECT_TRUE(ok_reader.feed("\"}\n", [&](std::string_view) { return ++calls, true; }).ok());
    // calls is 1: the overlong feed made no call, and the completed 54-byte line made exactly one.
    EXPECT_EQ(calls, 1);
}

TEST(Sse, ProviderExtractors) {
    struct Case {
        EventExtractor extract;
        const char* event;
        std::optional<std::string> text;
    };
    // Anthropic yields only text_delta inside content_block_delta; OpenAI also accepts choices as
    // an object keyed "0"; zarn_core tries a string "text", then "content", then choices, then
    // delta.text, and returns an empty "text" as "" rather than falling through.
    const Case cases[] = {
        {extract_anthropic_text, R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}})", "hi"},
        {extract_anthropic_text, R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}})", std::nullopt},
        {extract_anthropic_text, R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})", std::nullopt},
        {extract_anthropic_text, R"({"type":"message_start","delta":{"type":"text_delta","text":"no"}})", std::nullopt},
        {extract_anthropic_text, R"({"type":"ping"})", std::nullopt},
        {extract_openai_text, R"({"choices":[{"delta":{"content":"hi"}}]})", "hi"},
        {extract_openai_text, R"({"choices":[{"delta":{"role":"assistant"}}]})", std::nullopt},
        {extract_openai_text, R"({"choices":[]})", std::nullopt},
        {extract_openai_text, R"({"choices":{"0":{"delta":{"content":"obj"}}}})", "obj"},
        {extract_gemini_text, R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}]})", "hi"},
        {extract_gemini_text, R"({"candidates":[{"finishReason":"STOP"}]})", std::nullopt},
        {extract_zarn_core_text, R"({"text":"t","content":"c"})", "t"},
        {extract_zarn_core_text, R"({"text":5,"content":"c"})", "c"},
        {extract_zarn_core_text, R"({"choices":[{"delta":{"content":"o"}}],"delta":{"text":"d"}})", "o"},
        {extract_zarn_core_text, R"({"delta":{"text":"d"}})", "d"},
        {extract_zarn_core_text, R"({"text":"","content":"c"})", ""},
        {extract_zarn_core_text, R"([1,2])", std::nullopt},
    };
    // Each event is parsed from JSON and compared with the expected optional text.
    for (const auto& c : cases) EXPECT_EQ(c.extract(json::parse(c.event)), c.text) << c.event;
}

// The token counts of each stream format, event by event: later counts replace earlier ones,
// and events without counts (or with counts that are not whole numbers) change nothing.
TEST(Sse, ProviderUsageReaders) {
    struct Case {
        UsageReader read;
        std::vector<const char*> events;
        std::optional<int64_t> input, output;
    };
    // Anthropic input is 12 + 3 = 15, adding the cache reads, and output ends at 7 from the last
    // event; Gemini output is 9 + 4 = 13, counting thought tokens; OpenAI's null usage and its
    // total_tokens change nothing, and a string or fractional count is refused.
    const Case cases[] = {
        {read_anthropic_usage,
         {R"({"type":"message_start","message":{"usage":{"input_tokens":12,"cache_read_input_tokens":3,"output_tokens":1}}})",
          R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"},"usage":{"output_tokens":99}})",
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})"},
         15, 7},
        {read_anthropic_usage, {R"({"type":"message_start","message":{"usage":"none"}})", R"({"type":"ping"})"}, {}, {}},
        {read_openai_usage,
         {R"({"choices":[{"delta":{"content":"hi"}}],"usage":null})",
          R"({"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":5,"total_tokens":25}})"},
         20, 5},
        {read_openai_usage, {R"({"usage":{"prompt_tokens":"20","completion_tokens":1.5}})"}, {}, {}},
        {read_gemini_usage,
         {R"({"candidates":[],"usageMetadata":{"promptTokenCount":30,"candidatesTokenCount":2}})",
          R"({"usageMetadata":{"promptTokenCount":30,"candidatesTokenCount":9,"thoughtsTokenCount":4}})"},
         30, 13},
        {read_gemini_usage, {R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}]})"}, {}, {}},
    };
    for (const auto& c : cases) {
        // A fresh usage per case, so the counts never leak between formats.
        ChatUsage usage;
        // Events are applied in order to the same usage, which is how a later count replaces an
        // earlier one.
        for (const char* event : c.events) c.read(json::parse(event), usage);
        // An empty expectation means the count was never set.
        EXPECT_EQ(usage.input_tokens, c.input) << c.events.front();
        EXPECT_EQ(usage.output_tokens, c.output) << c.events.front();
    }
}

TEST(Sse, AnthropicThinkingOnlyStreamCallsNothing) {
    const std::string stream =
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
        "\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"Let me think\"}}\n\n"
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    // The "event:" lines are ignored, and the thinking deltas give no text, so the stream succeeds
    // with no callback.
    auto out = run({data(stream)}, extract_anthropic_text);
    EXPECT_TRUE(out.result.ok());
    EXPECT_TRUE(out.chunks.empty());
}

TEST(Sse, TrimUnicodeSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"  a b  ", "a b"},
        {"\xC2\x85\xE2\x80\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // a zero-width space is not white space
        {"\xE2\x80\x8Ax\xE1\x9A\x80", "x"},
        {"", ""},
        {" \r\n\t", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_space(in), out) << json(in).dump();
}

// An event the format reads as an error ends the stream with its text at once: nothing after it,
// in the same piece or a later one, reaches the caller.
TEST(Sse, AnErrorEventEndsTheStream) {
    // Any object with an "e" member counts as an error; its text is the member dumped as JSON, so
    // "boom" comes back quoted.
    auto error_of = [](const json& event) -> std::optional<std::string> {
        if (event.is_object() && event.contains("e")) return event["e"].dump();
        return std::nullopt;
    };
    std::vector<std::string> chunks;
    size_t next = 0;
    const std::vector<Item> items = {data("data: {\"t\":\"a\"}\n\ndata: {\"e\":\"boom\"}\n\ndata: {\"t\":\"b\"}\n\n"),
                                     data("data: {\"t\":\"c\"}\n\n")};
    // Unlike run, this source keeps no count of reads; next itself shows how far reading got.
    BodySource source = [&](const std::stop_token&) -> Item {
        return next < items.size() ? items[next++] : Item{Item::Kind::End, {}};
    };
    // The error reader is passed as a fifth argument, and the default stop token never stops.
    auto result = parse_sse(source, {}, [&](std::string text) { chunks.push_back(text); }, extract_t, error_of);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "\"boom\"");
    EXPECT_EQ(chunks, std::vector<std::string>{"a"});
    // next is 1: the second piece was never requested, and "b", already in the first piece, was
    // not delivered.
    EXPECT_EQ(next, 1u);
}
