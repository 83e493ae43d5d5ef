#include "support/pulse_server.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "support/spawn_tied.h"

extern char** environ;

namespace zarn::test {

PulseServer::PulseServer() {
    const std::string dir = dir_.path().string();
    const std::string socket = dir + "/native";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        // No session bus either: a server claims its name there, and a second private server
        // on the same bus (tests running side by side) would see it and quit.
        if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 &&
            std::strncmp(*e, "PULSE_", 6) != 0 && std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0)
            env.push_back(*e);
    // Its runtime files and cookie stay in the private folder, away from any user's server.
    env.push_back("HOME=" + dir);
    env.push_back("XDG_RUNTIME_DIR=" + dir);
    // -n: none of the system's configuration, only the modules named here.
    pid_ = spawn_tied(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
         "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
         "module-null-sink sink_name=speaker", "-L",
         "module-remap-source master=speaker.monitor source_name=mic"},
        {{}, env});
    if (pid_ <= 0) {
        error_ = "cannot start pulseaudio";
        return;
    }
    address_ = "unix:" + socket;
    for (int i = 0; i < 600; ++i) {
        if (run("pactl info").find("Server Name") != std::string::npos) {
            run("pactl set-default-source mic");
            run("pactl set-default-sink speaker");
            return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    address_.clear();
    error_ = "pulseaudio did not start (scripts/install-deps.sh installs it)";
}

PulseServer::~PulseServer() {
    stop_recording();
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

std::string PulseServer::run(const std::string& command) const {
    std::string full = "PULSE_SERVER=" + address_ + " " + command + " 2>/dev/null";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return "";
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
    return out;
}

bool PulseServer::play(const std::string& file) const {
    if (address_.empty()) return false;
    std::string full = "PULSE_SERVER=" + address_ + " paplay -d speaker '" + file + "'";
    return std::system(full.c_str()) == 0;
}

int PulseServer::client_streams(const std::string& kind) const {
    // One line per stream: index, sink or source index, client, driver, sample spec. The mic's
    // own link to the speaker's monitor has no client ("-").
    std::istringstream lines(run("pactl list short " + kind));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, device, client;
        fields >> index >> device >> client;
        if (!client.empty() && client != "-") ++count;
    }
    return count;
}

int PulseServer::capture_streams() const { return client_streams("source-outputs"); }

int PulseServer::playback_streams() const { return client_streams("sink-inputs"); }

bool PulseServer::start_recording(const std::string& file) {
    if (address_.empty() || recorder_ > 0) return false;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PULSE_SERVER=", 13) != 0) env.push_back(*e);
    env.push_back("PULSE_SERVER=" + address_);
    recorder_ = spawn_tied({"parec", "-d", "speaker.monitor", "--raw", "--format=s16le",
                            "--rate=16000", "--channels=1", "--latency-msec=50", file},
                           {{}, env});
    if (recorder_ <= 0) return false;
    // The recorder counts as a capture stream once it really records.
    for (int i = 0; i < 600; ++i) {
        if (capture_streams() > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void PulseServer::stop_recording() {
    if (recorder_ <= 0) return;
    kill(recorder_, SIGINT);
    waitpid(recorder_, nullptr, 0);
    recorder_ = -1;
}

}  // namespace zarn::test
