#pragma once
// "Hey Zarn" without a cloud service: the backend listens to the default microphone, spots the
// phrase offline, records the command that follows until the speaker pauses, and has only that
// command transcribed. The page drives it with voice_wake_start / voice_wake_stop and hears it
// through the events "voice:wake" (the phrase was heard), "voice:wakeCommand" {text} and
// "voice:wakeError" {message, fatal}.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "platform/microphone.h"
#include "voice/keyword_spotter.h"

namespace zarn {

class TaskRunner;

struct Transcript {
    std::string text;
    std::optional<std::string> error;
};

struct WakeCallbacks {
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    // Transcribes a command: the bytes of a 16 kHz mono WAV file, and the language ("en").
    std::function<Transcript(const std::string& wav, const std::string& language)> transcribe;
};

// Where a spoken command ends.
struct CommandCut {
    std::chrono::milliseconds pause{1000};      // this much quiet after speech ends it
    std::chrono::milliseconds longest{15000};   // never longer than this
    std::chrono::milliseconds no_speech{5000};  // nobody spoke after the phrase: give up
};

// A 16-bit mono WAV file of `samples`.
std::string wav_file(std::span<const int16_t> samples, int rate);

// Listens to `source` until the token is set or the source ends (or fails: then a fatal
// "voice:wakeError" is emitted). Every phrase spotted emits "voice:wake", then the command is
// recorded and transcribed and emitted as "voice:wakeCommand" (empty text when nobody spoke)
// or, when the transcription fails, as a "voice:wakeError" that does not end the listening.
void listen_for_wake_phrase(SampleSource& source, KeywordSpotter& spotter,
                            const std::string& language, const WakeCallbacks& callbacks,
                            std::stop_token token, const CommandCut& cut = {});

// The one listening session of the application.
class WakeListener {
  public:
    using OpenMicrophone = std::function<Result<std::unique_ptr<SampleSource>>()>;
    explicit WakeListener(OpenMicrophone open_microphone, SpotterOptions options = {});
    ~WakeListener();

    // Whether listening can work here at all (the speech model is installed); when not, why.
    bool available() const;
    std::string unavailable_reason() const;
    bool listening() const;

    // Opens the microphone and starts listening on a task of `tasks`. Listening already is not
    // an error. Fails, with the microphone left closed, when the model or the device cannot be
    // opened.
    Result<void> start(TaskRunner& tasks, const std::string& language, WakeCallbacks callbacks);
    // Stops listening and waits (up to two seconds) until the microphone is released.
    void stop();

  private:
    struct Session;
    OpenMicrophone open_microphone_;
    SpotterOptions options_;
    mutable std::mutex mutex_;
    std::shared_ptr<Session> session_;
};

}  // namespace zarn
