/*
 * Starts a headless KWin session for tests and tears it down again. The constructor makes a
 * temporary folder that serves as both runtime folder and home, copies the KWin binary into it,
 * starts a session bus and PipeWire, then launches the copy with its output going to kwin.log and
 * waits until it answers on its socket and owns its bus name. client_env() is the single source of
 * the session's variables: the bus, PipeWire, KWin, run() and window_titles() all derive their
 * environment from it. window_titles() loads a numbered KWin script whose printed JSON it reads
 * back from that same log. Any failed step sets error_ and returns early.
 */
#include "support/kde_session.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <fstream>
#include <vector>

#include "support/desktop_session_parts.h"
#include "support/eventually.h"
#include "support/spawn_tied.h"
#include "support/test_window.h"

namespace zarn::test {

namespace {
// A socket name, not a path: KWin creates it under XDG_RUNTIME_DIR, which is dir_, so its file is
// dir_/wayland-kde.
constexpr const char* kSocket = "wayland-kde";
}

KdeSession::KdeSession(int width, int height) {
    // mkdtemp rewrites the trailing XXXXXX in place, so afterwards pattern holds the path of the
    // folder it made.
    char pattern[] = "/tmp/zarn-kde-XXXXXX";
    if (!mkdtemp(pattern)) {
        error_ = "cannot make a runtime folder";
        return;
    }
    dir_ = pattern;
    std::error_code copied;
    // A plain copy carries no file capability.
    std::filesystem::copy_file("/usr/bin/kwin_wayland", dir_ / "kwin_wayland", copied);
    // Any copy failure, not only a missing file, ends up as this message.
    if (copied) {
        error_ = "kwin_wayland is not installed (apt-get install kwin-wayland xdg-desktop-portal-kde qtwayland5)";
        return;
    }
    // The services the bus starts (the portals) inherit its environment: they must find the
    // compositor, and KDE's portal backend draws through Qt's Wayland platform.
    auto bus_env = client_env();
    // bus_address_ is still empty at this point, so client_env() would give the bus an empty
    // address of itself; the entry is dropped instead.
    bus_env.erase("DBUS_SESSION_BUS_ADDRESS");
    bus_env["QT_QPA_PLATFORM"] = "wayland";
    // start_bus fills bus_ with the daemon's process; an empty address is the only sign of failure
    // checked here.
    bus_address_ = start_bus({"dbus-daemon", "--session", "--nofork"}, bus_, environment_with(bus_env));
    if (bus_address_.empty()) {
        error_ = "dbus-daemon did not start";
        return;
    }
    // Called after bus_address_ is set, so PipeWire joins the session bus just made.
    pipewire_ = start_pipewire(environment_with(client_env()));
    const std::string log = (dir_ / "kwin.log").string();
    // What a script prints goes to KWin's log, where window_titles() reads it.
    std::FILE* log_file = std::fopen(log.c_str(), "w");
    SpawnOptions options;
    auto kwin_env = client_env();
    kwin_env["WAYLAND_DISPLAY"] = std::nullopt;  // KWin is the compositor, not a client of one
    kwin_env["QT_LOGGING_RULES"] = "kwin_scripting.debug=true";
    options.env = environment_with(kwin_env);
    // Both standard output and standard error go to the one log, so script prints and KWin's own
    // errors land in the same file.
    if (log_file) options.fds = {{fileno(log_file), 1}, {fileno(log_file), 2}};
    kwin_ = spawn_tied({(dir_ / "kwin_wayland").string(), "--virtual", "--no-lockscreen", "--socket", kSocket,
                        "--width", std::to_string(width), "--height", std::to_string(height)},
                       options);
    if (log_file) std::fclose(log_file);
    // Names the last stage the wait reached, so the failure message can say which one KWin never
    // passed.
    std::string waiting_for = "its socket";
    const bool up = eventually(
        [&] {
            int status = 0;
            // A KWin that never spawned or has already exited ends the wait at once; the check
            // after the wait tells this apart from success.
            if (kwin_ <= 0 || waitpid(kwin_, &status, WNOHANG) == kwin_) return true;
            if (!std::filesystem::exists(dir_ / kSocket)) return false;
            waiting_for = "an answer on its socket";
            // Each probe may block for up to five seconds inside the 60-second wait.
            if (!compositor_answers(dir_ / kSocket, std::chrono::seconds(5))) return false;
            waiting_for = "its bus name";
            // Succeeds once the reply to NameHasOwner for org.kde.KWin contains "true".
            return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                       "--method org.freedesktop.DBus.NameHasOwner org.kde.KWin")
                       .find("true") != std::string::npos;
        },
        std::chrono::seconds(60));
    int status = 0;
    // Only a successful wait with KWin still running counts: waitpid with WNOHANG returns 0 for a
    // child that has not exited.
    if (up && kwin_ > 0 && waitpid(kwin_, &status, WNOHANG) == 0) return;
    // Otherwise at most the first 2000 characters of KWin's log go into error_.
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    error_ = "kwin_wayland did not start (apt-get install kwin-wayland xdg-desktop-portal-kde qtwayland5); it "
             "never gave " + waiting_for + ": " + text.substr(0, 2000);
}

// Also runs after a constructor that stopped early, with the unstarted processes still at -1; KWin
// stops before the services it uses.
KdeSession::~KdeSession() {
    stop_process(kwin_);
    stop_process(pipewire_);
    stop_process(bus_);
    remove_session_folder(dir_);
}

std::map<std::string, std::optional<std::string>> KdeSession::client_env() const {
    // The entries without a value are variables a client must not inherit from the test's own
    // environment.
    return {{"WAYLAND_DISPLAY", kSocket},
            {"XDG_RUNTIME_DIR", dir_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"XDG_CURRENT_DESKTOP", "KDE"},
            {"XDG_SESSION_TYPE", "wayland"},
            {"KDE_FULL_SESSION", "true"},
            {"HOME", dir_.string()},
            {"DISPLAY", std::nullopt},
            {"SWAYSOCK", std::nullopt}};
}

std::string KdeSession::run(const std::string& command) const {
    // Standard error is discarded, so only standard output comes back; the command follows the
    // variable prefix unquoted and is read by the shell.
    return command_output(env_prefix(client_env()) + " " + command + " 2>/dev/null");
}


std::optional<std::vector<std::string>> KdeSession::window_titles() const {
    // scripts_ is mutable so a const call can number its script; a fresh marker per call keeps an
    // earlier script's line in the shared log from being taken for this one, and its trailing
    // space separates it from the JSON.
    const std::string marker = "ZARN-WINDOWS-" + std::to_string(++scripts_) + " ";
    const auto script = dir_ / ("titles" + std::to_string(scripts_) + ".js");
    // The script uses windowList() when it exists and clientList() otherwise, and keeps the
    // captions of windows that are normal or dialogs and not minimised.
    std::ofstream(script) << "var l = workspace.windowList ? workspace.windowList() : workspace.clientList();"
                             "var t = []; for (var i = 0; i < l.length; ++i) if (!l[i].minimized && "
                             "(l[i].normalWindow || l[i].dialog)) t.push(l[i].caption);"
                             "print('" << marker << "' + JSON.stringify(t));";
    const std::string plugin = "zarn_test_titles" + std::to_string(scripts_);
    const std::string scripting =
        "gdbus call --session --dest org.kde.KWin --object-path /Scripting --method org.kde.kwin.Scripting.";
    std::string id = run(scripting + "loadScript '" + script.string() + "' " + plugin);
    // Every non-digit of the reply is dropped, so a reply such as "(3,)" leaves the id "3".
    id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c < '0' || c > '9'; }), id.end());
    // No digits means loadScript gave no id: KWin did not answer.
    if (id.empty()) return std::nullopt;
    // The run call is sent to both object paths; a call to a path that does not exist only fails,
    // with its error discarded by run().
    for (const std::string path : {"/" + id, "/Scripting/Script" + id})
        run("gdbus call --session --dest org.kde.KWin --object-path " + path + " --method org.kde.kwin.Script.run");
    std::optional<std::vector<std::string>> titles;
    // The whole log is reread on each try for up to ten seconds; the first line carrying the
    // marker decides, a non-array after it means try again, and entries that are not strings are
    // skipped. titles stays nullopt if no such line appears.
    eventually([&] {
        std::ifstream in(dir_ / "kwin.log");
        std::string line;
        while (std::getline(in, line)) {
            const size_t at = line.find(marker);
            if (at == std::string::npos) continue;
            const auto list = nlohmann::json::parse(line.substr(at + marker.size()), nullptr, false);
            if (!list.is_array()) return false;
            titles.emplace();
            for (const auto& t : list)
                if (t.is_string()) titles->push_back(t.get<std::string>());
            return true;
        }
        return false;
    }, std::chrono::seconds(10));
    // Unloaded whether or not the titles came, so the script does not stay loaded.
    run(scripting + "unloadScript " + plugin);
    return titles;
}

}  // namespace zarn::test
