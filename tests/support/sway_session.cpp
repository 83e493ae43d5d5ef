/*
 * Starts a headless sway in a fresh folder under /tmp and waits until both its Wayland socket and
 * its IPC socket appear there, keeping the reason in error_ when a step fails. The folder is the
 * session's XDG_RUNTIME_DIR and HOME, holds the generated config and sway.log, and its path is
 * what client_env, run and swaymsg hand to clients. Under root, sway runs as a dedicated system
 * user that owns the folder and the config. The destructor stops sway, kills whatever still
 * carries this folder as its XDG_RUNTIME_DIR, and then removes the folder.
 */
#include "support/sway_session.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "support/eventually.h"
#include "support/spawn_tied.h"

namespace zarn::test {
namespace {

constexpr const char* kTestUser = "zarn-wl-test";

// The unprivileged user sway runs as under root, created the first time.
std::optional<std::pair<uid_t, gid_t>> test_user(std::string& error) {
    // When not root, no user switch is needed and error is left untouched.
    if (geteuid() != 0) return std::nullopt;
    // The outcome of useradd is not read; the second lookup below decides whether it worked.
    if (!getpwnam(kTestUser)) {
        const std::string command = std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                                    kTestUser + " >/dev/null 2>&1";
        (void)std::system(command.c_str());
    }
    const passwd* user = getpwnam(kTestUser);
    if (!user) {
        error = "cannot create the unprivileged user sway needs (useradd failed)";
        return std::nullopt;
    }
    return std::make_pair(user->pw_uid, user->pw_gid);
}

}  // namespace

SwaySession::SwaySession(int width, int height) {
    char pattern[] = "/tmp/zarn-sway-XXXXXX";
    if (!mkdtemp(pattern)) {
        error_ = "cannot make a runtime folder";
        return;
    }
    dir_ = pattern;
    // test_user writes error_ only on failure, so an empty error_ here means the user, or nullopt
    // when not root, can be used.
    const auto user = test_user(error_);
    if (!error_.empty()) return;
    std::ofstream(dir_ / "config") << "output HEADLESS-1 resolution " << width << "x" << height
                                   << "\ndefault_border none\ndefault_floating_border none\n";
    // sway runs as that user, so it must be able to create its sockets in a folder root made and
    // read the config there.
    if (user) {
        (void)!chown(dir_.c_str(), user->first, user->second);
        (void)!chown((dir_ / "config").c_str(), user->first, user->second);
    }
    const std::string log = (dir_ / "sway.log").string();
    std::FILE* log_file = std::fopen(log.c_str(), "w");
    SpawnOptions options;
    // A non-empty env replaces this process's environment entirely, so only these variables reach
    // sway.
    options.env = {"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string(),
                   "PATH=/usr/local/bin:/usr/bin:/bin", "WLR_BACKENDS=headless",
                   "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"};
    // Without a log file, sway's output and errors go to /dev/null.
    if (log_file) options.fds = {{fileno(log_file), 1}, {fileno(log_file), 2}};
    options.user = user;
    sway_ = spawn_tied({"sway", "-c", (dir_ / "config").string()}, options);
    if (log_file) std::fclose(log_file);
    const bool up = eventually(
        [&] {
            int status = 0;
            // A sway that has exited or never started also ends the wait, with up true but the
            // sockets possibly missing, which the check after the wait catches.
            if (sway_ <= 0 || waitpid(sway_, &status, WNOHANG) == sway_) return true;
            for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
                const std::string name = entry.path().filename().string();
                // Keeps the wayland-N socket but skips its wayland-N.lock file.
                if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos)
                    wayland_socket_ = entry.path().string();
                if (name.rfind("sway-ipc.", 0) == 0) ipc_socket_ = entry.path().string();
            }
            return !wayland_socket_.empty() && !ipc_socket_.empty();
        },
        std::chrono::seconds(30));
    if (!up || wayland_socket_.empty() || ipc_socket_.empty()) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only the first 2000 characters of the log go into the message.
        error_ = "sway did not start (apt-get install sway): " + text.substr(0, 2000);
    }
}

SwaySession::~SwaySession() {
    stop_process(sway_);
    // What sway started for itself (its X server, a background) ends with it.
    if (!dir_.empty()) kill_processes_with_env("XDG_RUNTIME_DIR=" + dir_.string());
    // The folder is removed only after the processes using it are gone.
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::map<std::string, std::optional<std::string>> SwaySession::client_env() const {
    // Clients look for the socket in XDG_RUNTIME_DIR whatever WAYLAND_DISPLAY says.
    return {{"WAYLAND_DISPLAY", std::filesystem::path(wayland_socket_).filename().string()},
            {"XDG_RUNTIME_DIR", dir_.string()},
            {"SWAYSOCK", ipc_socket_},
            {"DISPLAY", std::nullopt},
            {"XDG_SESSION_TYPE", "wayland"},
            {"XDG_CURRENT_DESKTOP", std::nullopt}};
}

std::string SwaySession::run(const std::string& command) const {
    // The command's standard error is dropped, so only its standard output comes back.
    return command_output(env_prefix(client_env()) + " " + command + " 2>/dev/null");
}

std::string SwaySession::swaymsg(const std::string& arguments) const {
    // Only SWAYSOCK is set for swaymsg, with the socket path single-quoted for the shell.
    return command_output("SWAYSOCK='" + ipc_socket_ + "' swaymsg " + arguments + " 2>/dev/null");
}

}  // namespace zarn::test
