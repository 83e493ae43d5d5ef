#include "support/fake_server.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "support/fake_embeddings.h"

namespace zarn::test {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// ASCII case-insensitive comparison, used for header names, which HTTP treats without case.
bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Standard base64 with = padding: each full three bytes become four characters. A one-byte tail
// gives two characters plus "==", and a two-byte tail gives three plus "=". Example: 4 input bytes
// encode to 8 characters.
std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // Reached only for a tail of one or two bytes; the missing low byte is taken as zero.
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Shifts 6 bits per character into `buffer` and emits a byte whenever at least 8 are held. The
// first '=' ends decoding and fewer than 8 leftover bits are dropped, so padding is optional. Any
// other character, whitespace included, fails.
Result<std::string> unbase64(const std::string& text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') break;
        else return make_error("invalid base64");
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Example: two characters give 12 bits, so one byte goes out and 4 bits wait for the next
        // character.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// Invalid UTF-8 in strings is replaced rather than throwing, so any recorded body can be dumped.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Milliseconds since the epoch as a double, unlike the steady_clock `received` and `finished`
// stamps, which have no fixed epoch.
double wall_clock_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One SSE event: a data line and the blank line that ends the event.
std::string data_line(const json& event) { return "data: " + dump(event) + "\n\n"; }

}  // namespace

// ---- response builders ---------------------------------------------------------------------

std::vector<std::string> sse_events(SseFormat format, const std::vector<std::string>& texts) {
    // Each element is one complete event, and sse_response turns each into its own chunk, written
    // by a separate provider call.
    std::vector<std::string> events;
    switch (format) {
        // Anthropic streams carry every text as a delta of a single content block at index 0,
        // between start and stop events.
        case SseFormat::Anthropic:
            events.push_back("event: message_start\n" +
                             data_line({{"type", "message_start"},
                                        {"message", {{"id", "msg_fake"}, {"role", "assistant"}, {"content", json::array()}}}}));
            events.push_back("event: content_block_start\n" +
                             data_line({{"type", "content_block_start"},
                                        {"index", 0},
                                        {"content_block", {{"type", "text"}, {"text", ""}}}}));
            for (const auto& text : texts) {
                events.push_back("event: content_block_delta\n" +
                                 data_line({{"type", "content_block_delta"},
                                            {"index", 0},
                                            {"delta", {{"type", "text_delta"}, {"text", text}}}}));
            }
            events.push_back("event: content_block_stop\n" + data_line({{"type", "content_block_stop"}, {"index", 0}}));
            events.push_back("event: message_stop\n" + data_line({{"type", "message_stop"}}));
            break;
        case SseFormat::OpenAI:
            for (const auto& text : texts) {
                events.push_back(data_line({{"id", "chatcmpl-fake"},
                                            {"object", "chat.completion.chunk"},
                                            {"choices", json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}}));
            }
            // OpenAI and ZarnCore streams end with a literal [DONE] event; a Gemini stream just
            // ends after its last chunk.
            events.push_back("data: [DONE]\n\n");
            break;
        case SseFormat::Gemini:
            for (const auto& text : texts) {
                events.push_back(data_line(
                    {{"candidates",
                      json::array({{{"content", {{"role", "model"}, {"parts", json::array({{{"text", text}}})}}}}})}}));
            }
            break;
        case SseFormat::ZarnCore:
            for (const auto& text : texts) events.push_back(data_line({{"text", text}}));
            events.push_back("data: [DONE]\n\n");
            break;
    }
    return events;
}

// Every piece becomes an undelayed chunk, so more than one piece makes respond() send a chunked
// body instead of one set_content.
ScriptedResponse sse_response(std::vector<std::string> pieces, int status) {
    ScriptedResponse r;
    r.status = status;
    r.content_type = "text/event-stream";
    for (auto& piece : pieces) r.chunks.push_back({std::move(piece), 0ms});
    return r;
}

ScriptedResponse sse_answer(SseFormat format, const std::vector<std::string>& texts) {
    return sse_response(sse_events(format, texts));
}

ScriptedResponse json_response(const json& body, int status) {
    return text_response(dump(body), status, "application/json");
}

ScriptedResponse text_response(std::string body, int status, std::string content_type) {
    ScriptedResponse r;
    r.status = status;
    r.content_type = std::move(content_type);
    // An empty body adds no chunk at all, which respond() sends as a simple response with empty
    // content.
    if (!body.empty()) r.chunks.push_back({std::move(body), 0ms});
    return r;
}

// Two names map to each of the OpenAI and ZarnCore formats; any unknown name is an error rather
// than a default.
Result<SseFormat> sse_format_from_name(const std::string& name) {
    if (name == "anthropic") return SseFormat::Anthropic;
    if (name == "openai" || name == "openrouter") return SseFormat::OpenAI;
    if (name == "gemini") return SseFormat::Gemini;
    if (name == "zarn-core" || name == "zarn-auto") return SseFormat::ZarnCore;
    return make_error("unknown sse format: " + name);
}

// At most one body source is used, in the order sse, json, body, bodyBase64. Without any, the
// response keeps ScriptedResponse's defaults. The remaining keys then adjust it, and JSON type
// errors from at() or get() become a bad-script error instead of escaping.
Result<ScriptedResponse> scripted_response_from_json(const json& value) {
    if (!value.is_object()) return make_error("a response must be a JSON object");
    ScriptedResponse r;
    try {
        if (value.contains("sse")) {
            const json& sse = value.at("sse");
            auto format = sse_format_from_name(sse.value("format", std::string()));
            if (!format) return make_error(format.error());
            r = sse_answer(*format, sse.value("texts", std::vector<std::string>{}));
        } else if (value.contains("json")) {
            r = json_response(value.at("json"));
        } else if (value.contains("body")) {
            r = text_response(value.at("body").get<std::string>(), 200, "text/plain");
        } else if (value.contains("bodyBase64")) {
            auto bytes = unbase64(value.at("bodyBase64").get<std::string>());
            if (!bytes) return make_error(bytes.error());
            r = text_response(*bytes, 200, "application/octet-stream");
        }
        // Chunks are appended after any body already set and switch the type to event-stream,
        // though "contentType" below can still override it.
        if (value.contains("chunks")) {
            r.content_type = "text/event-stream";
            for (const json& chunk : value.at("chunks")) {
                if (chunk.is_string()) {
                    r.chunks.push_back({chunk.get<std::string>(), 0ms});
                } else {
                    r.chunks.push_back({chunk.at("data").get<std::string>(),
                                        std::chrono::milliseconds(chunk.value("delayMs", 0))});
                }
            }
        }
        // Status and content type default to what the body source set, for example 200 and
        // text/plain for "body".
        r.status = value.value("status", r.status);
        r.content_type = value.value("contentType", r.content_type);
        if (value.contains("headers")) {
            for (const auto& [name, header] : value.at("headers").items()) r.headers.emplace_back(name, header.get<std::string>());
        }
        // The top-level delayMs delays the status and headers; a chunk's own delayMs delays only
        // that chunk.
        r.head_delay = std::chrono::milliseconds(value.value("delayMs", 0));
        r.abort = value.value("abort", false);
        // Example: {"stall": true} holds the response after its last chunk until released, and
        // {"stall": "head"} holds it before the status is sent.
        if (value.contains("stall")) {
            const json& stall = value.at("stall");
            if (stall == "head") r.stall = Stall::BeforeHead;
            else if (stall == "body" || stall == true) r.stall = Stall::AfterChunks;
            else if (stall == false || stall.is_null()) r.stall = Stall::None;
            else return make_error("stall must be \"head\", \"body\", true or false");
        }
    } catch (const json::exception& e) {
        return make_error(std::string("bad response script: ") + e.what());
    }
    return r;
}

// ---- recorded requests ---------------------------------------------------------------------

std::string RecordedRequest::header(const std::string& name) const {
    // The first header whose name matches without case wins. A missing header gives an empty
    // string, just like an empty value; has_header tells the two apart.
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return true;
    }
    return false;
}

// Parameters match by exact name, and the first match wins.
std::string RecordedRequest::param(const std::string& name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return {};
}

// Bad JSON gives a discarded value rather than throwing.
json RecordedRequest::json_body() const { return json::parse(body, nullptr, false); }

// Duplicate header or parameter names collapse to the last value in these objects. Bodies appear
// both as text and as base64, so binary content survives the replacement of invalid UTF-8.
json RecordedRequest::to_json() const {
    json h = json::object();
    for (const auto& [key, value] : headers) h[key] = value;
    json p = json::object();
    for (const auto& [key, value] : params) p[key] = value;
    json list = json::array();
    for (const auto& part : parts) {
        list.push_back({{"name", part.name},
                        {"filename", part.filename},
                        {"contentType", part.content_type},
                        {"content", part.content},
                        {"contentBase64", base64(part.content)}});
    }
    return {{"method", method}, {"path", path},   {"target", target}, {"query", query},        {"headers", h},
            {"params", p},      {"body", body},   {"bodyBase64", base64(body)}, {"parts", list},       {"remotePort", remote_port},
            {"receivedAtMs", received_at_ms}, {"chunksSentAtMs", chunks_sent_at_ms}};
}

// ---- the server ----------------------------------------------------------------------------

struct FakeServer::Impl {
    Options options;
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Per-path FIFO of one-shot responses.
    std::map<std::string, std::deque<ScriptedResponse>> queued;
    // A one-shot response for `path`, taken only by a request whose body contains `needle`.
    struct Routed {
        std::string path, needle;
        ScriptedResponse response;
    };
    std::deque<Routed> routed;
    // Standing response per path, copied on each use and never consumed.
    std::map<std::string, ScriptedResponse> always;
    // Requests in arrival order, kept until reset().
    std::vector<RecordedRequest> records;
    // Counts stalls entered since the last reset, including ones already released, not the ones
    // currently held.
    size_t stalls_entered = 0;
    // Responses are numbered as they start; a release frees every response started so far,
    // also one that has not reached its stall yet.
    uint64_t responses_started = 0;
    // A response stalled with id n waits until this reaches n.
    uint64_t released_up_to = 0;
    // Set only by the destructor, and it ends every pause and stall at once.
    bool stopping = false;
    // Set by /__shutdown once its answer is written, or by request_shutdown(). The server keeps
    // serving; this flag only wakes wait_for_shutdown_request.
    bool shutdown_requested = false;
    // Lets the constructor stop waiting if listen_after_bind returns without ever running.
    std::atomic<bool> listen_ended{false};

    // Waits for `duration`; false when the server is shutting down.
    bool pause_for(std::chrono::milliseconds duration) {
        // Waits on the condition variable rather than sleeping, so the destructor can cut a delay
        // short.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, duration, [&] { return stopping; });
        return !stopping;
    }

    // Holds a response until release_stalls() or shutdown; false when shutting down.
    bool stall_here(uint64_t response_id) {
        std::unique_lock<std::mutex> lock(mutex);
        ++stalls_entered;
        changed.notify_all();
        // Example: responses 1 to 3 have started and release() sets released_up_to to 3. Response
        // 4, started afterwards, stays stalled until the next release.
        changed.wait(lock, [&] { return stopping || released_up_to >= response_id; });
        return !stopping;
    }

    // Sequence counter that reset() does not clear, so sequences stay unique across resets.
    uint64_t recorded_total = 0;

    // Records the request; answers its sequence number.
    uint64_t record(const httplib::Request& req) {
        // The request is copied before the lock is taken, so only numbering and the append are
        // serialised.
        RecordedRequest r;
        r.received = std::chrono::steady_clock::now();
        r.received_at_ms = wall_clock_ms();
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [key, value] : req.headers) r.headers.emplace_back(key, value);
        for (const auto& [key, value] : req.params) r.params.emplace_back(key, value);
        r.body = req.body;
        r.remote_port = req.remote_port;
        for (const auto& [name, file] : req.files) {
            r.parts.push_back({file.name, file.filename, file.content_type, file.content});
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Sequences start at 1 and follow arrival order.
        r.sequence = ++recorded_total;
        records.push_back(std::move(r));
        changed.notify_all();
        return recorded_total;
    }

    void note_chunk_sent(uint64_t sequence) {
        const double at = wall_clock_ms();
        std::lock_guard<std::mutex> lock(mutex);
        // Searches from the newest record; a record removed by reset() meanwhile is not found, and
        // nothing is noted.
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (it->sequence != sequence) continue;
            it->chunks_sent_at_ms.push_back(at);
            break;
        }
    }

    void mark_finished(uint64_t sequence) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (it->sequence != sequence) continue;
            // A second call keeps the first finish time.
            if (!it->finished) it->finished = std::chrono::steady_clock::now();
            break;
        }
        changed.notify_all();
    }

    // The oldest routed entry whose path matches and whose needle occurs in the body comes first.
    // Next is the front of the path's queue, then a copy of the standing response. Routed and
    // queued entries are removed when taken.
    std::optional<ScriptedResponse> take_script(const std::string& path, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = routed.begin(); it != routed.end(); ++it) {
            if (it->path != path || body.find(it->needle) == std::string::npos) continue;
            ScriptedResponse r = std::move(it->response);
            routed.erase(it);
            return r;
        }
        if (auto it = queued.find(path); it != queued.end() && !it->second.empty()) {
            ScriptedResponse r = std::move(it->second.front());
            it->second.pop_front();
            return r;
        }
        if (auto it = always.find(path); it != always.end()) return it->second;
        return std::nullopt;
    }

    // The built-in answers of the services the program talks to.
    static std::optional<ScriptedResponse> default_response(const httplib::Request& req) {
        const std::string& p = req.path;
        const json body = json::parse(req.body, nullptr, false);
        // Only a JSON object with "stream": true counts as streaming, and only /v1/messages
        // answers differently for it.
        const bool streaming = body.is_object() && body.contains("stream") && body["stream"] == true;
        if (p == "/api/health") return json_response({{"status", "ok"}});
        if (p == "/api/auth/me") {
            // Only the "Bearer " prefix is checked; any token after it passes.
            if (req.get_header_value("Authorization").rfind("Bearer ", 0) != 0)
                return json_response({{"error", "unauthorized"}}, 401);
            return json_response(
                {{"data", {{"id", "user-fake"}, {"email", "ada@example.test"}, {"name", "Ada Fake"}}}});
        }
        if (p == "/api/chat/stream") return sse_answer(SseFormat::ZarnCore, {"Hello from ", "Zarn Core."});
        if (p == "/api/files/search") {
            return json_response(
                {{"results", json::array({{{"file", "notes/fake.txt"}, {"content", "match for " + req.get_param_value("q")}}})}});
        }
        if (p == "/api/browser/navigate") {
            const std::string url =
                body.is_object() && body.contains("url") && body["url"].is_string() ? body["url"].get<std::string>() : "";
            return json_response({{"title", "Fake page"}, {"content", "Content of " + url}});
        }
        if (p == "/v1/messages") {
            if (streaming) return sse_answer(SseFormat::Anthropic, {"Hello from ", "the fake."});
            return json_response({{"id", "msg_fake"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"content", json::array({{{"type", "text"}, {"text", "A fake description."}}})}});
        }
        if (p == "/v1/chat/completions" || p == "/api/v1/chat/completions")
            return sse_answer(SseFormat::OpenAI, {"Hello from ", "the fake."});
        // Gemini paths carry the model name, so they match by prefix and by the method suffix.
        if (p.rfind("/v1beta/models/", 0) == 0 && p.find(":streamGenerateContent") != std::string::npos)
            return sse_answer(SseFormat::Gemini, {"Hello from ", "the fake."});
        // Embedding paths are answered by fake_embeddings_response, which gives nothing for any
        // other path.
        if (auto embeddings = fake_embeddings_response(p, req.body)) return embeddings;
        if (p == "/v1/audio/transcriptions") return json_response({{"text", "fake transcript"}});
        if (p.rfind("/v1/text-to-speech/", 0) == 0) {
            // The explicit length 16 keeps the embedded zero bytes, which a constructor reading a
            // C string would stop at.
            return text_response(std::string("ID3\x03\x00\x00fake-audio", 16), 200, "audio/mpeg");
        }
        return std::nullopt;
    }

    // Answers whether the response goes on after the handler returns (then `sequence` is marked
    // finished when it ends).
    bool respond(const ScriptedResponse& script, httplib::Response& res, uint64_t sequence) {
        uint64_t id;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The id is taken on entry, before any delay, so release() also frees a response still
            // in its head delay.
            id = ++responses_started;
        }
        // A delay or stall ended by shutdown returns false, and handle() then marks the record
        // finished.
        if (script.head_delay.count() > 0 && !pause_for(script.head_delay)) return false;
        if (script.stall == Stall::BeforeHead && !stall_here(id)) return false;
        res.status = script.status;
        for (const auto& [name, value] : script.headers) res.set_header(name, value);
        // A response is simple when it needs no stall after its chunks, no abort, and at most one
        // undelayed chunk. Example: a json_response is simple, while an sse_answer with two texts
        // is not.
        const bool simple = script.stall != Stall::AfterChunks && !script.abort && script.chunks.size() <= 1 &&
                            (script.chunks.empty() || script.chunks[0].delay.count() == 0);
        if (simple) {
            res.set_content(script.chunks.empty() ? std::string() : script.chunks[0].data, script.content_type.c_str());
            // Returning false tells handle() to mark the record finished right away.
            return false;
        }
        // The chunk index lives outside the lambda, so progress carries over between the
        // provider's repeated calls.
        auto next = std::make_shared<size_t>(0);
        res.set_chunked_content_provider(
            script.content_type, [this, script, next, id, sequence](size_t, httplib::DataSink& sink) {
                while (*next < script.chunks.size()) {
                    const ScriptedChunk& chunk = script.chunks[(*next)++];
                    if (chunk.delay.count() > 0 && !pause_for(chunk.delay)) return false;
                    // An empty write would end a chunked body early; skip it.
                    if (chunk.data.empty()) continue;
                    if (!sink.write(chunk.data.data(), chunk.data.size())) return false;
                    note_chunk_sent(sequence);
                    return true;
                }
                // An abort ends after the last chunk without sink.done(), so the body is never
                // properly closed.
                if (script.abort) return false;
                if (script.stall == Stall::AfterChunks && !stall_here(id)) return false;
                sink.done();
                return true;
            },
            [this, sequence](bool) { mark_finished(sequence); });
        return true;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        // With control enabled, /__ paths are control requests, never recorded or scripted; JSON
        // errors thrown while handling them become a 400.
        if (options.control && req.path.rfind("/__", 0) == 0) {
            try {
                return control(req, res);
            } catch (const json::exception& e) {
                res.status = 400;
                res.set_content(dump({{"error", e.what()}}), "application/json");
                return;
            }
        }
        // Recording comes before the script is chosen, so waiters see the request even while its
        // response is delayed or stalled.
        const uint64_t sequence = record(req);
        std::optional<ScriptedResponse> script = take_script(req.path, req.body);
        if (!script) script = default_response(req);
        if (!script) script = json_response({{"error", "no script for " + req.method + " " + req.path}}, 404);
        // A response that continues after the handler returns is marked finished by its releaser
        // instead.
        if (!respond(*script, res, sequence)) mark_finished(sequence);
    }

    void control(const httplib::Request& req, httplib::Response& res) {
        auto answer = [&](int status, const json& body) {
            res.status = status;
            res.set_content(dump(body), "application/json");
        };
        if (req.method == "POST" && req.path == "/__script") {
            const json body = json::parse(req.body, nullptr, false);
            if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
                return answer(400, {{"error", "expected {\"path\": ..., \"responses\": [...]}"}});
            std::vector<ScriptedResponse> responses;
            // "responses" and a single "response" combine, with the single one appended last. With
            // neither key the list is empty, and the request succeeds having scripted nothing.
            json list = body.contains("responses") ? body["responses"] : json::array();
            if (body.contains("response")) list.push_back(body["response"]);
            if (!list.is_array()) return answer(400, {{"error", "responses must be an array"}});
            for (const json& item : list) {
                auto parsed = scripted_response_from_json(item);
                if (!parsed) return answer(400, {{"error", parsed.error()}});
                responses.push_back(std::move(*parsed));
            }
            const std::string path = body["path"];
            const bool repeat = body.value("always", false);
            // A "when" value is rejected if it is not text, is empty, or comes with "always"; an
            // empty needle would match every body.
            if (body.contains("when") && (!body["when"].is_string() || body["when"] == "" || repeat))
                return answer(400, {{"error", "\"when\" must be a non-empty text, and not with \"always\""}});
            const std::string needle = body.value("when", "");
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& r : responses) {
                // With "always" only the last response of the list remains, each one overwriting
                // the one before.
                if (repeat) always[path] = std::move(r);
                else if (!needle.empty()) routed.push_back({path, needle, std::move(r)});
                else queued[path].push_back(std::move(r));
            }
            return answer(200, {{"ok", true}});
        }
        if (req.method == "GET" && req.path == "/__requests") {
            // A missing or empty "path" parameter lists every record.
            const std::string only = req.get_param_value("path");
            json list = json::array();
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& r : records) {
                if (only.empty() || r.path == only) list.push_back(r.to_json());
            }
            return answer(200, list);
        }
        if (req.method == "POST" && req.path == "/__reset") {
            clear();
            return answer(200, {{"ok", true}});
        }
        if (req.method == "POST" && req.path == "/__release") {
            release();
            return answer(200, {{"ok", true}});
        }
        if (req.method == "POST" && req.path == "/__shutdown") {
            // Shut down only once the answer has been written, so the caller always gets it.
            res.set_header("Connection", "close");
            res.set_chunked_content_provider(
                "application/json",
                [](size_t, httplib::DataSink& sink) {
                    // 11 is the byte length of the JSON literal.
                    sink.write("{\"ok\":true}", 11);
                    sink.done();
                    return true;
                },
                [this](bool) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        shutdown_requested = true;
                    }
                    changed.notify_all();
                });
            return;
        }
        answer(404, {{"error", "unknown control request " + req.method + " " + req.path}});
    }

    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        // Every response started so far is freed, including one still on its way to its stall.
        released_up_to = responses_started;
        changed.notify_all();
    }

    // Clearing also releases every response started so far. The two counters are kept, so later
    // ids and sequences stay above earlier ones.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        queued.clear();
        routed.clear();
        always.clear();
        records.clear();
        stalls_entered = 0;
        released_up_to = responses_started;
        changed.notify_all();
    }
};

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    auto& server = impl_->server;
    // Request bodies up to 64 MiB (64 << 20 bytes) are accepted.
    server.set_payload_max_length(size_t{64} << 20);
    server.set_tcp_nodelay(true);
    // Stalled responses each hold a worker; leave plenty for the requests around them.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Handlers hold the raw Impl pointer. The destructor stops the server and joins its thread
    // before impl_ is destroyed.
    auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
    // Every path of these five methods reaches the same handler; other methods are not routed.
    server.Get(R"(/.*)", handler);
    server.Post(R"(/.*)", handler);
    server.Put(R"(/.*)", handler);
    server.Patch(R"(/.*)", handler);
    server.Delete(R"(/.*)", handler);
    int port = options.port;
    // Port 0 picks a free port. A fixed port that cannot be bound becomes -1, so both failures
    // throw below.
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) throw std::runtime_error("fake server: cannot listen on 127.0.0.1:" + std::to_string(options.port));
    impl_->port = port;
    impl_->thread = std::thread([impl = impl_.get()] {
        impl->server.listen_after_bind();
        impl->listen_ended = true;
    });
    // stop() is ignored by a server whose accept loop has not started yet, so a fake destroyed
    // right after construction would never stop: wait for the loop. The socket already listens,
    // so this wait is short and bounded by the thread's start-up.
    while (!server.is_running() && !impl_->listen_ended) std::this_thread::yield();
}

FakeServer::~FakeServer() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // stopping is set under the lock before the notify, so every pause and stall wakes,
        // returns false and frees its worker before stop() and the join.
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeServer::port() const { return impl_->port; }

// Binds a free port, and the temporary server is destroyed on return, leaving a port with no
// listener of ours.
int closed_port() {
    FakeServer gone;
    return gone.port();
}
std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Queued responses for a path are used one per request, in the order added.
void FakeServer::script(const std::string& path, ScriptedResponse response) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->queued[path].push_back(std::move(response));
}

// Used once, by the first request to `path` whose body contains `needle`; it takes precedence over
// queued and standing responses.
void FakeServer::script_when(const std::string& path, const std::string& needle, ScriptedResponse response) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->routed.push_back({path, needle, std::move(response)});
}

// Replaces any earlier standing response for the path.
void FakeServer::script_always(const std::string& path, ScriptedResponse response) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->always[path] = std::move(response);
}

// Returns a copy taken under the lock, so later requests do not change it.
std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->records;
}

std::vector<RecordedRequest> FakeServer::requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->records) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

// Copies the matching records just to count them.
size_t FakeServer::count(const std::string& path) const { return requests(path).size(); }

// Rechecked at each notify from record(). Only records kept since the last reset count, so a reset
// lowers the count.
bool FakeServer::wait_for_requests(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const auto& r : impl_->records) seen += r.path == path;
        return seen >= n;
    });
}

// The count is cumulative since the last reset, so n counts released stalls too.
bool FakeServer::wait_for_stalls(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->stalls_entered >= n; });
}

void FakeServer::release_stalls() { impl_->release(); }
void FakeServer::reset() { impl_->clear(); }

// Also returns once stopping is set by the destructor.
void FakeServer::wait_for_shutdown_request() {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->shutdown_requested || impl_->stopping; });
}

// Same effect as a /__shutdown request, without an HTTP round trip.
void FakeServer::request_shutdown() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->shutdown_requested = true;
    }
    impl_->changed.notify_all();
}

}  // namespace zarn::test
