#pragma once
// Reading a server-sent-event stream of model answers: lines are cut at line feeds as the bytes
// arrive, "data: " lines are parsed as JSON events, and an extractor picks each event's text.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "context/app.h"
#include "client/chat_types.h"
#include "client/http/http_client.h"
#include "common/result.h"

namespace zarn {

// A partial line longer than this (no line feed yet) ends the stream with an error instead of
// growing without bound.
constexpr size_t kMaxSseLine = size_t{8} << 20;

// Cuts a byte stream into lines and hands on the payload of each data line: the text after
// "data: " of a line that, with surrounding white space trimmed, starts with "data: " (with the
// space) and is not "data: [DONE]". Each complete line is decoded as UTF-8 with invalid sequences
// replaced; cutting at line feeds means a character split across two chunks is joined first.
class SseLineReader {
public:
    explicit SseLineReader(size_t max_line = kMaxSseLine) : max_line_(max_line) {}

    // Appends `chunk` and calls `on_payload` for each data line it completes, in order. A false
    // answer from `on_payload` stops at once; the lines not yet handed on are dropped.
    Result<void> feed(std::string_view chunk, const std::function<bool(std::string_view payload)>& on_payload);

    // Bytes of the incomplete last line.
    size_t pending() const { return buffer_.size(); }

private:
    size_t max_line_;
    std::string buffer_;
};

// Where parse_sse gets the body from: the next received piece, watching the stop flag.
using BodySource = std::function<http::BodyItem(const std::stop_token& stop)>;

// Reads the stream to its end and calls `on_chunk` with every non-empty text the extractor finds.
// A set stop flag ends reading at the next received piece (or while the peer is silent) with
// success, and no callback runs once the flag has been seen. A read error answers its text. An
// event that `error_of` recognises ends reading at once with its text: the answer so far is
// cut, and must not pass for a whole one.
Result<void> parse_sse(const BodySource& body, const std::stop_token& stop, const ChunkCallback& on_chunk,
                       const EventExtractor& extract, const EventErrorReader& error_of = {});
Result<void> parse_sse(http::HttpStream& response, const std::stop_token& stop, const ChunkCallback& on_chunk,
                       const EventExtractor& extract, const EventErrorReader& error_of = {});

}  // namespace zarn
