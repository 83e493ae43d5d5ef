#include "agent/streaming_extractor.h"

#include <algorithm>
#include <cstring>

#include "agent/suppressed_tags.h"
#include "common/unicode_text.h"

namespace zarn {
namespace {

constexpr size_t npos = std::string::npos;

size_t find_char(const std::string& text, char c, size_t from) {
    if (from >= text.size()) return npos;
    const void* hit = std::memchr(text.data() + from, c, text.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : npos;
}

size_t find_text(const std::string& text, std::string_view needle, size_t from) {
    if (from > text.size()) return npos;
    const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : npos;
}

}  // namespace

StreamingExtractor::StreamingExtractor(std::span<const std::string> extra_tags)
    : extra_tags_(extra_tags.begin(), extra_tags.end()) {}

bool StreamingExtractor::is_hidden_tag(std::string_view name) const {
    return is_suppressed_tag(name) || (!extra_tags_.empty() && extra_tags_.count(name) > 0);
}

size_t StreamingExtractor::next_gt(size_t from) {
    if (from >= gt_from_) {
        if (gt_at_ != npos && from <= gt_at_) return gt_at_;
        if (gt_at_ == npos && from <= gt_clear_to_) {
            // Nothing up to gt_clear_to_; only the text appended since needs a look.
            const size_t at = find_char(buffer_, '>', gt_clear_to_);
            gt_at_ = at;
            gt_clear_to_ = at == npos ? buffer_.size() : at;
            return at;
        }
    }
    const size_t at = find_char(buffer_, '>', from);
    gt_from_ = from;
    gt_at_ = at;
    gt_clear_to_ = at == npos ? buffer_.size() : at;
    return at;
}

size_t StreamingExtractor::name_end_before(size_t gt) {
    if (gt != name_gt_) {
        name_gt_ = gt;
        name_end_ = trim_right_unicode_space(std::string_view(buffer_).substr(0, gt)).size();
    }
    return name_end_;
}

std::string StreamingExtractor::feed(std::string_view delta) {
    std::string out;
    feed_into(delta, out);
    return out;
}

void StreamingExtractor::feed_into(std::string_view delta, std::string& out) {
    buffer_.append(delta);
    const size_t end = buffer_.size();
    while (pos_ < end) {
        if (in_block_) {
            // The tag may have begun in an earlier delta: close_from_ lies far enough back to
            // see its first characters, yet never inside the block's opening tag.
            const size_t close_at = find_text(buffer_, closing_tag_, close_from_);
            if (close_at == npos) {
                close_from_ = std::max(close_from_, end - std::min(end, closing_tag_.size() - 1));
                pos_ = end;
                break;
            }
            in_block_ = false;
            current_tag_.clear();
            pos_ = close_at + closing_tag_.size();
            closing_tag_.clear();
            continue;
        }
        const size_t lt = find_char(buffer_, '<', pos_);
        if (lt == npos) {
            const size_t keep = utf8_unfinished_tail(std::string_view(buffer_).substr(pos_));
            out.append(buffer_, pos_, end - keep - pos_);
            pos_ = end - keep;
            break;
        }
        out.append(buffer_, pos_, lt - pos_);
        const size_t gt = next_gt(lt);
        if (gt == npos) {
            pos_ = lt;  // a possible tag; wait for its '>'
            break;
        }
        // The text between '<' and '>', trimmed. The '<' itself is not white space, so the
        // right end found from '>' never lies before lt + 1.
        const size_t name_start =
            gt -
            trim_left_unicode_space(std::string_view(buffer_).substr(lt + 1, gt - lt - 1)).size();
        const size_t name_end = std::max(name_start, name_end_before(gt));
        const std::string_view name =
            std::string_view(buffer_).substr(name_start, name_end - name_start);
        if (is_hidden_tag(name)) {
            in_block_ = true;
            current_tag_.assign(name);
            closing_tag_ = "</" + current_tag_ + ">";
            pos_ = gt + 1;
            close_from_ = pos_;
            continue;
        }
        // Not a hidden tag: show the '<' and read what follows it as ordinary text.
        out.push_back('<');
        pos_ = lt + 1;
    }
}

std::string StreamingExtractor::finalize() {
    if (in_block_) return {};
    const std::string_view rest = std::string_view(buffer_).substr(pos_);
    pos_ = buffer_.size();
    // Drop a trailing unfinished tag: from the first '<' after the last '>' to the end.
    const size_t last_gt = rest.rfind('>');
    const size_t lt = rest.find('<', last_gt == npos ? 0 : last_gt + 1);
    return std::string(rest.substr(0, lt));
}

}  // namespace zarn
