/*
 * Runs the test window program as a child on a Wayland session and collects the JSON lines it
 * prints. A reader thread parses each complete line from the child's standard output into lines_
 * under mutex_, and lines, text and reported read copies of that list. The destructor stops the
 * child first, because the reader ends only at end of file.
 */
#include "support/test_window.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/spawn_tied.h"

extern char** environ;

namespace zarn::test {

using nlohmann::json;

// Later changes win. For example, {DISPLAY: nullopt, GDK_BACKEND: "wayland"} drops DISPLAY and
// sets GDK_BACKEND whatever this process had. The result is sorted by name.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        const size_t eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v) merged[k] = *v;
        else merged.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
    return out;
}

TestWindow::TestWindow(const std::map<std::string, std::optional<std::string>>& session_env,
                       const std::string& title) {
    int fds[2];
    // On failure, pid_ stays -1 and no reader starts, so lines() stays empty.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    auto env = session_env;
    env["GDK_BACKEND"] = "wayland";
    SpawnOptions options;
    options.env = environment_with(env);
    options.fds = {{fds[1], 1}};
    pid_ = spawn_tied({ZARN_TEST_WINDOW, title}, options);
    // Closing the write end here leaves the child as the only writer, so the reader sees end of
    // file once the child exits.
    close(fds[1]);
    out_ = fds[0];
    reader_ = std::thread([this] { read_lines(); });
}

TestWindow::~TestWindow() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
}

std::vector<json> TestWindow::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::optional<std::string> TestWindow::text() const {
    auto all = lines();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->contains("text")) return (*it)["text"].get<std::string>();
    return std::nullopt;
}

bool TestWindow::reported(const char* key) const {
    for (const auto& line : lines())
        if (line.contains(key)) return true;
    return false;
}

void TestWindow::read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            // Parsing without exceptions turns a malformed line into a discarded value, which is
            // dropped below; an unfinished last line waits in pending for more bytes.
            auto line = json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            std::lock_guard<std::mutex> lock(mutex_);
            if (!line.is_discarded()) lines_.push_back(std::move(line));
        }
    }
}

}  // namespace zarn::test
