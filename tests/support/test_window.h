#pragma once
// The test window (support/test_window_main.cpp) as a child of the test, with every line it
// reported so far: {"ready": pid}, {"focus": true}, {"text": ...} after each edit,
// {"click": button, "x", "y"}.
#include <sys/types.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zarn::test {

// This process's environment with `changes` applied (nullopt removes a variable).
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

class TestWindow {
public:
    // Opens the window on the Wayland session that `session_env` names.
    TestWindow(const std::map<std::string, std::optional<std::string>>& session_env, const std::string& title);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    pid_t pid() const { return pid_; }
    std::vector<nlohmann::json> lines() const;
    // The last text the entry reported, or nullopt before any.
    std::optional<std::string> text() const;
    bool reported(const char* key) const;

private:
    void read_lines();
    pid_t pid_ = -1;
    int out_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> lines_;
};

}  // namespace zarn::test
