#pragma once
// A private PulseAudio server for tests of speech in the desktop window: a null sink "speaker"
// whose sound is the default source "mic", so whatever a test plays into the speaker is what
// the window's microphone hears. It listens on a socket in a folder of its own and dies with
// the test process.
#include <sys/types.h>

#include <string>

#include "support/test_home.h"

namespace zarn::test {

class PulseServer {
  public:
    PulseServer();
    ~PulseServer();
    // The value for PULSE_SERVER ("unix:/…/native"), or empty when the server could not start
    // (error() says why).
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }
    // Plays a sound file into the speaker at its own pace; answers once it has played.
    bool play(const std::string& file) const;
    // How many capture streams read from the microphone now.
    int capture_streams() const;
    // How many programs play into the speaker now.
    int playback_streams() const;
    // Starts keeping everything played into the speaker (16 kHz mono 16-bit samples, raw) in
    // `file` until stop_recording().
    bool start_recording(const std::string& file);
    void stop_recording();

  private:
    std::string run(const std::string& command) const;
    // Streams of one kind ("source-outputs", "sink-inputs") that belong to a client program.
    int client_streams(const std::string& kind) const;
    TempDir dir_;
    pid_t pid_ = -1;
    pid_t recorder_ = -1;
    std::string address_, error_;
};

}  // namespace zarn::test
