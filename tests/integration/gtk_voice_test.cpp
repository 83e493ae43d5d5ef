// Speech in the real desktop window: a private X server and a private PulseAudio server whose
// microphone hears what the test plays, the scripted fake as the transcription service and the
// core service. The window's web view has no speech recogniser and a media recorder that cannot
// record, so the page must capture raw samples and send them as WAV.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/atomic_file.h"
#include "support/desk_process.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/pulse_server.h"
#include "support/test_home.h"
#include "support/x_server.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPhrase = "What is the weather like today";

uint32_t le32(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
           static_cast<uint8_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1])
                                                                   << 8);
}

struct Loudness {
    double seconds = 0, peak = 0, rms = 0;
};

// The samples of 16-bit mono sound after a header of `header` bytes (44 in the WAV files the
// page writes, none in raw recordings).
Loudness measure(const std::string& wav, uint32_t rate, size_t header = 44) {
    Loudness out;
    const size_t count = (wav.size() - header) / 2;
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s = static_cast<int16_t>(le16(wav, header + i * 2)) / 32768.0;
        out.peak = std::max(out.peak, std::abs(s));
        sum += s * s;
    }
    out.seconds = static_cast<double>(count) / rate;
    out.rms = count ? std::sqrt(sum / count) : 0;
    return out;
}

// A window of the page, with everything the test needs around it.
struct Desk {
    XServer x;
    FakeServer fake;
    TempDir home;
    std::unique_ptr<DeskProcess> desk;
    std::string wid;

    void start(const std::string& pulse_address) {
        std::filesystem::create_directories(home.path() / ".zarn");
        ASSERT_TRUE(write_file_atomically(home.path() / ".zarn" / "desk-config.json",
                                          R"({"theme": "dark", "onboardingDone": true})"));
        desk = std::make_unique<DeskProcess>(
            std::map<std::string, std::optional<std::string>>{
                {"HOME", home.path().string()},
                {"DISPLAY", x.display()},
                {"ZARN_THEME", std::nullopt},
                {"PULSE_SERVER", pulse_address},
                {"OPENAI_BASE_URL", fake.url()},
                {"OPENAI_API_KEY", "sk-desktop-voice"},
                {"ZARN_ENDPOINT", fake.url()},
                {"ZARN_CORE_API_KEY", "desktop-core-key"}},
            std::vector<std::string>{"--with-web"});
        ASSERT_TRUE(eventually([&] {
            std::string found =
                run_with_display(x.display(), "xdotool search --name '^Zarn Vezu$'");
            wid = found.substr(0, found.find('\n'));
            return !wid.empty();
        })) << desk->stderr_text();
        // The page has painted once the window is no longer one flat colour.
        ASSERT_TRUE(eventually([&] { return spread(0, 0, 800, 640) > 8; })) << desk->stderr_text();
    }

    // A figure of one part of the window, computed by ImageMagick's fx expression `fx`.
    int figure(int x0, int y0, int w, int h, const std::string& fx, int failed) {
        const std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" +
                                 std::to_string(x0) + "+" + std::to_string(y0);
        std::string out = run_with_display(x.display(), "import -window " + wid + " -crop " + crop +
                                                            " -format '%[fx:" + fx + "]' info:");
        return out.empty() ? failed : std::atoi(out.c_str());
    }
    // Spread of the grey levels (0–255): text makes a flat background spread.
    int spread(int x0, int y0, int w, int h) {
        return figure(x0, y0, w, h, "int(255*standard_deviation.intensity)", -1);
    }
    // How much redder than blue the part is, in hundredths.
    int redness(int x0, int y0, int w, int h) {
        return figure(x0, y0, w, h, "int(100*(mean.r-mean.b))", -100);
    }

    // The microphone button sits at the same place in the 800 × 640 window whatever the theme.
    void click_microphone() {
        run_with_display(x.display(), "xdotool mousemove --window " + wid + " 670 84 click 1");
    }
    void click_wake() {
        run_with_display(x.display(), "xdotool mousemove --window " + wid + " 697 84 click 1");
    }

    void shoot(const std::string& name) {
        const auto shots = std::filesystem::path(ZARN_SOURCE_DIR) / "build" / "e2e-shots";
        std::filesystem::create_directories(shots);
        run_with_display(x.display(),
                         "import -window " + wid + " " + (shots / (name + ".png")).string());
    }
};

}  // namespace

TEST(DesktopVoice, MicrophoneButtonSendsRecordedSpeechAndTheAnswerAppears) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_FAIL() << "run under tests/support/with-keyring.sh (the test command does)";
    TempDir scratch;
    const std::string speech = (scratch.path() / "speech.wav").string();
    ASSERT_EQ(std::system(("espeak-ng -w '" + speech + "' '" + kPhrase + "'").c_str()), 0)
        << "espeak-ng makes the microphone's speech (scripts/install-deps.sh installs it)";
    PulseServer pulse;
    ASSERT_FALSE(pulse.address().empty()) << pulse.error();
    Desk d;
    ASSERT_FALSE(d.x.display().empty()) << d.x.error();
    d.fake.script("/v1/audio/transcriptions", json_response({{"text", kPhrase}}));
    d.start(pulse.address());
    if (HasFatalFailure()) return;
    EventReader events(d.desk->port(), d.desk->token());
    // Before the answer, the top of the conversation area is empty.
    const int empty_spread = d.spread(15, 160, 380, 100);

    d.click_microphone();
    ASSERT_TRUE(eventually([&] { return pulse.capture_streams() > 0; }, 30s))
        << "the page never opened the microphone\n"
        << d.desk->stderr_text();
    // Twice: the first time may start before the page's capture graph is connected.
    ASSERT_TRUE(pulse.play(speech));
    ASSERT_TRUE(pulse.play(speech));
    d.shoot("gtk-voice-listening-dark");
    d.click_microphone();

    ASSERT_TRUE(d.fake.wait_for_requests("/v1/audio/transcriptions", 1, std::chrono::seconds(30)))
        << d.desk->stderr_text();
    const RecordedRequest sent = d.fake.requests("/v1/audio/transcriptions").at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-desktop-voice");
    // By name: the fake's multipart reader keeps the parts sorted by name, not in sent order.
    std::map<std::string, RecordedPart> parts;
    for (const RecordedPart& part : sent.parts) parts[part.name] = part;
    ASSERT_EQ(sent.parts.size(), 3u);
    ASSERT_EQ(parts.count("file"), 1u);
    const RecordedPart& file = parts["file"];
    EXPECT_EQ(file.filename, "audio.wav");
    EXPECT_EQ(file.content_type, "audio/wav");
    EXPECT_EQ(parts["model"].content, "whisper-1");
    EXPECT_EQ(parts["language"].content, "en");
    const std::string& wav = file.content;
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le16(wav, 20), 1);       // PCM
    EXPECT_EQ(le16(wav, 22), 1);       // mono
    EXPECT_EQ(le32(wav, 24), 16000u);  // rate
    EXPECT_EQ(le16(wav, 34), 16);      // bits
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    const Loudness heard = measure(wav, 16000);
    // Two phrases of about 1.7 s each, really heard: espeak-ng speaks near full scale.
    EXPECT_GT(heard.seconds, 2.5);
    EXPECT_GT(heard.peak, 0.2) << "rms " << heard.rms;
    EXPECT_GT(heard.rms, 0.01);

    // The transcript goes to the agent, whose answer streams into the window.
    ASSERT_TRUE(events.wait_for([](const std::string& name, const json& payload) {
        return name == "agent:event" && payload.value("type", "") == "done";
    }));
    ASSERT_TRUE(d.fake.wait_for_requests("/api/chat/stream", 1, std::chrono::seconds(5)));
    EXPECT_NE(d.fake.requests("/api/chat/stream").at(0).body.find(kPhrase), std::string::npos);
    int answered_spread = 0;
    EXPECT_TRUE(eventually(
        [&] { return (answered_spread = d.spread(15, 160, 380, 100)) > empty_spread + 10; }, 30s))
        << "before " << empty_spread << ", after " << answered_spread;
    d.shoot("gtk-voice-answer-dark");
}

TEST(DesktopVoice, WithoutASoundServerTheMicrophoneButtonSaysSo) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_FAIL() << "run under tests/support/with-keyring.sh (the test command does)";
    TempDir nowhere;
    Desk d;
    ASSERT_FALSE(d.x.display().empty()) << d.x.error();
    // A server address where no server listens: the web view finds no capture device.
    d.start("unix:" + (nowhere.path() / "native").string());
    if (HasFatalFailure()) return;
    const int before = d.redness(20, 118, 760, 26);
    d.click_microphone();
    // The voice error bubble, tinted red, hangs below the input row.
    int after = 0;
    EXPECT_TRUE(eventually([&] { return (after = d.redness(20, 118, 760, 26)) > before + 3; }, 30s))
        << "before " << before << ", after " << after;
    d.shoot("gtk-voice-no-sound-server-dark");
    EXPECT_TRUE(d.fake.requests("/v1/audio/transcriptions").empty());
}

TEST(DesktopVoice, AnAnswerInVoiceModeIsSpokenByTheWindowsOwnSynthesiser) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_FAIL() << "run under tests/support/with-keyring.sh (the test command does)";
    PulseServer pulse;
    ASSERT_FALSE(pulse.address().empty()) << pulse.error();
    Desk d;
    ASSERT_FALSE(d.x.display().empty()) << d.x.error();
    d.start(pulse.address());
    if (HasFatalFailure()) return;
    TempDir scratch;
    const std::string recording = (scratch.path() / "speaker.raw").string();
    ASSERT_TRUE(pulse.start_recording(recording));
    EventReader events(d.desk->port(), d.desk->token());

    const InvokeResult started = d.desk->invoke(
        "agent_start", {{"message", "Say hello"}, {"provider", "zarn-auto"}, {"model", "auto"},
                        {"mode", "voice"}, {"existingMessages", json::array()}});
    ASSERT_EQ(started.status, 200) << started.body.dump();
    ASSERT_TRUE(events.wait_for([](const std::string& name, const json& payload) {
        return name == "agent:event" && payload.value("type", "") == "voice_speak";
    })) << d.desk->stderr_text();
    // The web view's synthesiser plays into the sound server while it speaks, and lets go of
    // its stream once the utterance has ended.
    ASSERT_TRUE(eventually([&] { return pulse.playback_streams() > 0; }, 30s))
        << "nothing was spoken\n" << d.desk->stderr_text();
    ASSERT_TRUE(eventually([&] { return pulse.playback_streams() == 0; }, 60s))
        << "the utterance never ended";
    pulse.stop_recording();

    std::string heard;
    ASSERT_EQ(read_whole_file(recording, heard, 64u << 20), 0);
    const Loudness spoken = measure(heard, 16000, 0);
    // "Hello from Zarn Core." takes a second or more, clearly audible.
    EXPECT_GT(spoken.peak, 0.1) << "rms " << spoken.rms << ", " << spoken.seconds << " s";
    EXPECT_GT(spoken.rms, 0.005);
}

TEST(DesktopVoice, TheWakePhraseHeardOfflineSendsTheCommandThatFollows) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_FAIL() << "run under tests/support/with-keyring.sh (the test command does)";
    TempDir scratch;
    const std::string speech = (scratch.path() / "wake.wav").string();
    // Flite's voice, not espeak-ng's: the offline spotter's model knows human-like voices.
    ASSERT_EQ(std::system(("flite -voice rms -t 'hey zarn, open my files' -o '" + speech + "'").c_str()), 0)
        << "flite makes the spoken phrase (scripts/install-deps.sh installs it)";
    PulseServer pulse;
    ASSERT_FALSE(pulse.address().empty()) << pulse.error();
    Desk d;
    ASSERT_FALSE(d.x.display().empty()) << d.x.error();
    d.fake.script("/v1/audio/transcriptions", json_response({{"text", "Open my files."}}));
    d.start(pulse.address());
    if (HasFatalFailure()) return;
    EventReader events(d.desk->port(), d.desk->token());
    // Where the assistant's answer will show, under the user's message.
    const int empty_spread = d.spread(15, 215, 380, 50);

    d.click_wake();
    // The backend, not the web view, opens the microphone: the web view has no recogniser.
    ASSERT_TRUE(eventually([&] { return pulse.capture_streams() > 0; }, 30s))
        << "the wake phrase listener never opened the microphone\n"
        << d.desk->stderr_text();
    d.shoot("gtk-wake-listening-dark");
    ASSERT_TRUE(pulse.play(speech));
    ASSERT_TRUE(events.wait_for([](const std::string& name, const json&) { return name == "voice:wake"; }))
        << "the phrase was not heard\n" << d.desk->stderr_text();

    ASSERT_TRUE(d.fake.wait_for_requests("/v1/audio/transcriptions", 1, std::chrono::seconds(30)))
        << d.desk->stderr_text();
    const RecordedRequest sent = d.fake.requests("/v1/audio/transcriptions").at(0);
    std::map<std::string, RecordedPart> parts;
    for (const RecordedPart& part : sent.parts) parts[part.name] = part;
    EXPECT_EQ(parts["file"].filename, "audio.wav");
    ASSERT_GT(parts["file"].content.size(), 44u);
    const Loudness command = measure(parts["file"].content, 16000);
    // "open my files" and the second of quiet that ended it: well under the 15 s cap.
    EXPECT_GT(command.seconds, 1.2);
    EXPECT_LT(command.seconds, 5.0);
    EXPECT_GT(command.peak, 0.1);

    // The page sends the command as the user's message, in the voice mode, and shows the answer.
    ASSERT_TRUE(events.wait_for([](const std::string& name, const json& payload) {
        return name == "agent:event" && payload.value("type", "") == "done";
    })) << d.desk->stderr_text();
    const std::string asked = d.fake.requests("/api/chat/stream").at(0).body;
    EXPECT_NE(asked.find("open my files."), std::string::npos) << asked.substr(0, 2000);
    EXPECT_NE(asked.find("You are Zarn in voice mode"), std::string::npos);
    int answered_spread = 0;
    EXPECT_TRUE(eventually(
        [&] { return (answered_spread = d.spread(15, 215, 380, 50)) > empty_spread + 10; }, 30s))
        << "before " << empty_spread << ", after " << answered_spread;
    d.shoot("gtk-wake-answer-dark");

    // Turned off, the microphone is released.
    d.click_wake();
    EXPECT_TRUE(eventually([&] { return pulse.capture_streams() == 0; }, 30s));
}
