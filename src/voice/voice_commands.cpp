#include "voice/voice_commands.h"

#include "client/deadlines.h"
#include "client/hosts.h"
#include "client/http/http_client.h"
#include "client/zarn_client.h"
#include "common/base64.h"
#include "common/json_reader.h"
#include "common/task_runner.h"
#include "common/unicode_text.h"
#include "common/utf8.h"
#include "config/settings_store.h"
#include "context/app.h"
#include "voice/wake_listener.h"

namespace zarn {

using nlohmann::json;

namespace {

constexpr const char* kTranscriptionModel = "whisper-1";
constexpr const char* kSpeechModel = "eleven_monolingual_v1";

json transcript(const std::string& text, const std::optional<std::string>& error) {
    return json{{"text", text}, {"error", error ? json(*error) : json(nullptr)}};
}

json speech(const std::string& audio, const std::optional<std::string>& error) {
    return json{{"audioBase64", audio}, {"error", error ? json(*error) : json(nullptr)}};
}

json transcript(const Transcript& said) { return transcript(said.text, said.error); }

// Quitting ends a call that is still waiting for the service.
std::stop_token quit_token(const App& app) { return app.tasks ? app.tasks->stop_token() : std::stop_token{}; }

// The message of a JSON error object ({"error": {"message": ...}}), when the body is one.
std::optional<std::string> error_message(const std::string& body) {
    auto parsed = read_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::json_pointer message("/error/message");
    if (!parsed->contains(message) || !parsed->at(message).is_string()) return std::nullopt;
    return parsed->at(message).get<std::string>();
}

// The start of a body that is not what was asked for, as readable text (empty when there is none).
std::string body_excerpt(const std::string& body) {
    constexpr size_t kMaxChars = 300;
    std::string text(trim_unicode_space(utf8_lossy(body)));
    const std::string_view cut = utf8_prefix(text, kMaxChars);
    return cut.size() < text.size() ? std::string(cut) + "\xE2\x80\xA6" : text;
}

// A voice id is one path segment of the service's URL: it is percent-encoded, so "/" or "?"
// cannot lead the request (and its key) elsewhere, and the dot segments, which every URL
// parser folds into the path around them, are refused.
Result<std::string> voice_path(const std::string& voice_id) {
    if (voice_id == "." || voice_id == "..") return make_error("Invalid ElevenLabs voice id: " + voice_id);
    return "/v1/text-to-speech/" + http::percent_encode(voice_id);
}

json transcribe(const App& app, const json& args) {
    // Only canonical base64 (length a multiple of four, padded) is accepted, as the page's
    // encoder writes it.
    const std::string encoded = arg_text(args, "audioBase64");
    auto audio = encoded.size() % 4 == 0 ? base64_decode(encoded) : std::nullopt;
    if (!audio) {
        // The key is asked first, as a missing key is the more useful thing to hear.
        if (ZarnClient::for_app(app).resolve_api_key("openai").empty())
            return transcript("", "No OpenAI API key set for Whisper");
        return transcript("", "Invalid base64 audio: the recording could not be decoded");
    }
    return transcript(transcribe_audio(app, std::string(audio->begin(), audio->end()),
                                       arg_text(args, "lang")));
}

// The wake phrase's commands. An application without a listener (in-process tests that need
// none) answers that the phrase is unavailable.
Result<json> wake_status(const App& app, const json&) {
    if (!app.wake) return json{{"available", false}, {"listening", false}, {"reason", "Not available here"}};
    json out{{"available", app.wake->available()}, {"listening", app.wake->listening()}};
    if (!app.wake->available()) out["reason"] = app.wake->unavailable_reason();
    return out;
}

Result<json> wake_start(const App& app, const json& args) {
    if (!app.wake) return make_error("The offline wake phrase is not available here");
    // Listening without a way to transcribe would hear the phrase and then fail every time.
    if (ZarnClient::for_app(app).resolve_api_key("openai").empty())
        return make_error(
            "\"Hey Zarn\" has the command after it transcribed by OpenAI: add an OpenAI API key in "
            "Settings first");
    std::string lang = arg_text(args, "lang");
    WakeCallbacks callbacks;
    // Events and transcriptions outlive this call: they hold the application, not a reference.
    callbacks.emit = [self = app.shared_from_this()](const std::string& event, const json& payload) {
        self->emit(event, payload);
    };
    callbacks.transcribe = [self = app.shared_from_this()](const std::string& wav, const std::string& language) {
        return transcribe_audio(*self, wav, language);
    };
    ZARN_TRY(app.wake->start(*app.tasks, lang, std::move(callbacks)));
    return json{{"listening", true}};
}

Result<json> wake_stop(const App& app, const json&) {
    if (app.wake) app.wake->stop();
    return json{{"listening", false}};
}

json synthesise(const App& app, const json& args) {
    const DeskConfig settings = app.settings->snapshot();
    std::string key = settings.elevenlabsApiKey;
    if (key.empty()) {
        if (auto it = settings.apiKeys.find("elevenlabs"); it != settings.apiKeys.end()) key = it->second;
    }
    if (key.empty()) return speech("", "No ElevenLabs API key");
    auto path = voice_path(arg_text(args, "voiceId"));
    if (!path) return speech("", path.error());

    const EnvLookup& getenv = app.settings->context().getenv;
    http::Request req;
    req.method = "POST";
    req.url = api_url(ApiHost::ElevenLabs, *path, getenv);
    req.headers.emplace_back("xi-api-key", key);
    req.timeout = service_deadline(kSpeechDeadline, getenv);
    http::set_json_body(req, json{{"text", arg_text(args, "text")}, {"model_id", kSpeechModel}});
    auto response = app.http->send(req, quit_token(app));
    if (!response) return speech("", response.error());
    if (!http::is_success(response->status))
        return speech("", "ElevenLabs error " + http::status_text(response->status));
    return speech(base64_encode(response->body), std::nullopt);
}

Result<json> analyse(const App& app, const json& args) {
    const DeskConfig settings = app.settings->snapshot();
    std::string provider = arg_text(args, "provider");
    if (provider.empty()) provider = settings.defaultProvider == "zarn-auto" ? "anthropic" : settings.defaultProvider;
    std::string model = arg_text(args, "model");
    if (model.empty()) model = settings.defaultModel;
    auto it = settings.apiKeys.find(provider);
    if (it == settings.apiKeys.end() || it->second.empty())
        return json{{"result", ""}, {"error", "No API key configured for provider: " + provider}};
    const ZarnClient client = ZarnClient::for_app(app, settings);
    auto result = client.analyze_image(provider, it->second, arg_text(args, "imageBase64"),
                                       arg_text(args, "prompt"), model, quit_token(app));
    if (!result) return make_error(result.error());
    return json{{"result", *result}};
}

}  // namespace

Transcript transcribe_audio(const App& app, const std::string& bytes, std::string lang) {
    if (lang.empty()) lang = "en";
    lang = lang.substr(0, lang.find('-'));

    const ZarnClient client = ZarnClient::for_app(app);
    const std::string key = client.resolve_api_key("openai");
    if (key.empty()) return {"", "No OpenAI API key set for Whisper"};
    // The service would only answer that the file is invalid, after the upload.
    if (bytes.empty()) return {"", "The recording is empty: nothing to transcribe"};
    const AudioLabel label = label_audio(bytes);

    http::Request req;
    req.method = "POST";
    req.url = api_url(ApiHost::OpenAI, "/v1/audio/transcriptions", client.getenv, client.config.providerBaseUrls);
    http::set_bearer(req, key);
    req.form = {{"file", bytes, label.filename, label.content_type},
                {"model", kTranscriptionModel, "", ""},
                {"language", lang, "", ""}};
    req.timeout = service_deadline(kTranscriptionDeadline, client.getenv);
    auto response = app.http->send(req, quit_token(app));
    if (!response) return {"", response.error()};
    if (!http::is_success(response->status)) {
        // The service's own message says what is wrong (a wrong key, a file it cannot read);
        // without one, the status and whatever else came say at least what happened.
        if (auto said = error_message(response->body)) return {"", *said};
        std::string error = "Transcription error " + http::status_text(response->status);
        if (std::string said = body_excerpt(response->body); !said.empty()) error += ": " + said;
        return {"", error};
    }
    auto body = read_json(response->body);
    if (!body) return {"", "The transcription service's answer is not JSON: " + body_excerpt(response->body)};
    Transcript out;
    if (body->is_object() && body->contains("text") && (*body)["text"].is_string()) out.text = (*body)["text"];
    const json::json_pointer message("/error/message");
    if (body->contains(message) && body->at(message).is_string()) out.error = body->at(message).get<std::string>();
    return out;
}

AudioLabel label_audio(std::string_view bytes) {
    auto starts = [&](std::string_view magic, size_t at = 0) {
        return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
    };
    if (starts("RIFF") && starts("WAVE", 8)) return {"audio.wav", "audio/wav"};
    if (starts("OggS")) return {"audio.ogg", "audio/ogg"};
    if (starts("ftyp", 4)) return {"audio.mp4", "audio/mp4"};
    return {"audio.webm", "audio/webm"};
}

void register_voice_commands(CommandTable& table) {
    // Both speech commands fold every failure into their answer's `error`; they never fail.
    table.add("voice_transcribe", CommandKind::Async,
              [](const App& app, const json& args) -> Result<json> { return transcribe(app, args); });
    table.add("voice_tts_elevenlabs", CommandKind::Async,
              [](const App& app, const json& args) -> Result<json> { return synthesise(app, args); });
    table.add("vision_analyze", CommandKind::Async, analyse);
    table.add("voice_wake_status", CommandKind::Async, wake_status);
    // Opening the microphone and loading the speech model take a moment: never on the main thread.
    table.add("voice_wake_start", CommandKind::Async, wake_start);
    table.add("voice_wake_stop", CommandKind::Async, wake_stop);
}

}  // namespace zarn
