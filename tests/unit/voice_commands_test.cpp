// The speech and vision commands against the scripted fake services: the exact requests, the
// key rules, the answers and every failure folded into them.
#include <gtest/gtest.h>

#include <future>

#include "app/make_app.h"
#include "client/deadlines.h"
#include "common/base64.h"
#include "config/settings_store.h"
#include "support/fake_server.h"
#include "support/test_app.h"
#include "support/test_home.h"
#include "voice/voice_commands.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

// Routes every outside service to one fake server and reads all configuration from an in-memory
// environment and credential store, so no real key or service is reached.
struct VoiceFixture {
    TempDir home;
    FakeServer fake;
    // Shared so the getenv lambda keeps the map alive; the pointers it returns stay valid while
    // their entries are left unchanged.
    std::shared_ptr<std::map<std::string, std::string>> env = std::make_shared<std::map<std::string, std::string>>();
    std::shared_ptr<App> app;
    CommandTable table;

    // `secrets` is a settings patch of keys, stored in an in-memory credential store.
    explicit VoiceFixture(const json& secrets = json::object(), std::map<std::string, std::string> extra_env = {}) {
        (*env)["OPENAI_BASE_URL"] = fake.url();
        (*env)["ELEVENLABS_BASE_URL"] = fake.url();
        (*env)["ANTHROPIC_BASE_URL"] = fake.url();
        // Extra variables are applied after the base URLs, so a test may also replace one of
        // those.
        for (auto& [k, v] : extra_env) (*env)[k] = v;
        ConfigContext ctx;
        ctx.home = home.path();
        ctx.credentials = memory_credential_store();
        auto vars = env;
        ctx.getenv = [vars](const char* name) -> const char* {
            auto it = vars->find(name);
            return it == vars->end() ? nullptr : it->second.c_str();
        };
        // The keys are saved before load_config runs, so the application state starts with them in
        // place.
        if (!secrets.empty()) EXPECT_TRUE(save_config(ctx, secrets));
        app = make_app(ctx, load_config(ctx), Shell{});
        register_voice_commands(table);
    }

    // Command arguments travel wrapped under an "args" key, and the call goes through the same bus
    // dispatch the application uses.
    CommandAnswer call(const std::string& name, const json& args) {
        return invoke(inline_bus(table, app), name, json{{"args", args}});
    }
    // Failures that a command folds into its answer still arrive with Result status; only a
    // refused call comes back with Error status.
    json result(const std::string& name, const json& args) {
        auto answer = call(name, args);
        EXPECT_EQ(answer.status, CommandAnswer::Status::Result) << answer.value;
        return answer.value;
    }
};

// The recording used throughout, sent as base64; label_audio labels it as WebM.
const std::string kWebm = std::string("\x1A\x45\xDF\xA3", 4) + "webm-bytes";

}  // namespace

TEST(Voice, TranscribeSendsTheRecordingAndTheLanguage) {
    // A region suffix is dropped and an empty language is sent as "en".
    const std::pair<const char*, const char*> langs[] = {{"en-US", "en"}, {"", "en"}, {"pt-BR", "pt"}, {"de", "de"}};
    for (auto [lang, sent] : langs) {
        // A fresh fixture for each language, so the fake holds exactly one request per case.
        VoiceFixture f(json{{"apiKeys", {{"openai", "sk-open"}}}});
        json answer = f.result("voice_transcribe", {{"audioBase64", base64_encode(kWebm)}, {"lang", lang}});
        EXPECT_EQ(answer, (json{{"text", "fake transcript"}, {"error", nullptr}})) << lang;
        auto requests = f.fake.requests("/v1/audio/transcriptions");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-open");
        // The fake records parts by name (its multipart parser keeps no order).
        std::map<std::string, RecordedPart> parts;
        for (const auto& part : requests[0].parts) parts[part.name] = part;
        // Exactly three parts: the file, the model and the language.
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts["file"].filename, "audio.webm");
        EXPECT_EQ(parts["file"].content_type, "audio/webm");
        EXPECT_EQ(parts["file"].content, kWebm);
        EXPECT_EQ(parts["model"].content, "whisper-1");
        EXPECT_EQ(parts["language"].content, sent) << lang;
    }
}

// Every failure here comes back as a Result answer with empty text and a message; the last field
// counts the uploads that should reach the fake.
TEST(Voice, TranscribeFailuresAreAnswersNeverErrors) {
    struct Case {
        const char* what;
        json secrets;
        std::map<std::string, std::string> env;
        std::optional<ScriptedResponse> reply;
        std::string audio;
        json expected;
        size_t requests;
    };
    const std::string audio = base64_encode(kWebm);
    std::vector<Case> cases;
    cases.push_back({"no key anywhere", json::object(), {}, std::nullopt, audio,
                     {{"text", ""}, {"error", "No OpenAI API key set for Whisper"}}, 0});
    // (OPENAI_API_KEY itself overlays the stored entry, as every environment key does.)
    cases.push_back({"an empty stored key is no key", {{"apiKeys", {{"openai", ""}}}}, {}, std::nullopt, audio,
                     {{"text", ""}, {"error", "No OpenAI API key set for Whisper"}}, 0});
    // The environment key fills in when no key is stored; the check after the loop confirms it is
    // the one sent.
    cases.push_back({"no stored key: the environment's", json::object(), {{"OPENAI_API_KEY", "sk-env"}}, std::nullopt,
                     audio, {{"text", "fake transcript"}, {"error", nullptr}}, 1});
    cases.push_back({"not base64", {{"apiKeys", {{"openai", "k"}}}}, {}, std::nullopt, "!!!!",
                     {{"text", ""}, {"error", "Invalid base64 audio: the recording could not be decoded"}}, 0});
    // Three characters with no padding are refused instead of being decoded leniently, and nothing
    // is uploaded.
    cases.push_back({"base64 without its padding", {{"apiKeys", {{"openai", "k"}}}}, {}, std::nullopt, "YWI",
                     {{"text", ""}, {"error", "Invalid base64 audio: the recording could not be decoded"}}, 0});
    // A refusal gives the service's own message, or else its status and whatever text came.
    cases.push_back({"the service's own error", {{"apiKeys", {{"openai", "k"}}}}, {},
                     json_response({{"error", {{"message", "Incorrect API key provided"}}}}, 401), audio,
                     {{"text", ""}, {"error", "Incorrect API key provided"}}, 1});
    // With an empty body the message ends at the status and its reason phrase.
    cases.push_back({"a 404 with an empty body", {{"apiKeys", {{"openai", "k"}}}}, {}, text_response("", 404), audio,
                     {{"text", ""}, {"error", "Transcription error 404 Not Found"}}, 1});
    // The body's text is trimmed of surrounding spaces and the newline, then added after a colon.
    cases.push_back({"a 502 page", {{"apiKeys", {{"openai", "k"}}}}, {},
                     text_response(" Bad gateway\n", 502, "text/html"), audio,
                     {{"text", ""}, {"error", "Transcription error 502 Bad Gateway: Bad gateway"}}, 1});
    // A success status alone is not enough: a body that is not JSON becomes an error quoting that
    // body.
    cases.push_back({"a 200 that is not JSON", {{"apiKeys", {{"openai", "k"}}}}, {}, text_response("<html>"), audio,
                     {{"text", ""}, {"error", "The transcription service's answer is not JSON: <html>"}}, 1});
    // Nothing is uploaded for an empty recording.
    cases.push_back({"an empty recording", {{"apiKeys", {{"openai", "k"}}}}, {}, std::nullopt, "",
                     {{"text", ""}, {"error", "The recording is empty: nothing to transcribe"}}, 0});
    // Each case builds its own fixture, so keys, environment and request counts never leak between
    // cases.
    for (auto& c : cases) {
        VoiceFixture f(c.secrets, c.env);
        if (c.reply) f.fake.script("/v1/audio/transcriptions", *c.reply);
        json answer = f.result("voice_transcribe", {{"audioBase64", c.audio}});
        EXPECT_EQ(answer, c.expected) << c.what;
        EXPECT_EQ(f.fake.count("/v1/audio/transcriptions"), c.requests) << c.what;
        // Only the case with an environment key checks which key was sent.
        if (c.requests == 1 && c.env.count("OPENAI_API_KEY"))
            EXPECT_EQ(f.fake.requests("/v1/audio/transcriptions")[0].header("Authorization"), "Bearer sk-env");
    }
}

// Uploads are labelled by what their bytes are; WebM and anything unknown keep the recorder's
// label.
TEST(Voice, UploadsAreLabelledByTheirContent) {
    // Built with an explicit length because the header holds zero bytes, which would end a plain
    // literal.
    const std::string wav = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
    const std::string ogg = "OggS\0\x02" + std::string(20, '\0');
    // Four leading bytes, three of them zero, then the type tag; the explicit length keeps all
    // twelve.
    const std::string mp4 = std::string("\0\0\0\x18" "ftypM4A ", 12);
    const std::pair<std::string, AudioLabel> cases[] = {
        {wav, {"audio.wav", "audio/wav"}},     {ogg, {"audio.ogg", "audio/ogg"}},
        {mp4, {"audio.mp4", "audio/mp4"}},     {kWebm, {"audio.webm", "audio/webm"}},
        {"noise", {"audio.webm", "audio/webm"}}, {"", {"audio.webm", "audio/webm"}},
        {"RIFF1234AVI ", {"audio.webm", "audio/webm"}},
    };
    for (const auto& [bytes, label] : cases) {
        const AudioLabel got = label_audio(bytes);
        EXPECT_EQ(got.filename, label.filename) << bytes;
        EXPECT_EQ(got.content_type, label.content_type) << bytes;
    }
    // Confirms the label chosen from the content is the one that reaches the uploaded file part.
    VoiceFixture f(json{{"apiKeys", {{"openai", "k"}}}});
    f.result("voice_transcribe", {{"audioBase64", base64_encode(wav)}});
    for (const auto& part : f.fake.requests("/v1/audio/transcriptions").at(0).parts)
        if (part.name == "file") EXPECT_EQ(part.filename, "audio.wav");
}

TEST(Voice, SpeechThroughElevenLabs) {
    // Both key forms are set to show the settings' own key wins over the apiKeys entry.
    VoiceFixture f(json{{"elevenlabsApiKey", "el-own"}, {"apiKeys", {{"elevenlabs", "el-entry"}}}});
    json answer = f.result("voice_tts_elevenlabs", {{"text", "Hello there"}, {"voiceId", "voice42"}});
    ASSERT_EQ(answer["error"], nullptr);
    auto audio = base64_decode(answer["audioBase64"].get<std::string>());
    ASSERT_TRUE(audio);
    // The fake's speech reply begins with an ID3 tag; this proves the audio came back intact
    // through base64.
    EXPECT_EQ(std::string(audio->begin(), audio->begin() + 3), "ID3");
    auto requests = f.fake.requests("/v1/text-to-speech/voice42");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("xi-api-key"), "el-own");
    // The voice id goes in the path, while the body carries only the model and the text.
    EXPECT_EQ(requests[0].json_body(), (json{{"model_id", "eleven_monolingual_v1"}, {"text", "Hello there"}}));

    // The settings' own key first, then the apiKeys entry; a refusal names the status.
    VoiceFixture entry(json{{"apiKeys", {{"elevenlabs", "el-entry"}}}});
    entry.fake.script("/v1/text-to-speech/", json_response({{"detail", "bad key"}}, 401));
    EXPECT_EQ(entry.result("voice_tts_elevenlabs", {{"text", "x"}}),
              (json{{"audioBase64", ""}, {"error", "ElevenLabs error 401 Unauthorized"}}));
    EXPECT_EQ(entry.fake.requests("/v1/text-to-speech/").at(0).header("xi-api-key"), "el-entry");

    VoiceFixture none;
    EXPECT_EQ(none.result("voice_tts_elevenlabs", {{"text", "x"}, {"voiceId", "v"}}),
              (json{{"audioBase64", ""}, {"error", "No ElevenLabs API key"}}));
    // With no key at all, nothing is sent to the service.
    EXPECT_EQ(none.fake.requests().size(), 0u);
}

TEST(Voice, VisionAnalyze) {
    VoiceFixture none;
    // Without a provider argument the command uses Anthropic, and no key is stored for it here.
    EXPECT_EQ(none.result("vision_analyze", {{"imageBase64", "aW1n"}, {"prompt", "what?"}}),
              (json{{"result", ""}, {"error", "No API key configured for provider: anthropic"}}));

    VoiceFixture f(json{{"apiKeys", {{"anthropic", "sk-ant"}, {"openai", "sk-o"}}}});
    // An unsupported provider is the one case answered with Error status instead of a folded error
    // field.
    auto refused = f.call("vision_analyze", {{"provider", "openai"}, {"imageBase64", "aW1n"}, {"prompt", "p"}});
    EXPECT_EQ(refused.status, CommandAnswer::Status::Error);
    EXPECT_EQ(refused.value, "Vision not supported for provider: openai. Use anthropic.");

    f.fake.script("/v1/messages", json_response({{"content", {{{"type", "text"}, {"text", "A cat on a mat."}}}}}));
    EXPECT_EQ(f.result("vision_analyze", {{"imageBase64", "aW1n"}, {"prompt", "What is it?"}}),
              (json{{"result", "A cat on a mat."}}));
    // The image goes as the first content block with its base64 text unchanged, and the prompt
    // follows as the second.
    const json body = f.fake.requests("/v1/messages").at(0).json_body();
    EXPECT_EQ(body["messages"][0]["content"][0]["source"]["data"], "aW1n");
    EXPECT_EQ(body["messages"][0]["content"][1]["text"], "What is it?");
}

// A voice id is one segment of the service's path: it cannot lead the request, and the key sent
// with it, anywhere else on the service.
TEST(Voice, TheVoiceIdStaysOnePathSegment) {
    VoiceFixture f(json{{"elevenlabsApiKey", "el"}});
    // Each character that would end or redirect the path segment (slash, question mark, equals,
    // hash, space) is percent-encoded.
    const std::pair<std::string, std::string> sent[] = {
        {"21m00Tcm4TlvDq8ikWAM", "/v1/text-to-speech/21m00Tcm4TlvDq8ikWAM"},
        {"../../v1/admin", "/v1/text-to-speech/..%2F..%2Fv1%2Fadmin"},
        {"v?x=1#y", "/v1/text-to-speech/v%3Fx%3D1%23y"},
        {"a b", "/v1/text-to-speech/a%20b"},
    };
    for (const auto& [voice, target] : sent) {
        // Clears recorded requests so each voice id is checked against its own single request.
        f.fake.reset();
        EXPECT_EQ(f.result("voice_tts_elevenlabs", {{"text", "hi"}, {"voiceId", voice}})["error"], nullptr) << voice;
        auto requests = f.fake.requests();
        ASSERT_EQ(requests.size(), 1u) << voice;
        EXPECT_EQ(requests[0].target, target);
        EXPECT_EQ(requests[0].header("xi-api-key"), "el");
    }
    // The dot segments would be folded into the path around them: refused, nothing sent.
    for (const char* voice : {".", ".."}) {
        f.fake.reset();
        EXPECT_EQ(f.result("voice_tts_elevenlabs", {{"text", "hi"}, {"voiceId", voice}}),
                  (json{{"audioBase64", ""}, {"error", std::string("Invalid ElevenLabs voice id: ") + voice}}));
        EXPECT_EQ(f.fake.requests().size(), 0u) << voice;
    }
}

namespace {

// The three calls to outside services, each against a service that accepts and never answers.
struct SilentCall {
    const char* command;
    const char* path;
    json args;
};

// One entry per service command, with the path its fake stalls on and arguments that pass every
// local check.
const SilentCall kSilentCalls[] = {
    {"voice_tts_elevenlabs", "/v1/text-to-speech/v", {{"text", "hi"}, {"voiceId", "v"}}},
    {"voice_transcribe", "/v1/audio/transcriptions", {{"audioBase64", base64_encode(kWebm)}}},
    {"vision_analyze", "/v1/messages", {{"imageBase64", "aW1n"}, {"prompt", "p"}}},
};

// Keys for all three services, so each call gets past its key check and actually waits on the
// network.
const json kAllKeys = {{"elevenlabsApiKey", "el"}, {"apiKeys", {{"openai", "k"}, {"anthropic", "a"}}}};

// Dispatches a call and answers a future of its answer, so a test can give up on a call that
// never returns instead of hanging with it.
std::future<CommandAnswer> dispatch(VoiceFixture& f, const SilentCall& call) {
    // Shared because the completion callback is copied into the bus and may run on another thread
    // after this function returns.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    inline_bus(f.table, f.app).dispatch(call.command, json{{"args", call.args}},
                                        [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    return future;
}

// The error text of an answer, wherever the command puts it.
std::string error_of(const CommandAnswer& answer) {
    // Error answers carry a plain string; Result answers carry the message in their "error" field,
    // or none.
    if (answer.status == CommandAnswer::Status::Error) return answer.value.get<std::string>();
    return answer.value.value("error", json()).is_string() ? answer.value["error"].get<std::string>() : "";
}

ScriptedResponse silent() {
    ScriptedResponse r = json_response(json::object());
    // The fake accepts the connection and never sends a status line or headers.
    r.stall = Stall::BeforeHead;
    return r;
}

}  // namespace

TEST(Voice, ServiceCallsEndAtTheirDeadline) {
    for (const SilentCall& call : kSilentCalls) {
        // 300 milliseconds is reported as "0.3 s" in the timeout message below.
        VoiceFixture f(kAllKeys, {{"ZARN_SERVICE_TIMEOUT_MS", "300"}});
        f.fake.script(call.path, silent());
        auto answer = dispatch(f, call);
        // The 60-second bound only keeps a hung call from stalling the test suite; the answer is
        // expected well before it.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << call.command;
        EXPECT_EQ(error_of(answer.get()), "Timed out after 0.3 s waiting for 127.0.0.1:" + std::to_string(f.fake.port()))
            << call.command;
    }
    // Without the variable the usual deadlines hold; the deadlines themselves are plain numbers.
    EXPECT_EQ(service_deadline(kSpeechDeadline, [](const char*) -> const char* { return nullptr; }), kSpeechDeadline);
    // An empty, zero, negative, fractional, non-numeric or oversized value is ignored and the
    // built-in deadline is kept.
    for (const char* ignored : {"", "0", "-5", "1.5", "abc", "99999999999"})
        EXPECT_EQ(service_deadline(kVisionDeadline, [&](const char*) { return ignored; }), kVisionDeadline) << ignored;
}

// Quitting ends a call still waiting for its service; it does not wait out the deadline.
TEST(Voice, QuitEndsServiceCallsStillWaiting) {
    // No timeout override here, so only the stop below can end the three waiting calls.
    VoiceFixture f(kAllKeys);
    std::vector<std::future<CommandAnswer>> answers;
    for (const SilentCall& call : kSilentCalls) {
        f.fake.script(call.path, silent());
        answers.push_back(dispatch(f, call));
    }
    // Waits until all three requests have reached the fake and stalled, so stop meets calls that
    // are truly in flight.
    ASSERT_TRUE(f.fake.wait_for_stalls(3, std::chrono::seconds(60)));
    // stop returns how many tasks were still running when it gave up; zero means each call ended.
    EXPECT_EQ(f.app->tasks->stop(std::chrono::seconds(30)), 0u) << "calls still running after quit";
    for (size_t i = 0; i < answers.size(); ++i) {
        // Each answer must already be ready once stop returns, without any further waiting.
        ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(0)), std::future_status::ready) << kSilentCalls[i].command;
        EXPECT_EQ(error_of(answers[i].get()), "Stopped") << kSilentCalls[i].command;
    }
}
