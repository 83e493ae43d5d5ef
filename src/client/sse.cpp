#include "client/sse.h"

#include "common/utf8.h"

namespace zarn {

namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character that starts `s`, or 0.
size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (is_ascii_space(b(0))) return 1;
    if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        const unsigned c0 = b(0), c1 = b(1), c2 = b(2);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                  // U+1680
        if (c0 == 0xE2 && c1 == 0x80 &&
            ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;                                                            // U+2000..200A, 2028, 2029, 202F
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                  // U+205F
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                  // U+3000
    }
    return 0;
}

// Length of the white-space character that ends `s`, or 0.
size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    if (is_ascii_space(static_cast<unsigned char>(s.back()))) return 1;
    if (s.size() >= 2 && leading_space(s.substr(s.size() - 2)) == 2) return 2;
    if (s.size() >= 3 && leading_space(s.substr(s.size() - 3)) == 3) return 3;
    return 0;
}

bool stop_requested(const StopFlag& stop) { return stop && stop->load(); }

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (size_t n = leading_space(text)) text.remove_prefix(n);
    while (size_t n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

Result<void> SseLineReader::feed(std::string_view chunk,
                                 const std::function<bool(std::string_view payload)>& on_payload) {
    // Only the new bytes can hold a line feed: the buffer held none before.
    size_t search_from = buffer_.size();
    buffer_.append(chunk);
    size_t start = 0;
    std::string decoded;
    for (;;) {
        const size_t lf = buffer_.find('\n', search_from);
        if (lf == std::string::npos) break;
        std::string_view line(buffer_.data() + start, lf - start);
        start = lf + 1;
        search_from = start;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!utf8_valid(line)) {
            decoded = utf8_lossy(line);
            line = decoded;
        }
        line = trim_unicode_space(line);
        if (line.rfind("data: ", 0) != 0) continue;
        const std::string_view payload = line.substr(6);
        if (payload == "[DONE]") continue;
        if (!on_payload(payload)) {
            buffer_.clear();
            return ok_result();
        }
    }
    buffer_.erase(0, start);
    if (buffer_.size() > max_line_) {
        buffer_.clear();
        return make_error("Event stream line longer than " + std::to_string(max_line_) + " bytes");
    }
    return ok_result();
}

Result<void> parse_sse(const BodySource& body, const StopFlag& stop, const ChunkCallback& on_chunk,
                       const EventExtractor& extract) {
    SseLineReader reader;
    for (;;) {
        http::BodyItem item = body(stop.get());
        if (item.kind == http::BodyItem::Kind::End) return ok_result();
        if (item.kind == http::BodyItem::Kind::Stopped || stop_requested(stop)) return ok_result();
        if (item.kind == http::BodyItem::Kind::Error) return make_error(item.text);
        auto fed = reader.feed(item.text, [&](std::string_view payload) {
            const nlohmann::json event = nlohmann::json::parse(payload, nullptr, false);
            if (event.is_discarded()) return true;
            std::optional<std::string> text = extract(event);
            if (!text || text->empty()) return true;
            // The caller may have asked to stop while an earlier line of this piece was handled.
            if (stop_requested(stop)) return false;
            on_chunk(std::move(*text));
            return true;
        });
        if (!fed) return fed;
        if (stop_requested(stop)) return ok_result();
    }
}

Result<void> parse_sse(http::HttpStream& response, const StopFlag& stop, const ChunkCallback& on_chunk,
                       const EventExtractor& extract) {
    return parse_sse([&](const std::atomic<bool>* flag) { return response.next(flag); }, stop, on_chunk,
                     extract);
}

}  // namespace zarn
