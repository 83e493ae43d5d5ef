#pragma once
// A private headless KDE Plasma session for desktop tests: KWin on a virtual output, with its
// own session bus (where the desktop portal and KDE's portal backend start on demand), runtime
// folder and home. KWin's installed binary carries a file capability that containers refuse to
// grant, so the session runs a copy of it, which has none.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarn::test {

class KdeSession {
public:
    KdeSession(int width = 1280, int height = 800);
    ~KdeSession();
    KdeSession(const KdeSession&) = delete;
    KdeSession& operator=(const KdeSession&) = delete;

    // Empty when the session is up; otherwise why it could not start.
    const std::string& error() const { return error_; }
    // The environment a client of this session needs.
    std::map<std::string, std::optional<std::string>> client_env() const;
    // Runs a command in the session's environment; its standard output.
    std::string run(const std::string& command) const;
    // The titles of the windows KWin manages (not minimised), read by a script of the test's own
    // that KWin runs; nullopt when KWin did not answer.
    std::optional<std::vector<std::string>> window_titles() const;

private:
    pid_t bus_ = -1, kwin_ = -1, pipewire_ = -1;
    std::filesystem::path dir_;
    std::string bus_address_, error_;
    mutable int scripts_ = 0;
};

}  // namespace zarn::test
