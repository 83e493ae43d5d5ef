#pragma once
// Speech and vision for the page: transcription of recorded audio, speech synthesis, and image
// analysis. The backend holds the keys; the page never receives them.
#include <string>
#include <string_view>

#include "bus/command_table.h"

namespace zarn {

// How an upload is labelled for the transcription service.
struct AudioLabel {
    std::string filename;
    std::string content_type;
};

// WAV, Ogg and MP4 audio are labelled by what they are (their first bytes say so); WebM, and
// anything not recognised, keeps the label the page's own recorder produces.
AudioLabel label_audio(std::string_view bytes);

// voice_transcribe, voice_tts_elevenlabs, vision_analyze.
void register_voice_commands(CommandTable& table);

}  // namespace zarn
