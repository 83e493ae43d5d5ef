// Feeds the input to the streaming filter and the thinking report in pieces whose sizes come
// from the first byte, as the agent loop does, and checks: no crash, every piece valid UTF-8
// when the input is, and the same results as the literal reference implementation.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/streaming_extractor.h"
#include "agent/thinking.h"
#include "common/utf8.h"
#include "fuzz/fuzz_check.h"
#include "support/markup_reference.h"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Piece sizes from a small generator seeded by the first byte: 1 to 32 bytes each.
    uint32_t state = data[0] * 2654435761u + 1;
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < text.size();) {
        state = state * 1103515245u + 12345u;
        const size_t length = 1 + (state >> 16) % (1 + data[0] % 32);
        pieces.push_back(text.substr(at, length));
        at += length;
    }
    const bool valid = utf8_valid(text);

    StreamingExtractor extractor;
    ThinkingTracker thinking;
    std::string accumulated, shown, reasoning;
    for (std::string_view piece : pieces) {
        accumulated += piece;
        if (auto increment = thinking.update(accumulated)) {
            fuzz::check(!valid || utf8_valid(*increment), "thinking increment is valid UTF-8");
            reasoning += *increment;
        }
        const std::string out = extractor.feed(piece);
        fuzz::check(!valid || utf8_valid(out), "shown piece is valid UTF-8");
        shown += out;
    }
    if (auto rest = thinking.finish(accumulated)) reasoning += *rest;
    if (const auto whole = thinking_text(text))
        fuzz::check(reasoning == *whole, "thinking in all is the whole answer's, wherever it was cut");
    const std::string tail = extractor.finalize();
    fuzz::check(!valid || utf8_valid(tail), "finalized text is valid UTF-8");
    shown += tail;
    fuzz::check(extractor.finalize().empty(), "a second finalize returns nothing");
    fuzz::check(shown.size() <= text.size(), "never shows more than it got");

    if (fuzz::comparable(text, valid)) {
        reference::Extractor ref;
        std::string ref_accumulated, ref_last, ref_shown, ref_reasoning;
        for (std::string_view piece : pieces) {
            ref_accumulated += piece;
            if (auto increment = reference::thinking_increment(ref_accumulated, ref_last)) {
                ref_reasoning += *increment;
            }
            ref_shown += ref.feed(piece);
        }
        if (auto rest = reference::thinking_increment(ref_accumulated, ref_last, true)) ref_reasoning += *rest;
        ref_shown += ref.finalize();
        reference::Extractor whole;
        const std::string whole_shown = whole.feed(text) + whole.finalize();
        fuzz::check(shown == whole_shown, "shown text does not depend on where the deltas were cut");
        fuzz::check(shown == ref_shown, "shown text matches the reference");
        fuzz::check(reasoning == ref_reasoning, "thinking matches the reference");
        fuzz::check(extractor.in_block() == ref.in_block, "block state matches the reference");
    }
    return 0;
}
