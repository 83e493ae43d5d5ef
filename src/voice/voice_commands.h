#pragma once
// Speech and vision for the page: transcription of recorded audio, speech synthesis, and image
// analysis. The backend holds the keys; the page never receives them.
#include <string>
#include <string_view>

#include "bus/command_table.h"
#include "voice/wake_listener.h"

namespace zarn {

// How an upload is labelled for the transcription service.
struct AudioLabel {
    std::string filename;
    std::string content_type;
};

// WAV, Ogg and MP4 audio are labelled by what they are (their first bytes say so); WebM, and
// anything not recognised, keeps the label the page's own recorder produces.
AudioLabel label_audio(std::string_view bytes);

// Sends recorded audio (the bytes of a file) to the transcription service; `lang` such as
// "en-US" or "en" ("en" when empty). Failures come back as the transcript's error.
Transcript transcribe_audio(const App& app, const std::string& bytes, std::string lang);

// voice_transcribe, voice_tts_elevenlabs, vision_analyze, and the wake phrase's
// voice_wake_status, voice_wake_start and voice_wake_stop.
void register_voice_commands(CommandTable& table);

}  // namespace zarn
