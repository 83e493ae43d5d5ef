/*
 * Runs the offline wake-phrase loop and manages the one session that owns it.
 * listen_for_wake_phrase reads tenth-of-a-second chunks and feeds them to the spotter until it
 * fires. It then gathers the following chunks into a command, judging speech against a tracked
 * room level, and passes the command as a WAV file to the transcribe callback. WakeListener::start
 * moves the spotter and microphone into a task, and the Session shared with that task carries the
 * stop request and the ended flag that stop() waits on.
 */
#include "voice/wake_listener.h"

#include <cmath>
#include <vector>

#include "common/log.h"
#include "common/task_runner.h"

namespace zarn {

using nlohmann::json;

namespace {

// A tenth of a second: the listener's step, and the longest a stop waits for a read.
constexpr size_t kChunk = kMicrophoneRate / 10;
// Every chunk read adds this much time toward the cut, even a short final read.
constexpr std::chrono::milliseconds kChunkTime{100};
// Below this root-mean-square level (about -40 dBFS) nothing counts as speech, however quiet
// the room.
constexpr double kQuietestSpeech = 0.01;

// Root-mean-square of the samples as a fraction of full scale; a constant 3277 gives about 0.1,
// and an empty span gives 0 instead of dividing by zero.
double level(std::span<const int16_t> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / samples.size()) / 32768.0;
}

void put_le(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

// Builds the 44-byte header, then the samples; for one second at 16000 Hz the data is 32000 bytes,
// the RIFF size 32036 and the byte rate 32000.
std::string wav_file(std::span<const int16_t> samples, int rate) {
    const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    std::string out = "RIFF";
    put_le(out, 36 + data, 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, 1, 2);  // mono
    put_le(out, static_cast<uint32_t>(rate), 4);
    put_le(out, static_cast<uint32_t>(rate) * 2, 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, data, 4);
    for (int16_t s : samples) put_le(out, static_cast<uint16_t>(s), 2);
    return out;
}

void listen_for_wake_phrase(SampleSource& source, KeywordSpotter& spotter,
                            const std::string& language, const WakeCallbacks& callbacks,
                            std::stop_token token, const CommandCut& cut) {
    std::vector<int16_t> chunk(kChunk);
    // The room's own level, followed slowly upwards and at once downwards, so a fan or a hum
    // does not keep a command open forever.
    std::optional<double> room;
    bool in_command = false;
    std::vector<int16_t> command;
    std::chrono::milliseconds heard{0}, quiet{0};
    bool spoke = false;

    // Resets the spotter before phrase spotting resumes; a command with no speech emits empty text
    // without calling transcribe, which runs on this thread, so no chunks are read while it waits.
    auto finish_command = [&] {
        in_command = false;
        spotter.reset();
        if (!spoke) {
            callbacks.emit("voice:wakeCommand", json{{"text", ""}});
            return;
        }
        const Transcript said = callbacks.transcribe(wav_file(command, kMicrophoneRate), language);
        if (said.error)
            callbacks.emit("voice:wakeError", json{{"message", *said.error}, {"fatal", false}});
        else
            callbacks.emit("voice:wakeCommand", json{{"text", said.text}});
    };

    while (!token.stop_requested()) {
        auto got = source.read(chunk);
        // A failed read returns at once, so a command in progress is never sent.
        if (!got) {
            callbacks.emit("voice:wakeError", json{{"message", got.error()}, {"fatal", true}});
            return;
        }
        const std::span<const int16_t> samples(chunk.data(), *got);
        // Zero samples means the source ended; break, unlike return, lets the pending command be
        // sent below.
        if (samples.empty()) break;
        const double now = level(samples);
        if (!in_command) {
            // The room level is only tracked between commands: it rises at most 2% plus 1e-5 per
            // chunk but drops to any quieter chunk at once, so from 0.01 a loud chunk of 0.5 lifts
            // it only to 0.01021.
            room = room ? std::min(now, *room * 1.02 + 1e-5) : now;
            if (spotter.feed(samples)) {
                callbacks.emit("voice:wake", json::object());
                in_command = true;
                command.clear();
                heard = quiet = std::chrono::milliseconds{0};
                spoke = false;
            }
            continue;
        }
        command.insert(command.end(), samples.begin(), samples.end());
        heard += kChunkTime;
        // A room of 0.005 puts the bar at 0.02; a room of 0.001 leaves it at 0.01.
        if (now > std::max(kQuietestSpeech, room.value_or(0) * 4)) {
            spoke = true;
            quiet = std::chrono::milliseconds{0};
        } else {
            quiet += kChunkTime;
        }
        // With the default cut, a command with speech ends after ten quiet chunks in a row.
        if ((spoke && quiet >= cut.pause) || heard >= cut.longest || (!spoke && heard >= cut.no_speech))
            finish_command();
    }
    // A finite source that ended in the middle of a command still has it sent.
    if (in_command && !token.stop_requested()) finish_command();
}

// Shared by the listener and its task, so neither outlives what the other touches.
struct WakeListener::Session {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;

    bool has_ended() {
        std::lock_guard lock(mutex);
        return ended;
    }
};

WakeListener::WakeListener(OpenMicrophone open_microphone, SpotterOptions options)
    : open_microphone_(std::move(open_microphone)), options_(std::move(options)) {}

WakeListener::~WakeListener() { stop(); }

bool WakeListener::available() const { return KeywordSpotter::model_present(options_); }

std::string WakeListener::unavailable_reason() const {
    return available() ? "" : "The offline wake phrase needs the speech model (install pocketsphinx-en-us)";
}

bool WakeListener::listening() const {
    std::lock_guard lock(mutex_);
    // A session whose task has ended counts as not listening, though session_ keeps it until stop
    // or the next start.
    return session_ && !session_->has_ended();
}

Result<void> WakeListener::start(TaskRunner& tasks, const std::string& language,
                                 WakeCallbacks callbacks) {
    std::lock_guard lock(mutex_);
    // An ended session is replaced here; a running one makes start succeed without doing anything.
    if (session_ && !session_->has_ended()) return ok_result();
    auto spotter = KeywordSpotter::create(options_);
    if (!spotter) return make_error(spotter.error());
    auto microphone = open_microphone_();
    if (!microphone) return make_error(microphone.error());
    auto session = std::make_shared<Session>();
    session_ = session;
    // The task owns the microphone and the spotter; both go when it ends.
    auto task = [session, language, callbacks = std::move(callbacks),
                 source = std::shared_ptr<SampleSource>(std::move(*microphone)),
                 heard = std::shared_ptr<KeywordSpotter>(std::move(*spotter))](
                    std::stop_token runner) mutable {
        {
            // Either stop ends the session: the listener's own, or the application's at quit.
            std::stop_callback at_quit(runner, [&] { session->stop.request_stop(); });
            listen_for_wake_phrase(*source, *heard, language, callbacks, session->stop.get_token());
        }
        // Both are released before ended is set, so stop() can treat ended as the microphone being
        // closed.
        source.reset();
        heard.reset();
        std::lock_guard done(session->mutex);
        session->ended = true;
        session->ended_signal.notify_all();
    };
    if (!tasks.spawn("wake phrase", std::move(task))) {
        session_.reset();
        return make_error("The application is quitting");
    }
    return ok_result();
}

void WakeListener::stop() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        // The session is taken out under mutex_, and the wait below happens without holding it, so
        // listening() and start are not blocked.
        session = std::move(session_);
    }
    if (!session) return;
    session->stop.request_stop();
    std::unique_lock lock(session->mutex);
    // A timeout only logs; the task keeps its own reference to the session and still finishes
    // later.
    if (!session->ended_signal.wait_for(lock, std::chrono::seconds(2), [&] { return session->ended; }))
        log_line("wake phrase: the microphone did not stop within two seconds");
}

}  // namespace zarn
