/*
 * Finds the first thinking block of a model answer, either from the whole text (thinking_text) or
 * piece by piece while the answer streams (ThinkingTracker). update keeps offsets where the
 * searches for the tags must resume, so each call rescans only the new text plus a tag's length of
 * overlap. It holds back a tail that could begin the closing tag, or an unfinished UTF-8
 * character, and reports only what extends past emitted_. finish reports, from thinking_text,
 * whatever that held-back tail left unreported.
 */
#include "agent/thinking.h"

#include <algorithm>

#include "common/unicode_text.h"

namespace zarn {
namespace {

constexpr std::string_view OPEN = "<thinking>";
constexpr std::string_view CLOSE = "</thinking>";

// The length of the longest end of `block` that could still become "</thinking>".
size_t partial_close_tail(std::string_view block) {
    // Example: a block ending "abc</thin" matches at n = 6. n starts at 10, because a complete
    // closing tag would already have been found by find.
    for (size_t n = std::min(block.size(), CLOSE.size() - 1); n > 0; --n)
        if (block.substr(block.size() - n) == CLOSE.substr(0, n)) return n;
    return 0;
}

}  // namespace

std::optional<std::string_view> thinking_text(std::string_view text) {
    const size_t open = text.find(OPEN);
    if (open == std::string_view::npos) return std::nullopt;
    const size_t start = open + OPEN.size();
    const size_t close = text.find(CLOSE, start);
    return text.substr(start,
                       close == std::string_view::npos ? text.size() - start : close - start);
}

std::optional<std::string> ThinkingTracker::update(std::string_view text) {
    // A shorter text starts a new stream.
    if (text.size() < seen_) {
        // Not a continuation of the previous text: forget where the searches stood.
        open_from_ = close_from_ = 0;
        start_ = end_ = npos;
    }
    seen_ = text.size();
    if (start_ == npos) {
        const size_t open = text.find(OPEN, open_from_);
        if (open == npos) {
            // A tag may still complete across the end; keep its possible first characters.
            open_from_ = text.size() >= OPEN.size() ? text.size() - OPEN.size() + 1 : 0;
            return std::nullopt;
        }
        start_ = open + OPEN.size();
        close_from_ = start_;
    }
    if (end_ == npos) {
        const size_t close = text.find(CLOSE, close_from_);
        if (close != npos) {
            end_ = close;
        } else {
            // Never before start_, so the closing search cannot begin inside the opening tag.
            close_from_ = std::max(
                start_, text.size() >= CLOSE.size() ? text.size() - CLOSE.size() + 1 : size_t{0});
        }
    }
    std::string_view block = text.substr(start_, (end_ == npos ? text.size() : end_) - start_);
    if (end_ == npos) {
        const size_t held = partial_close_tail(block);
        // A held partial tag already removes the tail. Otherwise an unfinished UTF-8 sequence is
        // trimmed.
        block.remove_suffix(held ? held : utf8_unfinished_tail(block));
    }
    if (block.size() <= emitted_.size()) return std::nullopt;
    std::string increment(block.substr(emitted_.size()));
    emitted_.append(increment);
    return increment;
}

// For a block that never closed, this reports the characters update held back, for example a
// trailing "</thi".
std::optional<std::string> ThinkingTracker::finish(std::string_view text) {
    const auto block = thinking_text(text);
    if (!block || block->size() <= emitted_.size()) return std::nullopt;
    std::string rest(block->substr(emitted_.size()));
    emitted_.append(rest);
    return rest;
}

}  // namespace zarn
