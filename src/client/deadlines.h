#pragma once
// How long a one-shot call to an outside service may take. Chat streams have no such limit (an
// answer may legitimately take minutes, and Stop ends it), but speech synthesis, transcription
// and image analysis answer in one piece: a service that accepts the connection and never
// answers must not hold a thread, or the page's call, for ever.
#include <chrono>

#include "client/chat_types.h"

namespace zarn {

inline constexpr std::chrono::milliseconds kSpeechDeadline{60'000};
// A recording is uploaded whole before the service starts on it.
inline constexpr std::chrono::milliseconds kTranscriptionDeadline{120'000};
// A model describes an image in up to 2048 tokens.
inline constexpr std::chrono::milliseconds kVisionDeadline{120'000};

// The variable that replaces all three (whole milliseconds), for a slow link or a test.
inline constexpr const char* kServiceTimeoutVariable = "ZARN_SERVICE_TIMEOUT_MS";

// `usual`, unless ZARN_SERVICE_TIMEOUT_MS holds a whole number of milliseconds from 1 to one
// day; anything else in it is ignored.
std::chrono::milliseconds service_deadline(std::chrono::milliseconds usual, const EnvLookup& getenv);

}  // namespace zarn
