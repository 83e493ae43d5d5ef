/*
 * Turns a streamed HTTP body into text deltas. parse_sse pulls pieces from a body source and feeds
 * them to an SseLineReader, which keeps the unfinished tail between pieces and hands on each
 * complete data line. The callback parses that line as JSON, asks error_of first and then the
 * extractor. The reader's buffer is the only state carried from one piece to the next, and the
 * HttpStream overload only wraps response.next as the body source.
 */
#include "client/sse.h"

#include "common/json_reader.h"

#include "common/unicode_text.h"
#include "common/utf8.h"

namespace zarn {

namespace {

bool stop_requested(const std::stop_token& stop) { return stop.stop_requested(); }

}  // namespace

Result<void> SseLineReader::feed(std::string_view chunk,
                                 const std::function<bool(std::string_view payload)>& on_payload) {
    // Only the new bytes can hold a line feed: the buffer held none before.
    size_t search_from = buffer_.size();
    buffer_.append(chunk);
    size_t start = 0;
    std::string decoded;
    for (;;) {
        // Searching from search_from skips bytes already known to hold no line feed, while start
        // still marks where the current line begins.
        const size_t lf = buffer_.find('\n', search_from);
        if (lf == std::string::npos) break;
        std::string_view line(buffer_.data() + start, lf - start);
        start = lf + 1;
        search_from = start;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!utf8_valid(line)) {
            decoded = utf8_lossy(line);
            // The view now points into decoded, which is overwritten on the next invalid line; it
            // is used up before then.
            line = decoded;
        }
        line = trim_unicode_space(line);
        // rfind with position 0 is a prefix test, so "data:x" without the space is skipped.
        if (line.rfind("data: ", 0) != 0) continue;
        const std::string_view payload = line.substr(6);
        if (payload == "[DONE]") continue;
        if (!on_payload(payload)) {
            buffer_.clear();
            return ok_result();
        }
    }
    // Only the unfinished tail stays: for a buffer "data: a\ndat", start is 8 and "dat" is kept.
    buffer_.erase(0, start);
    // The limit is checked on the tail alone, after complete lines have been consumed.
    if (buffer_.size() > max_line_) {
        buffer_.clear();
        return make_error("Event stream line longer than " + std::to_string(max_line_) + " bytes");
    }
    return ok_result();
}

Result<void> parse_sse(const BodySource& body, const std::stop_token& stop, const ChunkCallback& on_chunk,
                       const EventExtractor& extract, const EventErrorReader& error_of) {
    SseLineReader reader;
    std::optional<std::string> reported;
    for (;;) {
        http::BodyItem item = body(stop);
        if (item.kind == http::BodyItem::Kind::End) return ok_result();
        // The stop flag is checked before feeding, so a piece that arrives after stopping produces
        // no callbacks.
        if (item.kind == http::BodyItem::Kind::Stopped || stop_requested(stop)) return ok_result();
        if (item.kind == http::BodyItem::Kind::Error) return make_error(item.text);
        auto fed = reader.feed(item.text, [&](std::string_view payload) {
            auto read = read_json(payload);
            // A payload that is not valid JSON is skipped, and reading goes on.
            if (!read) return true;
            const nlohmann::json& event = *read;
            if (error_of) {
                // A recognised error returns false, so feed clears its buffer and succeeds; the
                // error is raised at the check below.
                reported = error_of(event);
                if (reported) return false;
            }
            std::optional<std::string> text = extract(event);
            if (!text || text->empty()) return true;
            // The caller may have asked to stop while an earlier line of this piece was handled.
            if (stop_requested(stop)) return false;
            on_chunk(std::move(*text));
            return true;
        });
        if (!fed) return fed;
        // This comes before the reported check, so a stop that is seen after an error event still
        // ends with success.
        if (stop_requested(stop)) return ok_result();
        if (reported) return make_error(*reported);
    }
}

Result<void> parse_sse(http::HttpStream& response, const std::stop_token& stop, const ChunkCallback& on_chunk,
                       const EventExtractor& extract, const EventErrorReader& error_of) {
    return parse_sse([&](const std::stop_token& flag) { return response.next(flag); }, stop, on_chunk,
                     extract, error_of);
}

}  // namespace zarn
