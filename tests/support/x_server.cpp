#include "support/x_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

extern char** environ;

namespace zarn::test {

std::string run_with_display(const std::string& display, const std::string& command) {
    std::string full = "DISPLAY=" + display + " " + command + " 2>/dev/null";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return "";
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
    return out;
}

XServer::XServer(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 0x1 /* O_WRONLY */, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0x1, 0);
    std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) {
        error_ = "Xvfb is not installed (scripts/install-deps.sh installs it)";
        xvfb_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (xvfb_ > 0 && poll(&p, 1, 30000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        if (error_.empty()) error_ = "Xvfb did not report its display";
        return;
    }
    display_ = ":" + number;
    std::string env_display = "DISPLAY=" + display_;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env_display.data());
    envp.push_back(nullptr);
    std::string wm = "openbox", sm = "--sm-disable";
    char* wm_argv[] = {wm.data(), sm.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", 0x1, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", 0x1, 0);
    if (posix_spawnp(&wm_, "openbox", &quiet, nullptr, wm_argv, envp.data()) != 0) {
        error_ = "openbox is not installed";
        wm_ = -1;
    }
    posix_spawn_file_actions_destroy(&quiet);
    // The window manager is ready once it announces itself on the root window.
    for (int i = 0; i < 600 && wm_ > 0; ++i) {
        if (run_with_display(display_, "xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (error_.empty()) error_ = "openbox did not start";
}

XServer::~XServer() {
    for (pid_t pid : {wm_, xvfb_}) {
        if (pid <= 0) continue;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace zarn::test
