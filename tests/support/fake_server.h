#pragma once
// A scripted HTTP server on 127.0.0.1 that stands in for every outside service the program
// talks to: the model providers' event streams, the core service, speech transcription and
// speech synthesis. Tests queue responses per path (chunks, delays, statuses, stalls, dropped
// connections, malformed lines) and read back every request it received.
//
// Paths without a script get a built-in answer where the service is known (see README.md);
// anything else answers 404.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zarn::test {

// One write of a response body, sent after `delay`.
struct ScriptedChunk {
    std::string data;
    std::chrono::milliseconds delay{0};
};

enum class Stall {
    None,
    BeforeHead,   // the response head is held back until release_stalls() or shutdown
    AfterChunks,  // the head and the chunks go out, then the connection stays open and silent
};

struct ScriptedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/json";
    std::vector<ScriptedChunk> chunks;
    std::chrono::milliseconds head_delay{0};
    Stall stall = Stall::None;
    bool abort = false;  // drop the connection after the chunks: the client sees a read error
};

enum class SseFormat { Anthropic, OpenAI, Gemini, ZarnCore };

// A complete answer in a provider's event-stream format, one event per text (with the framing
// events the provider sends around them). OpenAI's ends with "data: [DONE]".
std::vector<std::string> sse_events(SseFormat format, const std::vector<std::string>& texts);
// An event stream with one chunk per given piece.
ScriptedResponse sse_response(std::vector<std::string> pieces, int status = 200);
// A provider's answer, one chunk per event.
ScriptedResponse sse_answer(SseFormat format, const std::vector<std::string>& texts);
ScriptedResponse json_response(const nlohmann::json& body, int status = 200);
ScriptedResponse text_response(std::string body, int status = 200, std::string content_type = "text/plain");

// Reads the JSON form of a response used by the control interface (README.md).
Result<ScriptedResponse> scripted_response_from_json(const nlohmann::json& value);
Result<SseFormat> sse_format_from_name(const std::string& name);

struct RecordedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;   // percent-decoded
    std::string target; // the path and query exactly as the client sent them
    std::string query;  // the raw text after "?", empty when none
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> params;  // the decoded query parameters
    std::string body;
    std::vector<RecordedPart> parts;  // multipart/form-data parts, in order
    int remote_port = 0;              // the client's side of the connection: equal ports, same connection
    // When the request arrived and when its response ended (written out, dropped or cut off by
    // the client): two requests were served at the same time exactly when each arrived before
    // the other's response ended. `finished` is unset while the response is still going.
    std::chrono::steady_clock::time_point received;
    std::optional<std::chrono::steady_clock::time_point> finished;
    // The same arrival, and each chunk of the response as it was written, on the wall clock in
    // milliseconds since the epoch: what a benchmark sets beside another process's timestamps.
    double received_at_ms = 0;
    std::vector<double> chunks_sent_at_ms;
    uint64_t sequence = 0;            // the request's number in the server's life, from 1

    // The first header or parameter with this name; empty when absent. Header names are
    // compared without regard to case.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    std::string param(const std::string& name) const;
    // The body parsed as JSON; a discarded value when it is not JSON.
    nlohmann::json json_body() const;
    nlohmann::json to_json() const;
};

class FakeServer {
public:
    struct Options {
        int port = 0;          // 0: any free port
        bool control = false;  // serve the /__ control interface (the standalone binary does)
    };

    FakeServer();
    explicit FakeServer(Options options);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"

    // Queues a response for the next request to `path` (exact match, without the query).
    void script(const std::string& path, ScriptedResponse response);
    // The response for `path` whenever its queue is empty.
    void script_always(const std::string& path, ScriptedResponse response);
    // Queues a response for the next request to `path` whose body contains `needle`. These are
    // looked at before the plain queue, oldest first, so requests that arrive in any order (the
    // parallel helpers of one run, told apart by their task) each get their own answer.
    void script_when(const std::string& path, const std::string& needle, ScriptedResponse response);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& path) const;
    size_t count(const std::string& path) const;
    // Waits until `n` requests to `path` have arrived; false on timeout.
    bool wait_for_requests(const std::string& path, size_t n, std::chrono::milliseconds timeout) const;

    // Waits until `n` responses have entered a stall (in total since the last reset).
    bool wait_for_stalls(size_t n, std::chrono::milliseconds timeout) const;
    // Lets every response started so far continue past its stall (and finish), also one that
    // has not reached its stall yet; responses started later stall as scripted.
    void release_stalls();

    // Forgets scripts and recorded requests, and releases stalls.
    void reset();

    // Blocks until POST /__shutdown (control interface) or shutdown(); for the standalone binary.
    void wait_for_shutdown_request();
    void request_shutdown();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A port on which nothing listens: a server is started and stopped again.
int closed_port();

}  // namespace zarn::test
