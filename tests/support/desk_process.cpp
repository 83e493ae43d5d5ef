/*
 * Starts the desk binary as a child process and drives it over loopback HTTP. The constructor
 * merges the caller's variables into the test's own environment, spawns the binary on port 0,
 * reads the port from the URL it prints first, and keeps the bearer token for later calls. stop
 * and wait_exit reap the child and reset pid_, and invoke posts commands with that token.
 * EventReader holds the event stream open on its own thread and appends each parsed event to a
 * list under a mutex; wait_for and wait_count rescan that whole list each time the condition
 * variable wakes them.
 */
#include "support/desk_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/spawn_tied.h"

extern char** environ;

namespace zarn::test {

// Checks are EXPECT rather than ASSERT, so a failed command records a failure but the caller still
// gets whatever `result` holds and carries on.
nlohmann::json result_of(const InvokeResult& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["ok"], true) << r.body;
    return r.body["result"];
}


using nlohmann::json;

DeskProcess::DeskProcess(std::map<std::string, std::optional<std::string>> env,
                         std::vector<std::string> extra_args,
                         std::filesystem::path working_directory) {
    // A request the application refuses before reading its body is answered and the
    // connection closed while the client may still be sending: that must fail the request,
    // not kill the test with SIGPIPE.
    static const bool pipe_ignored = (signal(SIGPIPE, SIG_IGN), true);
    (void)pipe_ignored;
    // Copies the test's environment; an entry with no '=' is skipped, and the caller's entries
    // below overwrite matching names.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Set before the merge, so a caller that gives no token still overrides any token inherited
    // from the test's environment.
    if (!env.count("ZARN_WEB_TOKEN")) env["ZARN_WEB_TOKEN"] = "test-token-0123456789";
    // Tests run side by side on one session bus: each instance gets an application id of its
    // own unless the test wants two launches to meet.
    static std::atomic<int> counter{0};
    // The process id separates test binaries and the counter separates launches within one, e.g.
    // "p4242n0", then "p4242n1".
    if (!env.count("ZARN_APP_ID"))
        env["ZARN_APP_ID"] =
            "dev.zarn.desk.test.p" + std::to_string(getpid()) + "n" + std::to_string(counter++);
    // A nullopt value deletes the variable; headless_desk_env uses this to drop DISPLAY.
    for (auto& [k, v] : env) {
        if (v)
            merged[k] = *v;
        else
            merged.erase(k);
    }
    token_ = merged["ZARN_WEB_TOKEN"];
    std::vector<std::string> env_strings;
    for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);

    // "--with-web" asks for the desktop window with the web shell beside it.
    const bool desktop =
        std::find(extra_args.begin(), extra_args.end(), "--with-web") != extra_args.end();
    // Port 0 lets the binary pick a free port; the real port is learned from its URL line below.
    std::vector<std::string> args = {ZARN_DESK_BINARY, desktop ? "--with-web" : "--web", "--port",
                                     "0"};
    for (auto& a : extra_args)
        if (a != "--with-web") args.push_back(a);

    // Standard error goes to a file rather than a pipe, so a chatty child never blocks on a full
    // pipe; the file is read for error messages and removed by the destructor.
    char tmpl[] = "/tmp/zarn-desk-stderr-XXXXXX";
    int err_fd = mkostemp(tmpl, O_CLOEXEC);
    stderr_path_ = tmpl;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The app dies with the test process, even when a test is killed before its tear-down.
    pid_ = spawn_tied(args, {{{out[1], 1}, {err_fd, 2}}, env_strings, working_directory});
    if (pid_ < 0) throw std::runtime_error("cannot start zarn-desk");
    // The parent drops its write end so that read returns 0 once the child closes stdout or exits,
    // instead of blocking until the deadline.
    close(out[1]);
    close(err_fd);

    // The first line on stdout is the URL.
    std::string line;
    // Reads until a newline arrives, the 60 s deadline passes, or the pipe reaches end of file or
    // fails; the poll timeout is recomputed on each pass from what remains.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, n);
    }
    close(out[0]);
    auto colon = line.rfind(':');
    auto slash = line.find('/', colon == std::string::npos ? 0 : colon);
    if (line.rfind("http://127.0.0.1:", 0) != 0 || colon == std::string::npos ||
        slash == std::string::npos) {
        // stderr is read first, and stop is needed because a throwing constructor means the
        // destructor never runs to reap the child.
        std::string err = stderr_text();
        stop();
        throw std::runtime_error("zarn-desk did not print its URL; stdout: " + line +
                                 " stderr: " + err);
    }
    port_ = std::stoi(line.substr(colon + 1, slash - colon - 1));
}

DeskProcess::~DeskProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove(stderr_path_, ec);
}

// Answers -1 when the process was already reaped. Otherwise it polls 200 times at 100 ms, about 20
// s, before SIGKILL. A process ended by a signal also answers -1.
int DeskProcess::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    // A process that ignores SIGTERM for 20 s is killed.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

// Polls every 50 ms. After a kill -9 it answers -1, since the child did not exit normally. When
// pid_ is already unset it answers nullopt straight away.
std::optional<int> DeskProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Clearing pid_ after reaping keeps stop and the destructor from signalling a process id
        // the system may have reused.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::string DeskProcess::stderr_text() const {
    std::ifstream in(stderr_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

InvokeResult DeskProcess::post_raw(const std::string& path, const std::string& body,
                                   const std::map<std::string, std::string>& headers) const {
    // A fresh client per call, so concurrent invokes from several threads share no connection
    // state.
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    httplib::Headers h;
    for (auto& [k, v] : headers) h.emplace(k, v);
    auto res = client.Post(path.c_str(), h, body, "application/json");
    InvokeResult out;
    // On a transport failure the result keeps status 0 and a null body; a body that is not JSON
    // also becomes null.
    if (!res) return out;
    out.status = res->status;
    out.body = json::parse(res->body, nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
}

InvokeResult DeskProcess::invoke(const std::string& command, const json& args) const {
    // Arguments are always wrapped, so the default nullptr sends {"args":null}.
    return post_raw("/api/invoke/" + command, json{{"args", args}}.dump(),
                    {{"Authorization", "Bearer " + token_}});
}

// events only grows and is never cleared; stopping is read by the stream callback to end the
// stream.
struct EventReader::Impl {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, json>> events;
    std::atomic<bool> stopping{false};
    std::unique_ptr<httplib::Client> client;
    std::thread thread;
};

// The constructor blocks until the stream's response head arrives, or until Get gives up without
// one, so no event sent after construction is missed.
EventReader::EventReader(int port, const std::string& token) : impl_(std::make_unique<Impl>()) {
    impl_->client = std::make_unique<httplib::Client>("127.0.0.1", port);
    impl_->client->set_read_timeout(3600, 0);
    // The promise is shared with the thread because it must outlive this constructor's frame;
    // signalled keeps it from being set twice, which would throw.
    auto connected = std::make_shared<std::promise<void>>();
    auto connected_future = connected->get_future();
    impl_->thread = std::thread([this, token, connected]() {
        std::string buffer;
        bool signalled = false;
        impl_->client->Get(("/api/events?token=" + token).c_str(), httplib::Headers{},
                           [&](const httplib::Response&) {
                               connected->set_value();
                               signalled = true;
                               return true;
                           },
                           [&](const char* data, size_t len) {
                               buffer.append(data, len);
                               size_t end;
                               // Splits the buffer into server-sent event blocks on a blank line.
                               // Only the last "event:" and "data:" lines of a block count, and a
                               // multi-line data field is not joined. A block with no name is
                               // dropped. Data that does not parse is stored as a discarded JSON
                               // value.
                               while ((end = buffer.find("\n\n")) != std::string::npos) {
                                   std::string block = buffer.substr(0, end);
                                   buffer.erase(0, end + 2);
                                   std::string name, data_line;
                                   std::istringstream lines(block);
                                   for (std::string l; std::getline(lines, l);) {
                                       if (l.rfind("event: ", 0) == 0) name = l.substr(7);
                                       if (l.rfind("data: ", 0) == 0) data_line = l.substr(6);
                                   }
                                   if (name.empty()) continue;
                                   std::lock_guard<std::mutex> lock(impl_->mutex);
                                   impl_->events.emplace_back(
                                       name, json::parse(data_line, nullptr, false));
                                   impl_->changed.notify_all();
                               }
                               // Returning false aborts the transfer, which lets the destructor
                               // end the stream.
                               return !impl_->stopping;
                           });
        if (!signalled) connected->set_value();
    });
    connected_future.wait();
}

EventReader::~EventReader() {
    // stopping is set first, then client->stop unblocks the pending Get, so the join cannot hang
    // for the hour-long read timeout.
    impl_->stopping = true;
    impl_->client->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::optional<std::pair<std::string, json>> EventReader::wait_for(
    const std::function<bool(const std::string&, const json&)>& pred,
    std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    std::optional<std::pair<std::string, json>> found;
    // Each wake rescans from the first event, so this answers the earliest match, including events
    // received before the call; it answers nullopt at the deadline. pred runs with the mutex held.
    impl_->changed.wait_for(lock, deadline, [&] {
        for (auto& e : impl_->events)
            if (pred(e.first, e.second)) return found = e, true;
        return false;
    });
    return found;
}

bool EventReader::wait_count(const std::function<bool(const std::string&, const json&)>& pred,
                             size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Counts every matching event ever received, so callers add their own baseline, e.g. before +
    // 3.
    return impl_->changed.wait_for(lock, deadline, [&] {
        size_t seen = 0;
        for (auto& e : impl_->events) seen += pred(e.first, e.second);
        return seen >= n;
    });
}

std::vector<std::pair<std::string, json>> EventReader::events() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->events;
}

DeskEnv headless_desk_env(const std::filesystem::path& home, const std::string& provider_url) {
    // The bus address points at a socket file that does not exist inside home, so the app finds no
    // session bus.
    DeskEnv env = {{"HOME", home.string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
                   {"DISPLAY", std::nullopt}};
    if (!provider_url.empty()) {
        env["ANTHROPIC_BASE_URL"] = provider_url;
        env["ANTHROPIC_API_KEY"] = "test-key";
    }
    return env;
}

std::vector<pid_t> processes_with(const std::string& needle) {
    std::vector<pid_t> found;
    // Only numeric /proc entries are processes. NUL separators become spaces so a needle like
    // "sleep 600.123" matches across arguments. A process that vanishes mid-scan reads as an empty
    // command line and is not listed.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace zarn::test
