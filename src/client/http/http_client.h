#pragma once
// The program's one HTTP client, a thin layer over libcurl. Requests are plain records; answers
// are either read whole (`send`) or pulled piece by piece as they arrive (`open` + `next`), which
// is what the event-stream reader needs. Every wait checks an optional stop flag at least every
// few tens of milliseconds, so a stalled peer never holds a caller that wants to stop.
//
// One HttpClient is shared by the whole application and used from many threads at once: DNS
// answers and TLS sessions live in a libcurl share handle guarded by one lock per kind of data,
// and open connections are kept in a small pool of idle transfer engines (each engine is used by
// one request at a time), so a later request to the same host reuses a warm connection.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zarn::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body. A part with a file name is sent as a file upload.
struct FormPart {
    std::string name;
    std::string data;
    std::string filename;      // empty: a plain field
    std::string content_type;  // empty: libcurl's default for the part
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Appended to the URL, form-URL-encoded, in this order.
    std::vector<std::pair<std::string, std::string>> query;
    Headers headers;
    std::optional<std::string> body;
    // When not empty, the body is multipart/form-data with these parts (and `body` is ignored).
    std::vector<FormPart> form;
    // Limit for the whole exchange; zero means none (streams of model answers have none). Past
    // it the request fails with "Timed out after N s waiting for HOST".
    std::chrono::milliseconds timeout{0};
};

// Sets a JSON body (keys in ascending order, invalid UTF-8 replaced) and its content type.
void set_json_body(Request& request, const nlohmann::json& body);
// Adds "Authorization: Bearer <token>".
void set_bearer(Request& request, std::string_view token);

struct Response {
    long status = 0;
    Headers headers;
    std::string body;
};

// One piece of a response body, as the reader receives it.
struct BodyItem {
    enum class Kind { Data, End, Error, Stopped };
    Kind kind = Kind::End;
    std::string text;  // the bytes for Data, the transport error's text for Error
};

// A response whose head has arrived and whose body is read with `next`.
class HttpStream {
public:
    struct Impl;
    explicit HttpStream(std::unique_ptr<Impl> impl);
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    ~HttpStream();

    long status() const;
    const Headers& headers() const;
    // The first header with this name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;

    // True when the stop flag ended the wait for the response head; nothing else is available.
    bool stopped() const;

    // The next received piece of the body, in order. After the last piece comes End (or Error
    // once, then End). Answers Stopped when `stop` is set while nothing has arrived.
    BodyItem next(const std::stop_token& stop = {});

    // Reads the rest of the body. Bodies longer than `limit` bytes fail rather than exhaust
    // memory.
    Result<std::string> read_body(size_t limit, const std::stop_token& stop = {});

private:
    std::unique_ptr<Impl> impl_;
};

// Bodies read whole are refused beyond this size unless a caller asks for another limit.
constexpr size_t kDefaultMaxBody = size_t{64} << 20;

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the response head. A transport failure answers its own
    // text. When `stop` is set before the head arrives, the answer is a stream whose stopped()
    // is true.
    Result<HttpStream> open(const Request& request, const std::stop_token& stop = {}) const;

    // Sends the request and reads the whole body. A set stop flag fails it with "Stopped".
    Result<Response> send(const Request& request, const std::stop_token& stop = {},
                          size_t max_body = kDefaultMaxBody) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// "401 Unauthorized": the code followed by its standard reason phrase (the code alone when the
// code has none).
std::string status_text(long status);
inline bool is_success(long status) { return status >= 200 && status <= 299; }

// application/x-www-form-urlencoded: space becomes "+", everything but ASCII letters, digits
// and "*-._" becomes %XX.
std::string form_urlencode(std::string_view text);
// Percent-encoding for a URL component: everything but ASCII letters, digits and "-._~".
std::string percent_encode(std::string_view text);

}  // namespace zarn::http
