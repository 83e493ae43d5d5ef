#pragma once
// The default microphone as a stream of 16 kHz mono 16-bit samples: what the offline wake
// phrase listener hears. Audio read here stays in memory; nothing is written anywhere.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"

namespace zarn {

inline constexpr int kMicrophoneRate = 16000;

class SampleSource {
  public:
    virtual ~SampleSource() = default;
    // Fills `into` with the next samples and answers how many it wrote: the whole span for a
    // live device (it waits for them), fewer or 0 at the end of a finite source. An error means
    // the device is gone.
    virtual Result<size_t> read(std::span<int16_t> into) = 0;
};

// Opens the session's default microphone (the sound server's default source). `client_name`
// is how the sound server lists the stream. The microphone is released when the answer is
// destroyed. Fails with a sentence the user can act on (no sound server, no microphone,
// access refused).
Result<std::unique_ptr<SampleSource>> open_default_microphone(const std::string& client_name);

}  // namespace zarn
