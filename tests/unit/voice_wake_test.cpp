// The offline wake phrase: the spotter on recorded speech of several voices (the phrase, near
// misses, silence and noise), the command cut at the speaker's pause and sent to the scripted
// transcription service, and the listener's microphone handling. The recordings are made by
// Flite's voices at test time (espeak-ng's voice is too unlike a person for the acoustic model).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>

#include "app/make_app.h"
#include "common/atomic_file.h"
#include "common/task_runner.h"
#include "config/settings_store.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/test_app.h"
#include "support/test_home.h"
#include "voice/keyword_spotter.h"
#include "voice/voice_commands.h"
#include "voice/wake_listener.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

// The four Flite voices that say every phrase and every other sentence, so the first test hears 16
// phrases and 36 others.
constexpr const char* kVoices[] = {"kal16", "awb", "rms", "slt"};

// The sample count is seconds times kMicrophoneRate, truncated toward zero; every sample is zero.
std::vector<int16_t> silence(double seconds) {
    return std::vector<int16_t>(static_cast<size_t>(seconds * kMicrophoneRate), 0);
}

// What Flite says in `voice`, as 16 kHz samples, with half a second of quiet before.
std::vector<int16_t> spoken(const std::string& voice, const std::string& text) {
    // The directory is static, so one lives for the whole run. Each call overwrites the same
    // speech.wav and reads it back before returning. The text and the path go inside single quotes
    // for the shell, so neither may hold a single quote.
    static TempDir dir;
    const auto file = dir.path() / "speech.wav";
    const std::string command = "flite -voice " + voice + " -t '" + text + "' -o '" + file.string() + "'";
    // A failed run records a test failure but returns an empty recording, so the calling test
    // keeps going and counts that sentence as not heard.
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "flite could not speak (scripts/install-deps.sh installs it)";
        return {};
    }
    std::string wav;
    EXPECT_EQ(read_whole_file(file, wav), 0);
    // The samples begin after the "data" chunk id and its four-byte length, hence data + 8. The
    // search takes the first "data" in the file.
    const size_t data = wav.find("data");
    EXPECT_NE(data, std::string::npos);
    // Byte 24 of a canonical WAV header holds the sample rate. Samples at any other rate would
    // reach the spotter at the wrong speed.
    EXPECT_EQ(wav.substr(24, 4), std::string("\x80\x3e\0\0", 4)) << "Flite's voices speak at 16 kHz";
    std::vector<int16_t> samples = silence(0.5);
    // Each sample is rebuilt from two little-endian bytes. Both bytes go through uint8_t so the
    // low byte is not sign-extended into the high one. A trailing odd byte is dropped by the at +
    // 1 < size test.
    for (size_t at = data + 8; at + 1 < wav.size(); at += 2)
        samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(wav[at]) | static_cast<uint8_t>(wav[at + 1]) << 8));
    return samples;
}

// Appends b to a copy of a (or to a moved temporary), so recordings chain as phrase + command +
// silence.
std::vector<int16_t> operator+(std::vector<int16_t> a, const std::vector<int16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A microphone that hears a recording and then ends.
class RecordedSource final : public SampleSource {
  public:
    explicit RecordedSource(std::vector<int16_t> samples) : samples_(std::move(samples)) {}
    // Copies up to into.size() samples from where the last read stopped. Once everything has been
    // handed out it returns 0, and that is how the recording ends.
    Result<size_t> read(std::span<int16_t> into) override {
        const size_t n = std::min(into.size(), samples_.size() - at_);
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
        at_ += n;
        return n;
    }

  private:
    std::vector<int16_t> samples_;
    // The index of the next unread sample. It never passes samples_.size(), because n is clipped
    // to what remains.
    size_t at_ = 0;
};

// How many times the spotter hears the phrase in a recording (followed by a second of quiet,
// as a live microphone always goes on).
int spotted(KeywordSpotter& spotter, const std::vector<int16_t>& samples) {
    // One spotter is reused for every voice and sentence, so it is reset first; a half-heard
    // phrase from the last recording cannot then count here.
    spotter.reset();
    const auto all = samples + silence(1);
    int hits = 0;
    // Feeds 1600 samples at a time, the last piece shorter, and adds up the hits feed reports for
    // each piece.
    for (size_t at = 0; at < all.size(); at += 1600)
        hits += spotter.feed(std::span(all).subspan(at, std::min<size_t>(1600, all.size() - at)));
    return hits;
}

// Collects events from callbacks that may run on the listener's thread. The mutex guards the
// vector, and all() returns a copy so a test reads a stable snapshot.
struct Emitted {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    void add(const std::string& name, const json& payload) {
        std::lock_guard lock(mutex);
        events.emplace_back(name, payload);
    }
    std::vector<std::pair<std::string, json>> all() {
        std::lock_guard lock(mutex);
        return events;
    }
};

}  // namespace

TEST(WakePhrase, SpotsThePhraseInEveryVoiceAndAlmostNeverAnythingElse) {
    auto spotter = KeywordSpotter::create();
    ASSERT_TRUE(spotter) << spotter.error();
    const char* phrases[] = {"hey zarn", "hey zarn, open my files", "hey zarn what time is it",
                             "hey zarn, take a screenshot"};
    const char* others[] = {"hey darn, open my files", "hey barn", "hey john, what time is it",
                            "the car is in the barn", "open my files", "hey sarah",
                            "zoom in on the map", "hey there, how are you", "are you there"};
    // A phrase counts as heard only when the spotter fires exactly once, so a double hit is a
    // miss. For the others any hit at all is a false alarm.
    int heard = 0, phrases_said = 0, false_alarms = 0, others_said = 0;
    std::string missed, alarms;
    for (const char* voice : kVoices) {
        for (const char* phrase : phrases) {
            ++phrases_said;
            if (spotted(**spotter, spoken(voice, phrase)) == 1) ++heard;
            else missed += std::string(voice) + ": " + phrase + "\n";
        }
        for (const char* other : others) {
            ++others_said;
            if (spotted(**spotter, spoken(voice, other)) > 0) {
                ++false_alarms;
                alarms += std::string(voice) + ": " + other + "\n";
            }
        }
    }
    // The tallies are printed on every run so drift shows up before the bounds below fail.
    std::printf("wake phrase heard %d of %d; false alarms %d of %d\n%s", heard, phrases_said,
                false_alarms, others_said, alarms.c_str());
    // At the chosen threshold one phrase in sixteen goes unheard (one voice, right before a
    // command) and one near miss passes ("hey sarah" in one voice); anything worse means the
    // threshold or the pronunciation has drifted.
    EXPECT_GE(heard, phrases_said - 1) << missed;
    EXPECT_LE(false_alarms, 1) << alarms;

    // Quiet and noise are never the phrase.
    std::mt19937 random(7);
    // Gaussian hiss with a standard deviation of 6000, clamped into the signed 16-bit range; ten
    // seconds of it.
    std::normal_distribution<double> hiss(0, 6000);
    std::vector<int16_t> noise(10 * kMicrophoneRate);
    for (auto& s : noise) s = static_cast<int16_t>(std::clamp(hiss(random), -32767.0, 32767.0));
    EXPECT_EQ(spotted(**spotter, silence(10)), 0);
    EXPECT_EQ(spotted(**spotter, noise), 0);
}

TEST(WakePhrase, TheCommandIsCutAtThePauseAndTranscribedByTheService) {
    TempDir home;
    FakeServer fake;
    ConfigContext ctx;
    ctx.home = home.path();
    ctx.credentials = memory_credential_store();
    const std::string url = fake.url();
    // The environment lookup points the transcription client at the fake server and supplies a
    // key. Every other name reads as unset.
    ctx.getenv = [url](const char* name) -> const char* {
        if (std::string(name) == "OPENAI_BASE_URL") return url.c_str();
        if (std::string(name) == "OPENAI_API_KEY") return "sk-wake";
        return nullptr;
    };
    auto app = make_app(ctx, load_config(ctx), Shell{});
    // The fake answers every transcription request with this text, which must come back unchanged
    // in the wakeCommand event.
    fake.script("/v1/audio/transcriptions", json_response({{"text", "Open my files."}}));

    auto spotter = KeywordSpotter::create();
    ASSERT_TRUE(spotter) << spotter.error();
    // The phrase, the command after a short breath, a long pause, then talk that is no command.
    const auto command = spoken("rms", "open my files");
    RecordedSource microphone(spoken("rms", "hey zarn") + command + silence(3) +
                              spoken("rms", "and this is not for you"));
    Emitted emitted;
    WakeCallbacks callbacks;
    callbacks.emit = [&](const std::string& name, const json& payload) { emitted.add(name, payload); };
    callbacks.transcribe = [&](const std::string& wav, const std::string& language) {
        return transcribe_audio(*app, wav, language);
    };
    listen_for_wake_phrase(microphone, **spotter, "en-GB", callbacks, std::stop_token{});

    const auto events = emitted.all();
    // Exactly two events, wake then command. The talk after the long pause holds no phrase, so it
    // adds nothing.
    ASSERT_EQ(events.size(), 2u) << json(events).dump();
    EXPECT_EQ(events[0].first, "voice:wake");
    EXPECT_EQ(events[1], std::make_pair(std::string("voice:wakeCommand"), json{{"text", "Open my files."}}));

    ASSERT_EQ(fake.requests("/v1/audio/transcriptions").size(), 1u);
    const RecordedRequest sent = fake.requests("/v1/audio/transcriptions")[0];
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-wake");
    std::map<std::string, RecordedPart> parts;
    for (const RecordedPart& part : sent.parts) parts[part.name] = part;
    // The listener was given "en-GB", and only "en" reaches the service.
    EXPECT_EQ(parts["language"].content, "en");
    EXPECT_EQ(parts["file"].filename, "audio.wav");
    const std::string& wav = parts["file"].content;
    // 44 is the size of a canonical WAV header; everything after it is samples.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The command and the second of quiet that ended it, give or take the spotter's delay and
    // a step: never the talk after the long pause.
    const double seconds = static_cast<double>(wav.size() - 44) / 2 / kMicrophoneRate;
    const double said = static_cast<double>(command.size()) / kMicrophoneRate;
    EXPECT_GT(seconds, said - 0.5 + 0.9);
    EXPECT_LT(seconds, said + 1.5);
}

// Two wakes: the first is followed only by silence, the second by a command whose transcription
// fails.
TEST(WakePhrase, AFailedTranscriptionIsAnErrorAndNobodySpeakingIsAnEmptyCommand) {
    auto spotter = KeywordSpotter::create();
    ASSERT_TRUE(spotter) << spotter.error();
    int transcribed = 0;
    Emitted emitted;
    WakeCallbacks callbacks;
    callbacks.emit = [&](const std::string& name, const json& payload) { emitted.add(name, payload); };
    callbacks.transcribe = [&](const std::string&, const std::string&) {
        ++transcribed;
        return Transcript{"", "No OpenAI API key set for Whisper"};
    };
    RecordedSource microphone(spoken("slt", "hey zarn") + silence(6) + spoken("slt", "hey zarn, open my files") + silence(2));
    listen_for_wake_phrase(microphone, **spotter, "en", callbacks, std::stop_token{});
    const auto events = emitted.all();
    // The expected order is wake, empty wakeCommand, wake, wakeError.
    ASSERT_EQ(events.size(), 4u) << json(events).dump();
    EXPECT_EQ(events[1], std::make_pair(std::string("voice:wakeCommand"), json{{"text", ""}}));
    EXPECT_EQ(events[3].first, "voice:wakeError");
    // fatal is false: a failed transcription is reported, but the listening goes on to the end of
    // the recording.
    EXPECT_EQ(events[3].second, (json{{"message", "No OpenAI API key set for Whisper"}, {"fatal", false}}));
    // Only the second wake reached the transcriber, so a wake with nobody speaking is answered as
    // an empty command without calling the service.
    EXPECT_EQ(transcribed, 1);
}

namespace {

// A live microphone: quiet at the device's pace until it is closed, or failing on request.
struct LiveMicrophone {
    // open counts live Sources: the constructor adds one and the destructor removes one, so tests
    // can see whether a stream is still held. fail makes every following read return an error.
    std::atomic<int> open{0};
    std::atomic<bool> fail{false};

    class Source final : public SampleSource {
      public:
        explicit Source(LiveMicrophone& owner) : owner_(owner) { ++owner_.open; }
        ~Source() override { --owner_.open; }
        Result<size_t> read(std::span<int16_t> into) override {
            if (owner_.fail) return make_error("The microphone stopped: device unplugged");
            // Sleeps for as long as the samples would take to arrive, for example 100 ms for 1600
            // samples at 16 kHz. The listener therefore runs at device pace, and stopping it has
            // to wait for a read to return.
            std::this_thread::sleep_for(std::chrono::milliseconds(into.size() * 1000 / kMicrophoneRate));
            std::fill(into.begin(), into.end(), 0);
            return into.size();
        }

      private:
        LiveMicrophone& owner_;
    };

    // Each call of the returned factory opens a new Source counted in open. It captures this, so
    // the LiveMicrophone must outlive every stream it opens.
    WakeListener::OpenMicrophone opener() {
        return [this]() -> Result<std::unique_ptr<SampleSource>> { return std::unique_ptr<SampleSource>(std::make_unique<Source>(*this)); };
    }
};

}  // namespace

TEST(WakePhrase, TheMicrophoneIsOpenOnlyWhileListening) {
    LiveMicrophone mic;
    TaskRunner tasks;
    Emitted emitted;
    WakeCallbacks callbacks;
    callbacks.emit = [&](const std::string& name, const json& payload) { emitted.add(name, payload); };
    callbacks.transcribe = [](const std::string&, const std::string&) { return Transcript{}; };
    WakeListener listener(mic.opener());
    ASSERT_TRUE(listener.available());

    ASSERT_TRUE(listener.start(tasks, "en", callbacks));
    EXPECT_TRUE(listener.listening());
    // A second start while listening still succeeds, and no second stream is opened.
    ASSERT_TRUE(listener.start(tasks, "en", callbacks));  // already listening: still one stream
    EXPECT_EQ(mic.open, 1);
    listener.stop();  // answers once the microphone is closed
    EXPECT_EQ(mic.open, 0);
    EXPECT_FALSE(listener.listening());

    // The device going away ends the listening with an error the page shows.
    ASSERT_TRUE(listener.start(tasks, "en", callbacks));
    // The next read fails. eventually keeps polling until the listener's task has noticed and
    // ended.
    mic.fail = true;
    ASSERT_TRUE(eventually([&] { return !listener.listening(); }));
    EXPECT_EQ(mic.open, 0);
    // A device error is fatal, unlike a failed transcription, and the microphone is closed.
    EXPECT_EQ(emitted.all().back(), std::make_pair(std::string("voice:wakeError"),
                                                   json{{"message", "The microphone stopped: device unplugged"}, {"fatal", true}}));
    // Cleared so the next start gets a working microphone.
    mic.fail = false;

    // Quitting ends it too.
    ASSERT_TRUE(listener.start(tasks, "en", callbacks));
    // Stopping the task runner ends the listening task as well and closes the stream.
    EXPECT_EQ(tasks.stop(), 0u);
    EXPECT_EQ(mic.open, 0);
    EXPECT_FALSE(listener.listening());

    // No microphone, or no model: the start fails and nothing stays open.
    TaskRunner more;
    // An opener that always fails; start must pass its message on unchanged.
    WakeListener deaf([]() -> Result<std::unique_ptr<SampleSource>> { return make_error("No microphone was found: connect one and try again"); });
    auto refused = deaf.start(more, "en", callbacks);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No microphone was found: connect one and try again");
    SpotterOptions missing;
    // A model directory that does not exist: the listener reports itself unavailable, and start
    // fails, naming the model, before any microphone is opened.
    missing.model_dir = "/nonexistent/model";
    WakeListener modelless(mic.opener(), missing);
    EXPECT_FALSE(modelless.available());
    auto no_model = modelless.start(more, "en", callbacks);
    ASSERT_FALSE(no_model);
    EXPECT_NE(no_model.error().find("pocketsphinx-en-us"), std::string::npos);
    EXPECT_EQ(mic.open, 0);
}

TEST(WakePhrase, TheCommandsStartAndStopTheListenerAndNeedAKeyForTranscription) {
    TempDir home;
    LiveMicrophone mic;
    // Shared so the getenv lambda, already handed to the app, sees the key appear later in the
    // test.
    auto with_key = std::make_shared<bool>(false);
    ConfigContext ctx;
    ctx.home = home.path();
    ctx.credentials = memory_credential_store();
    ctx.getenv = [with_key](const char* name) -> const char* {
        return *with_key && std::string(name) == "OPENAI_API_KEY" ? "sk-wake" : nullptr;
    };
    auto app = make_app(ctx, load_config(ctx), Shell{});
    // The app's listener is replaced by one on the fake microphone so open can be watched.
    app->wake = std::make_shared<WakeListener>(mic.opener());
    CommandTable table;
    register_voice_commands(table);
    const Bus bus = inline_bus(table, app);

    EXPECT_EQ(invoke(bus, "voice_wake_status", json{{"args", nullptr}}).value,
              (json{{"available", true}, {"listening", false}}));
    // Without a key, start is refused with advice to add one, and the microphone is never opened.
    const CommandAnswer refused = invoke(bus, "voice_wake_start", json{{"args", {{"lang", "en-US"}}}});
    EXPECT_EQ(refused.status, CommandAnswer::Status::Error);
    EXPECT_NE(refused.value.dump().find("add an OpenAI API key in Settings"), std::string::npos) << refused.value;
    EXPECT_EQ(mic.open, 0);

    *with_key = true;
    EXPECT_EQ(invoke(bus, "voice_wake_start", json{{"args", {{"lang", "en-US"}}}}).value, (json{{"listening", true}}));
    EXPECT_EQ(mic.open, 1);
    EXPECT_EQ(invoke(bus, "voice_wake_status", json{{"args", nullptr}}).value["listening"], true);
    EXPECT_EQ(invoke(bus, "voice_wake_stop", json{{"args", nullptr}}).value, (json{{"listening", false}}));
    EXPECT_EQ(mic.open, 0);
    // Stops the app's task runner so no listening task is left running when the test ends.
    app->tasks->stop();
}
