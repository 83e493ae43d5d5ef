#pragma once
// A private headless sway session (the wlroots compositor) for desktop tests: its own runtime
// folder and sockets, one virtual output, software rendering. sway refuses to run as root, so
// under root it runs as an unprivileged user created for the tests.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zarn::test {

class SwaySession {
public:
    SwaySession(int width = 1280, int height = 800);
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    // Empty when the session is up; otherwise why it could not start.
    const std::string& error() const { return error_; }
    // The environment a client of this session needs (WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
    // SWAYSOCK, and no X display).
    std::map<std::string, std::optional<std::string>> client_env() const;
    // Runs a shell command as a client of this session; its standard output.
    std::string run(const std::string& command) const;
    // Runs swaymsg with the given arguments against this session; its standard output.
    std::string swaymsg(const std::string& arguments) const;
    const std::filesystem::path& runtime_dir() const { return dir_; }

private:
    pid_t sway_ = -1;
    std::filesystem::path dir_;
    std::string wayland_socket_, ipc_socket_, error_;
};

}  // namespace zarn::test
