#pragma once
// The model's reasoning, written inside <thinking> ... </thinking> in its answer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarn {

// The text of the first thinking block in `text`: from the first "<thinking>" to the first
// "</thinking>" after it, or to the end when that has not arrived. Nothing when there is no
// "<thinking>". Later blocks are not reported.
std::optional<std::string_view> thinking_text(std::string_view text);

// Reports the first thinking block of a turn piece by piece while the answer streams. Give it
// the turn's accumulated answer after every delta (each call's text extending the previous
// one); it returns the part of the block not reported yet, if the block grew. It looks only at
// text it has not seen, so a long answer costs linear time.
//
// Providers split text anywhere, so the end of the block may be the first characters of its
// closing tag: those are held back until the tag completes (and are then never reported) or more
// reasoning follows them. A character split across deltas is reported whole, with the delta that
// completes it. What update and finish report in all is thinking_text of the whole answer,
// wherever the deltas were cut.
class ThinkingTracker {
  public:
    std::optional<std::string> update(std::string_view accumulated);

    // At the end of the turn: what update still held back of a block that never closed.
    std::optional<std::string> finish(std::string_view accumulated);

    // Everything reported so far.
    const std::string& emitted() const { return emitted_; }

  private:
    static constexpr size_t npos = std::string_view::npos;

    size_t seen_ = 0;        // length of the text at the previous call
    size_t open_from_ = 0;   // "<thinking>" cannot start before this offset
    size_t start_ = npos;    // just after the first "<thinking>"
    size_t close_from_ = 0;  // "</thinking>" cannot start before this offset
    size_t end_ = npos;      // the first "</thinking>" after start_
    std::string emitted_;
};

}  // namespace zarn
