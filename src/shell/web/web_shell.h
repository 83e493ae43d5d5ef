#pragma once
// The loopback web shell: the same page and backend served to a browser on 127.0.0.1, for
// headless machines, remote use over an SSH tunnel, and every end-to-end test.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/command_table.h"
#include "common/loopback.h"
#include "bus/event_hub.h"

namespace zarn {

struct WebShellOptions {
    int port = 0;        // 0: any free port
    std::string token;   // the bearer token every API call must carry
    // Connections served at once, each on a thread of its own. Past it a few more are accepted
    // only to be told "503, retry later"; beyond those new connections wait to be accepted.
    size_t max_connections = 512;
    // Event streams open at once (one per open page). Further ones are told "503, retry later",
    // so the rest of the connections stay free for loading pages and for commands.
    size_t max_event_streams = 448;
};

class WebShell {
public:
    // `bus` and `hub` must outlive the shell.
    WebShell(const Bus& bus, EventHub& hub, WebShellOptions options);
    ~WebShell();

    // Binds 127.0.0.1 and starts serving on a thread of its own. Answers the bound port, or
    // an error when the port cannot be bound.
    Result<int> start();
    void stop();

    // "http://127.0.0.1:PORT/?token=TOKEN"
    std::string url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ZARN_WEB_TOKEN when set, else 32 random bytes in hex.
std::string web_token_from_environment();

// What is known of a request before its body is read.
struct RequestHead {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;  // names in any case
    // The first value of a header (names compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

// Bodies carry at most a recorded voice clip or a screenshot.
inline constexpr size_t kMaxRequestBody = 32u << 20;

// Judges a request from its head alone: nullopt when it may go on (and its body be read), else
// the status and text to refuse it with. A head that two parsers could read two ways is refused
// first (400): Host or Content-Length given twice, a Transfer-Encoding other than one plain
// "chunked", or one together with a Content-Length. A Host or Origin that is not loopback is
// refused (403); only commands (POST) carry a body, and only with the token (401) and a
// Content-Length (411) within the limit (413).
std::optional<std::pair<int, std::string>> judge_request(const RequestHead& head, const std::string& token);



}  // namespace zarn
