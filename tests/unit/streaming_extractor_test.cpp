// The streaming filter, the thinking report and strip_xml. Streaming is checked by feeding every
// answer split at every byte offset and at random multi-split points: the shown text and the
// reported thinking must match the whole-text expectation wherever the cuts fall (providers cut
// tags anywhere), and the literal reference implementation everywhere.
#include "agent/streaming_extractor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent/strip_xml.h"
#include "agent/thinking.h"
#include "common/utf8.h"
#include "support/markup_reference.h"

namespace zarn {
namespace {

struct Answer {
    std::string text;
    std::string shown;     // all feed results plus finalize, the answer fed in one piece
    std::string thinking;  // all thinking increments, the answer fed in one piece
};

const std::vector<Answer>& answers() {
    static const std::vector<Answer> table = {
        {"Hello world", "Hello world", ""},
        {"", "", ""},
        {"<thinking>plan</thinking>Done", "Done", "plan"},
        {"a <b>bold</b> c", "a <b>bold</b> c", ""},
        {"x < y", "x ", ""},
        {"3 > 2 and 1 < 2", "3 > 2 and 1 ", ""},
        {"I'll list.\n<execute_command><command>ls</command></execute_command>\nDone.",
         "I'll list.\n\nDone.", ""},
        {"Hello <execute_command><command>ls</command></execute_command> bye", "Hello  bye", ""},
        {"< read_file >secret</read_file>after", "after", ""},
        {"<\u00a0bash\u00a0>rm -rf x</bash>ok", "ok", ""},
        // Attributes keep a tag visible, and so does a closing tag outside a block.
        {"<read_file path=\"x\">y</read_file>", "<read_file path=\"x\">y</read_file>", ""},
        {"</thinking> stray", "</thinking> stray", ""},
        {"<execute_command>never closed", "", ""},
        // Only the block's own closing tag ends it.
        {"<bash><read_file>a</read_file> still hidden</bash>shown", "shown", ""},
        {"a <<thinking>x</thinking> b", "a < b", "x"},
        {"<tool>x</tool><Tool>y</Tool>", "<Tool>y</Tool>", ""},
        {"<function_call>{}</function_call>ok <python>print(1)</python>!", "ok !", ""},
        {"h\u00e9llo <thinking>\u00fcber \u2713</thinking> w\u00f6rld \u2713",
         "h\u00e9llo  w\u00f6rld \u2713", "\u00fcber \u2713"},
        {"<thinking>one</thinking>A<thinking>two</thinking>B", "AB", "one"},
        {"<thinking>never closed", "", "never closed"},
        {"pre <read_file>a</read_file> mid <read_file>b</read_file> end", "pre  mid  end", ""},
        {"if (a<b && c>d) return;", "if (a<b && c>d) return;", ""},
        {"tail <exec", "tail ", ""},
        // Closing tags that providers commonly cut in two.
        {"Before <read_file><path>a.txt</path></read_file> After text", "Before  After text", ""},
        {"<thinking>plan</thinking>Visible answer", "Visible answer", "plan"},
        {"<thinking>a </thin b</thinking>c", "c", "a </thin b"},
        {"<thinking>half a tag</thin", "", "half a tag</thin"},
        {"<bash>a</ba</bash>b", "b", ""},
    };
    return table;
}

std::vector<std::string> split_at(const std::string& text, std::vector<size_t> cuts) {
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t cut : cuts) {
        pieces.push_back(text.substr(from, cut - from));
        from = cut;
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

struct Streamed {
    std::string shown;
    std::string thinking;
};

// Feeds the pieces the way the agent loop does: thinking on the accumulated text, then feed.
Streamed stream(const std::vector<std::string>& pieces) {
    StreamingExtractor extractor;
    ThinkingTracker thinking;
    std::string accumulated;
    Streamed result;
    for (const std::string& piece : pieces) {
        accumulated += piece;
        if (auto increment = thinking.update(accumulated)) {
            EXPECT_FALSE(increment->empty());
            EXPECT_TRUE(utf8_valid(*increment)) << *increment;
            result.thinking += *increment;
        }
        const std::string shown = extractor.feed(piece);
        EXPECT_TRUE(utf8_valid(shown)) << shown;
        result.shown += shown;
    }
    if (auto rest = thinking.finish(accumulated)) result.thinking += *rest;
    result.shown += extractor.finalize();
    EXPECT_EQ(extractor.finalize(), "");
    return result;
}

Streamed stream_reference(const std::vector<std::string>& pieces) {
    reference::Extractor extractor;
    std::string accumulated, last;
    Streamed result;
    for (const std::string& piece : pieces) {
        accumulated += piece;
        if (auto increment = reference::thinking_increment(accumulated, last)) {
            result.thinking += *increment;
        }
        result.shown += extractor.feed(piece);
    }
    if (auto rest = reference::thinking_increment(accumulated, last, true)) result.thinking += *rest;
    result.shown += extractor.finalize();
    return result;
}

void check_split(const Answer& answer, const std::vector<size_t>& cuts) {
    SCOPED_TRACE("answer: " + answer.text);
    const auto pieces = split_at(answer.text, cuts);
    const Streamed got = stream(pieces);
    const Streamed want = stream_reference(pieces);
    EXPECT_EQ(got.shown, want.shown);
    EXPECT_EQ(got.thinking, want.thinking);
    EXPECT_EQ(got.shown, answer.shown);
    EXPECT_EQ(got.thinking, answer.thinking);
}

TEST(StreamingExtractor, WholeAnswers) {
    for (const Answer& answer : answers()) {
        const Streamed got = stream({answer.text});
        EXPECT_EQ(got.shown, answer.shown) << answer.text;
        EXPECT_EQ(got.thinking, answer.thinking) << answer.text;
    }
}

TEST(StreamingExtractor, EverySplitPoint) {
    for (const Answer& answer : answers()) {
        for (size_t cut = 0; cut <= answer.text.size(); ++cut) check_split(answer, {cut});
    }
}

TEST(StreamingExtractor, RandomMultiSplits) {
    std::mt19937 rng(20240611);
    for (const Answer& answer : answers()) {
        std::uniform_int_distribution<size_t> offset(0, answer.text.size());
        std::uniform_int_distribution<size_t> count(2, 8);
        for (int round = 0; round < 60; ++round) {
            std::vector<size_t> cuts(count(rng));
            for (size_t& cut : cuts) cut = offset(rng);
            check_split(answer, cuts);
        }
    }
}

TEST(StreamingExtractor, ByteByByte) {
    for (const Answer& answer : answers()) {
        std::vector<size_t> cuts;
        for (size_t i = 1; i < answer.text.size(); ++i) cuts.push_back(i);
        check_split(answer, cuts);
    }
}

// The returns of each delta, for the cases where the moment of showing is the point.
TEST(StreamingExtractor, PerDeltaResults) {
    struct Case {
        std::vector<std::string> deltas;
        std::vector<std::string> shown;
        std::string finalized;
    };
    const std::vector<Case> cases = {
        // The opening tag completes in the second delta and the closing tag arrives whole.
        {{"Hello <exec", "ute_command><command>ls</command></execute_command> bye"},
         {"Hello ", " bye"},
         ""},
        // A closing tag split across deltas is found, and the text after it shown.
        {{"Run: <execute_command><command>ls</command></exec", "ute_command> bye"},
         {"Run: ", " bye"},
         ""},
        {{"<bash>a</ba", "sh> shown <bash>b</bash> seen"}, {"", " shown  seen"}, ""},
        {{"<thinking>plan</thin", "king>Visible answer"}, {"", "Visible answer"}, ""},
        // The closing tag cannot be formed with the opening tag's own characters.
        {{"<bash>", ">x</bash>y"}, {"", "y"}, ""},
        {{"x < y"}, {"x "}, ""},
        {{"x < y", " > z"}, {"x ", "< y > z"}, ""},
        {{"a <b>bold</b> c"}, {"a <b>bold</b> c"}, ""},
        {{"<thinking>plan</thinking>Done"}, {"Done"}, ""},
        // A character split across deltas is passed on whole, with its last byte.
        {{"caf\xc3", "\xa9 \xe2\x9c", "\x93"}, {"caf", "\xc3\xa9 ", "\xe2\x9c\x93"}, ""},
        // Bytes that can never become a character are not held.
        {{"bad \xff"}, {"bad \xff"}, ""},
        // Text after the last '>' that begins a tag is dropped at the end; text before stays.
        {{"a > b <c"}, {"a > b "}, ""},
    };
    for (const Case& c : cases) {
        StreamingExtractor extractor;
        std::vector<std::string> shown;
        for (const std::string& delta : c.deltas) shown.push_back(extractor.feed(delta));
        EXPECT_EQ(shown, c.shown) << c.deltas.front();
        EXPECT_EQ(extractor.finalize(), c.finalized) << c.deltas.front();
    }
}

TEST(StreamingExtractor, BlockState) {
    StreamingExtractor extractor;
    EXPECT_EQ(extractor.feed("a <read_file>x"), "a ");
    EXPECT_TRUE(extractor.in_block());
    EXPECT_EQ(extractor.current_tag(), "read_file");
    EXPECT_EQ(extractor.feed("</read_file>b"), "b");
    EXPECT_FALSE(extractor.in_block());
    EXPECT_EQ(extractor.current_tag(), "");
    EXPECT_EQ(extractor.buffer(), "a <read_file>x</read_file>b");
}

// Long generated answers in 20-byte deltas, against the reference: exercises the cached '>'
// searches and the held-back '<' across many deltas.
TEST(StreamingExtractor, LongAnswersMatchReference) {
    std::mt19937 rng(7);
    for (int round = 0; round < 30; ++round) {
        const std::string text = reference::random_answer(rng, 600);
        std::vector<size_t> cuts;
        for (size_t i = 20; i < text.size(); i += 20) cuts.push_back(i);
        const auto pieces = split_at(text, cuts);
        const Streamed got = stream(pieces);
        const Streamed want = stream_reference(pieces);
        EXPECT_EQ(got.shown, want.shown);
        EXPECT_EQ(got.thinking, want.thinking);
    }
    // A '<' that never closes, then one that does, far apart.
    const std::string open_only = "start <" + std::string(50000, 'a') + "> <read_file>" +
                                  std::string(30000, ' ') + "</read_file>end";
    std::vector<size_t> cuts;
    for (size_t i = 20; i < open_only.size(); i += 20) cuts.push_back(i);
    EXPECT_EQ(stream(split_at(open_only, cuts)).shown,
              stream_reference(split_at(open_only, cuts)).shown);
}

TEST(Thinking, FirstBlockText) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"no reasoning here", std::nullopt},
        {"<thinking>plan</thinking>Done", "plan"},
        {"<thinking>open to the end", "open to the end"},
        {"<thinking>a</thinking><thinking>b</thinking>", "a"},
        {"x<thinking></thinking>y", ""},
        {"<thinking>half a tag</thin", "half a tag</thin"},
        {"<thinking>line one\nline two</thinking>", "line one\nline two"},
        {"</thinking><thinking>after a stray close", "after a stray close"},
        {"<thinking >spaced</thinking>", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        const auto got = thinking_text(text);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, want) << text;
        EXPECT_EQ(reference::thinking_text(text), want) << text;
    }
}

TEST(Thinking, IncrementsAndTheSplitClosingTag) {
    ThinkingTracker tracker;
    std::vector<std::optional<std::string>> got;
    std::string text;
    for (std::string delta : {"<think", "ing>pl", "an</thi", "nking>Done", " more"}) {
        text += delta;
        got.push_back(tracker.update(text));
    }
    // The first characters of the closing tag are held back, and never reported once it completes.
    const std::vector<std::optional<std::string>> want = {std::nullopt, "pl", "an", std::nullopt,
                                                          std::nullopt};
    EXPECT_EQ(got, want);
    EXPECT_EQ(tracker.emitted(), "plan");
    EXPECT_EQ(tracker.finish(text), std::nullopt);

    // Held-back characters that turn out to be reasoning are reported with what follows them.
    ThinkingTracker open;
    EXPECT_EQ(open.update("<thinking>a </th"), "a ");
    EXPECT_EQ(open.update("<thinking>a </th b"), "</th b");
    EXPECT_EQ(open.update("<thinking>a </th b</"), std::nullopt);
    // A block that never closes gives up what it held at the end of the turn.
    EXPECT_EQ(open.finish("<thinking>a </th b</"), "</");
}

TEST(StripXml, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Sure!\n\n\n\n<execute_command><command>ls</command></execute_command>", "Sure!"},
        {"<note kind='x'>keep</note>", "keep"},
        {"<read_file><path>a.txt</path></read_file>", ""},
        {"<thinking>plan without end", "plan without end"},
        {"a < b and c > d", "a < b and c > d"},
        {"<Note>Capital</Note> <1tag>digit</1tag>", "<Note>Capital</Note> <1tag>digit</1tag>"},
        {"<thinking>plan</thinking>\n\nAnswer: **42**\n\n\n\nBye", "Answer: **42**\n\nBye"},
        {"<b>bold</b> and <i-x data=\"1\">i</i-x>", "bold and i"},
        // Blocks are removed name by name: removing the inner block forms a new outer tag.
        {"<ba<read_file>x</read_file>sh>hidden</bash>shown", "shown"},
        {"x<bash>a</bash>y<bash>b</bash>z", "xyz"},
        {"<read_file>one</read_file><read_file>unclosed", "unclosed"},
        {"<a\u00a0href=x>link</a>", "link"},
        {"<a\nhref=x>multi-line attributes</a>", "multi-line attributes"},
        {"<a href=x no end", "<a href=x no end"},
        {"\u3000 padded \u00a0", "padded"},
        {"</>< >", "</>< >"},
        {"\n\n\n\n", ""},
        {"a\r\n\r\n\r\nb", "a\r\n\r\n\r\nb"},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(strip_xml(text), want) << text;
        EXPECT_EQ(reference::strip_xml(text), want) << text;
    }
}

TEST(StripXml, MatchesReferenceOnGeneratedAnswers) {
    std::mt19937 rng(99);
    for (int round = 0; round < 2000; ++round) {
        const std::string text = reference::random_answer(rng);
        ASSERT_EQ(strip_xml(text), reference::strip_xml(text)) << text;
    }
}

}  // namespace
}  // namespace zarn
