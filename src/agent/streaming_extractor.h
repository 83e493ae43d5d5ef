#pragma once
// Splits a model's streamed answer into what the page may show now and what stays hidden.
#include <cstddef>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace zarn {

// One per model turn. `feed` gets every delta and returns the text that may be shown now: prose
// passes through, a possible tag is held back until its '>' arrives, and the whole block of a
// suppressed tag (tool calls, invented shell tags, <thinking>) is hidden up to its own closing
// tag. Each call scans only text it has not decided yet.
//
// Providers split text wherever their tokens end, so a block's closing tag may arrive in
// pieces: the search for it also looks at the end of the text already hidden, and what is shown
// never depends on where the deltas were cut. Consequences of deciding early:
// - "x < y" shows "x " and holds "< y" until a '>' arrives; `finalize` drops such a remainder;
// - a tag with attributes, or a closing tag outside a block, is shown as text.
// A character split across two deltas is held back until it is complete, so every piece
// returned is valid UTF-8 when the concatenated input is.
class StreamingExtractor {
  public:
    StreamingExtractor() = default;
    // `extra_tags` are hidden like the built-in ones: the tools that exist only for this run
    // (the MCP servers' "mcp__..." tools).
    explicit StreamingExtractor(std::span<const std::string> extra_tags);

    // Appends `delta` and returns the text that became showable.
    std::string feed(std::string_view delta);

    // Same as `feed`, appending the showable text to `out` instead of returning it.
    void feed_into(std::string_view delta, std::string& out);

    // What is still showable once the stream has ended: nothing inside an unfinished block, and
    // the held-back remainder without a trailing unfinished tag. Later calls return nothing.
    std::string finalize();

    const std::string& buffer() const { return buffer_; }
    bool in_block() const { return in_block_; }
    const std::string& current_tag() const { return current_tag_; }

  private:
    size_t next_gt(size_t from);
    size_t name_end_before(size_t gt);

    bool is_hidden_tag(std::string_view name) const;

    std::set<std::string, std::less<>> extra_tags_;
    std::string buffer_;       // every delta so far
    size_t pos_ = 0;           // everything before this offset has been shown or hidden
    bool in_block_ = false;    // inside a hidden block
    std::string current_tag_;  // the hidden block's tag name
    std::string closing_tag_;  // "</" + current_tag_ + ">"
    size_t close_from_ = 0;    // the closing tag cannot start before this offset

    // The last search for '>': started at gt_from_, found at gt_at_ (npos when none), and known
    // to hold no '>' in [gt_from_, gt_clear_to_). Reusing it keeps a run of '<' without '>',
    // streamed in small pieces, from being rescanned on every delta.
    size_t gt_from_ = 0;
    size_t gt_at_ = std::string::npos;
    size_t gt_clear_to_ = 0;

    // End of the non-space text before the '>' at name_gt_: many '<' can share one '>', and the
    // white space before it should be stepped over once, not once per '<'.
    size_t name_gt_ = std::string::npos;
    size_t name_end_ = 0;
};

}  // namespace zarn
