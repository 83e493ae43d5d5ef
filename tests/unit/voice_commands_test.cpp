// The speech and vision commands against the scripted fake services: the exact requests, the
// key rules, the answers and every failure folded into them.
#include <gtest/gtest.h>

#include "app/make_app.h"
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

struct VoiceFixture {
    TempDir home;
    FakeServer fake;
    std::shared_ptr<std::map<std::string, std::string>> env = std::make_shared<std::map<std::string, std::string>>();
    std::shared_ptr<App> app;
    CommandTable table;

    // `secrets` is a settings patch of keys, stored in an in-memory credential store.
    explicit VoiceFixture(const json& secrets = json::object(), std::map<std::string, std::string> extra_env = {}) {
        (*env)["OPENAI_BASE_URL"] = fake.url();
        (*env)["ELEVENLABS_BASE_URL"] = fake.url();
        (*env)["ANTHROPIC_BASE_URL"] = fake.url();
        for (auto& [k, v] : extra_env) (*env)[k] = v;
        ConfigContext ctx;
        ctx.home = home.path();
        ctx.credentials = memory_credential_store();
        auto vars = env;
        ctx.getenv = [vars](const char* name) -> const char* {
            auto it = vars->find(name);
            return it == vars->end() ? nullptr : it->second.c_str();
        };
        if (!secrets.empty()) EXPECT_TRUE(save_config(ctx, secrets));
        app = make_app(ctx, load_config(ctx), Shell{});
        register_voice_commands(table);
    }

    CommandAnswer call(const std::string& name, const json& args) {
        return invoke(inline_bus(table, app), name, json{{"args", args}});
    }
    json result(const std::string& name, const json& args) {
        auto answer = call(name, args);
        EXPECT_EQ(answer.status, CommandAnswer::Status::Result) << answer.value;
        return answer.value;
    }
};

const std::string kWebm = std::string("\x1A\x45\xDF\xA3", 4) + "webm-bytes";

}  // namespace

TEST(Voice, TranscribeSendsTheRecordingAndTheLanguage) {
    const std::pair<const char*, const char*> langs[] = {{"en-US", "en"}, {"", "en"}, {"pt-BR", "pt"}, {"de", "de"}};
    for (auto [lang, sent] : langs) {
        VoiceFixture f(json{{"apiKeys", {{"openai", "sk-open"}}}});
        json answer = f.result("voice_transcribe", {{"audioBase64", base64_encode(kWebm)}, {"lang", lang}});
        EXPECT_EQ(answer, (json{{"text", "fake transcript"}, {"error", nullptr}})) << lang;
        auto requests = f.fake.requests("/v1/audio/transcriptions");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-open");
        // The fake records parts by name (its multipart parser keeps no order).
        std::map<std::string, RecordedPart> parts;
        for (const auto& part : requests[0].parts) parts[part.name] = part;
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts["file"].filename, "audio.webm");
        EXPECT_EQ(parts["file"].content_type, "audio/webm");
        EXPECT_EQ(parts["file"].content, kWebm);
        EXPECT_EQ(parts["model"].content, "whisper-1");
        EXPECT_EQ(parts["language"].content, sent) << lang;
    }
}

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
    cases.push_back({"no stored key: the environment's", json::object(), {{"OPENAI_API_KEY", "sk-env"}}, std::nullopt,
                     audio, {{"text", "fake transcript"}, {"error", nullptr}}, 1});
    cases.push_back({"not base64", {{"apiKeys", {{"openai", "k"}}}}, {}, std::nullopt, "!!!!",
                     {{"text", ""}, {"error", "Invalid base64 audio: the recording could not be decoded"}}, 0});
    cases.push_back({"base64 without its padding", {{"apiKeys", {{"openai", "k"}}}}, {}, std::nullopt, "YWI",
                     {{"text", ""}, {"error", "Invalid base64 audio: the recording could not be decoded"}}, 0});
    cases.push_back({"the service's own error", {{"apiKeys", {{"openai", "k"}}}}, {},
                     json_response({{"error", {{"message", "Incorrect API key provided"}}}}, 401), audio,
                     {{"text", ""}, {"error", "Incorrect API key provided"}}, 1});
    cases.push_back({"not JSON", {{"apiKeys", {{"openai", "k"}}}}, {}, text_response("<html>"), audio, nullptr, 1});
    for (auto& c : cases) {
        VoiceFixture f(c.secrets, c.env);
        if (c.reply) f.fake.script("/v1/audio/transcriptions", *c.reply);
        json answer = f.result("voice_transcribe", {{"audioBase64", c.audio}});
        if (c.expected.is_null()) {
            EXPECT_EQ(answer["text"], "") << c.what;
            EXPECT_TRUE(answer["error"].is_string()) << c.what;
        } else {
            EXPECT_EQ(answer, c.expected) << c.what;
        }
        EXPECT_EQ(f.fake.count("/v1/audio/transcriptions"), c.requests) << c.what;
        if (c.requests == 1 && c.env.count("OPENAI_API_KEY"))
            EXPECT_EQ(f.fake.requests("/v1/audio/transcriptions")[0].header("Authorization"), "Bearer sk-env");
    }
}

// Uploads are labelled by what their bytes are; WebM and anything unknown keep the recorder's
// label.
TEST(Voice, UploadsAreLabelledByTheirContent) {
    const std::string wav = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
    const std::string ogg = "OggS\0\x02" + std::string(20, '\0');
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
    VoiceFixture f(json{{"apiKeys", {{"openai", "k"}}}});
    f.result("voice_transcribe", {{"audioBase64", base64_encode(wav)}});
    for (const auto& part : f.fake.requests("/v1/audio/transcriptions").at(0).parts)
        if (part.name == "file") EXPECT_EQ(part.filename, "audio.wav");
}

TEST(Voice, SpeechThroughElevenLabs) {
    VoiceFixture f(json{{"elevenlabsApiKey", "el-own"}, {"apiKeys", {{"elevenlabs", "el-entry"}}}});
    json answer = f.result("voice_tts_elevenlabs", {{"text", "Hello there"}, {"voiceId", "voice42"}});
    ASSERT_EQ(answer["error"], nullptr);
    auto audio = base64_decode(answer["audioBase64"].get<std::string>());
    ASSERT_TRUE(audio);
    EXPECT_EQ(std::string(audio->begin(), audio->begin() + 3), "ID3");
    auto requests = f.fake.requests("/v1/text-to-speech/voice42");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("xi-api-key"), "el-own");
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
    EXPECT_EQ(none.fake.requests().size(), 0u);
}

TEST(Voice, VisionAnalyze) {
    VoiceFixture none;
    EXPECT_EQ(none.result("vision_analyze", {{"imageBase64", "aW1n"}, {"prompt", "what?"}}),
              (json{{"result", ""}, {"error", "No API key configured for provider: anthropic"}}));

    VoiceFixture f(json{{"apiKeys", {{"anthropic", "sk-ant"}, {"openai", "sk-o"}}}});
    auto refused = f.call("vision_analyze", {{"provider", "openai"}, {"imageBase64", "aW1n"}, {"prompt", "p"}});
    EXPECT_EQ(refused.status, CommandAnswer::Status::Error);
    EXPECT_EQ(refused.value, "Vision not supported for provider: openai. Use anthropic.");

    f.fake.script("/v1/messages", json_response({{"content", {{{"type", "text"}, {"text", "A cat on a mat."}}}}}));
    EXPECT_EQ(f.result("vision_analyze", {{"imageBase64", "aW1n"}, {"prompt", "What is it?"}}),
              (json{{"result", "A cat on a mat."}}));
    const json body = f.fake.requests("/v1/messages").at(0).json_body();
    EXPECT_EQ(body["messages"][0]["content"][0]["source"]["data"], "aW1n");
    EXPECT_EQ(body["messages"][0]["content"][1]["text"], "What is it?");
}
