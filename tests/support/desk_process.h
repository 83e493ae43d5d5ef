#pragma once
// Starts the real `zarn-desk --web` binary for a test and talks to it over its loopback
// protocol: commands with the bearer token, and the event stream.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zarn::test {

struct InvokeResult {
    int status = 0;          // HTTP status, 0 when the request failed
    nlohmann::json body;     // the parsed body (null when not JSON)
};

// A command's result, with a test failure recorded when the command did not succeed.
nlohmann::json result_of(const InvokeResult& r);

using DeskEnv = std::map<std::string, std::optional<std::string>>;

// The environment of a backend in its own `home`, with no session bus and no display; with a
// `provider_url`, its Anthropic provider is the scripted fake there (with a test key).
DeskEnv headless_desk_env(const std::filesystem::path& home, const std::string& provider_url = {});

class DeskProcess {
public:
    // `env` is added to (and overrides) the test's own environment; a value of nullopt removes
    // the variable. HOME should always be a temporary folder.
    explicit DeskProcess(std::map<std::string, std::optional<std::string>> env,
                         std::vector<std::string> extra_args = {},
                         std::filesystem::path working_directory = {});
    ~DeskProcess();

    int port() const { return port_; }
    const std::string& token() const { return token_; }
    pid_t pid() const { return pid_; }

    // POST /api/invoke/<command> with {"args": args}.
    InvokeResult invoke(const std::string& command, const nlohmann::json& args = nullptr) const;
    // The same with a raw body and headers of the caller's choosing.
    InvokeResult post_raw(const std::string& path, const std::string& body,
                          const std::map<std::string, std::string>& headers) const;

    // Everything the process wrote to standard error so far.
    std::string stderr_text() const;

    // Sends SIGTERM and waits; answers the exit status (or -1).
    int stop();
    // Waits for the process to end by itself; answers its exit status, or nullopt on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string token_;
    std::filesystem::path stderr_path_;
};

// A reader of /api/events that collects events on a thread of its own.
// The processes whose command line contains `needle`.
std::vector<pid_t> processes_with(const std::string& needle);

class EventReader {
public:
    EventReader(int port, const std::string& token);
    ~EventReader();
    // Waits until an event satisfying `pred` arrived (generous default deadline); answers it.
    std::optional<std::pair<std::string, nlohmann::json>> wait_for(
        const std::function<bool(const std::string&, const nlohmann::json&)>& pred,
        std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Waits until at least `n` events satisfy `pred`.
    bool wait_count(const std::function<bool(const std::string&, const nlohmann::json&)>& pred, size_t n,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30));
    std::vector<std::pair<std::string, nlohmann::json>> events() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::test
