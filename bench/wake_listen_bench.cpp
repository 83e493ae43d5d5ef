// What listening for "Hey Zarn" costs: the backend binary (`zarn-desk --web`) with a private
// sound server whose microphone hears the phrase spoken over and over, CPU of the process over
// ten seconds while it listens against ten seconds idle in the same run. Goal: listening adds
// less than 10 % of one core.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "support/desk_process.h"
#include "support/pulse_server.h"
#include "support/test_home.h"
#include "voice/wake_listener.h"

using namespace zarn::test;

namespace {

// User and system CPU time of a process and its threads, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

double share_of_a_core(pid_t pid, std::chrono::seconds span) {
    const double before = cpu_seconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 100.0 * (cpu_seconds(pid) - before) / wall;
}

}  // namespace

int main() {
    TempDir scratch;
    const std::string phrase = (scratch.path() / "phrase.wav").string();
    if (std::system(("flite -voice rms -t 'hey zarn, open my files' -o '" + phrase + "'").c_str()) != 0) {
        std::fprintf(stderr, "flite is needed (scripts/install-deps.sh installs it)\n");
        return 1;
    }
    // A pause after each phrase, so each command ends and the spotter listens again.
    const std::string pause = (scratch.path() / "pause.wav").string();
    {
        std::ofstream out(pause, std::ios::binary);
        const std::vector<int16_t> quiet(2 * 16000, 0);
        out << zarn::wav_file(quiet, 16000);
    }
    PulseServer pulse;
    if (pulse.address().empty()) {
        std::fprintf(stderr, "%s\n", pulse.error().c_str());
        return 1;
    }
    TempDir home;
    // A key, so listening may start; the transcription service is a closed loopback port, so
    // each command fails at once and the spotter listens again.
    DeskProcess desk({{"HOME", home.path().string()},
                      {"PULSE_SERVER", pulse.address()},
                      {"OPENAI_API_KEY", "sk-bench"},
                      {"OPENAI_BASE_URL", "http://127.0.0.1:9"}});

    std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up work settle
    const double idle = share_of_a_core(desk.pid(), std::chrono::seconds(10));

    EventReader events(desk.port(), desk.token());
    const InvokeResult started = desk.invoke("voice_wake_start", {{"lang", "en-US"}});
    if (started.status != 200) {
        std::fprintf(stderr, "voice_wake_start failed: %s\n", started.body.dump().c_str());
        return 1;
    }
    // Speech keeps arriving while the figure is taken, so the spotter always has work.
    std::atomic<bool> talking{true};
    std::thread speaker([&] {
        while (talking) (void)(pulse.play(phrase) && pulse.play(pause));
    });
    const double listening = share_of_a_core(desk.pid(), std::chrono::seconds(10));
    talking = false;
    speaker.join();
    (void)desk.invoke("voice_wake_stop", nullptr);
    size_t heard = 0;
    for (const auto& [name, payload] : events.events()) heard += name == "voice:wake";

    std::printf("backend idle:      %5.1f %% of one core\n", idle);
    std::printf("listening (talk):  %5.1f %% of one core\n", listening);
    std::printf("listening costs:   %5.1f %% of one core (goal < 10)\n", listening - idle);
    std::printf("phrases heard while measuring: %zu\n", heard);
    return 0;
}
