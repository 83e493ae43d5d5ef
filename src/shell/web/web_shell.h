#pragma once
// The loopback web shell: the same page and backend served to a browser on 127.0.0.1, for
// headless machines, remote use over an SSH tunnel, and every end-to-end test.
#include <functional>
#include <memory>
#include <string>

#include "bus/command_table.h"
#include "bus/event_hub.h"

namespace zarn {

struct WebShellOptions {
    int port = 0;        // 0: any free port
    std::string token;   // the bearer token every API call must carry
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

// Whether a Host or Origin header value names a loopback host ("127.0.0.1:8080",
// "http://localhost:8080", "[::1]:8080").
bool is_loopback_host(const std::string& host_or_origin);

}  // namespace zarn
