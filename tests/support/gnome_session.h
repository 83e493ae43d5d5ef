#pragma once
// A private headless GNOME session for desktop tests: gnome-shell on a virtual monitor, with
// PipeWire and its own session bus (where the desktop portal and GNOME's portal backend start on
// demand), an empty system bus (the shell does without logind and the other system services)
// and runtime folder.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zarn::test {

class GnomeSession {
public:
    GnomeSession(int width = 1280, int height = 800);
    ~GnomeSession();
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;

    // Empty when the session is up; otherwise why it could not start.
    const std::string& error() const { return error_; }
    // The environment a client of this session needs.
    std::map<std::string, std::optional<std::string>> client_env() const;
    // Runs a command in the session's environment; its standard output.
    std::string run(const std::string& command) const;
    // Sets the answer the permission store holds for screenshots by unsandboxed apps ("yes",
    // "no"), or removes it (nullopt), so the portal asks the user again.
    void set_screenshot_permission(const std::optional<std::string>& answer) const;

private:
    pid_t bus_ = -1, system_bus_ = -1, shell_ = -1, pipewire_ = -1;
    std::filesystem::path dir_;
    std::string bus_address_, system_bus_address_, error_;
};

}  // namespace zarn::test
