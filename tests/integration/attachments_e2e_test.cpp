// Attachments through the binary: the request each provider receives for a message with an image
// and a text file, the refusals that keep the message, and attachments in the history.
#include <gtest/gtest.h>

#include <filesystem>

#include "attachments/image_codec.h"
#include "common/base64.h"
#include "desktop/screen_capture.h"
#include "support/desk_process.h"
#include "support/fake_server.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

// A 4 × 4 RGBA image is 64 bytes, all set to 200. encode_png's result is dereferenced for its
// bytes.
std::string small_png_base64() {
    RgbaImage image{4, 4, std::vector<uint8_t>(64, 200)};
    auto png = encode_png(image);
    return base64_encode(std::span<const uint8_t>(*png));
}

// Starts the desk with all four providers' base URLs pointed at one fake server with a test key.
// Requests are then told apart by their path.
class Attachments : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = headless_desk_env(home_.path());
        for (const char* name : {"ANTHROPIC", "OPENAI", "GEMINI", "OPENROUTER"}) {
            env_[std::string(name) + "_BASE_URL"] = provider_.url();
            env_[std::string(name) + "_API_KEY"] = "test-key";
        }
        start();
    }
    // The event reader is dropped before the desk is replaced, and the run count restarts because
    // the new reader begins with no events. The home folder stays the same, so stored attachments
    // survive a restart.
    void start() {
        events_.reset();
        runs_ = 0;
        desk_ = std::make_unique<DeskProcess>(env_, std::vector<std::string>{}, work_.path());
        events_ = std::make_unique<EventReader>(desk_->port(), desk_->token());
    }
    // Adds an attachment and returns its record (id, kind, size details, preview).
    json add(const std::string& name, const std::string& base64) {
        auto r = desk_->invoke("attachment_add", {{"name", name}, {"dataBase64", base64}});
        EXPECT_EQ(r.body["ok"], true) << r.body.dump();
        return r.body["result"];
    }
    // Runs a message to its end; answers the run's last event.
    json run(const json& args) {
        auto r = desk_->invoke("agent_start", args);
        EXPECT_EQ(r.body, (json{{"ok", true}, {"result", nullptr}})) << r.body.dump();
        EXPECT_TRUE(events_->wait_count(ends, ++runs_));
        json last;
        for (const auto& [name, e] : events_->events())
            if (ends(name, e)) last = e;
        return last;
    }
    // A run ends with either an "error" or a "done" agent event.
    static bool ends(const std::string& name, const json& e) {
        return name == "agent:event" && (e["type"] == "error" || e["type"] == "done");
    }

    // Declared before desk_, so these are destroyed after it.
    TempDir home_, work_;
    FakeServer provider_;
    DeskEnv env_;
    std::unique_ptr<DeskProcess> desk_;
    std::unique_ptr<EventReader> events_;
    size_t runs_ = 0;
};

}  // namespace

TEST_F(Attachments, EachProviderGetsTheImageInItsOwnFormAndTheFileAsText) {
    const std::string image = small_png_base64();
    // picture["id"] is what agent_start later refers to.
    const json picture = add("dot.png", image);
    EXPECT_EQ(picture["kind"], "image");
    EXPECT_EQ(picture["width"], 4);
    EXPECT_FALSE(picture["previewBase64"].get<std::string>().empty());
    const json notes = add("notes.md", base64_encode(std::string_view("# Plan\nShip it.\n")));
    EXPECT_EQ(notes["mimeType"], "text/markdown");
    // The text file is sent as text in this wrapped form, with its name and type.
    const std::string file_text = "File: notes.md (text/markdown)\n```\n# Plan\nShip it.\n```";

    struct Case {
        const char* provider;
        std::string path;
        json user_content;  // what the last user message must be
    };
    // For every provider the user content keeps one order: the image, then the file text, then the
    // typed message.
    const std::vector<Case> cases = {
        {"anthropic", "/v1/messages",
         json::array({{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", image}}}},
                      {{"type", "text"}, {"text", file_text}},
                      {{"type", "text"}, {"text", "Describe"}}})},
        {"openai", "/v1/chat/completions",
         json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + image}}}},
                      {{"type", "text"}, {"text", file_text}},
                      {{"type", "text"}, {"text", "Describe"}}})},
        {"openrouter", "/api/v1/chat/completions",
         json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + image}}}},
                      {{"type", "text"}, {"text", file_text}},
                      {{"type", "text"}, {"text", "Describe"}}})},
        {"gemini", "/v1beta/models/gemini-1.5-pro:streamGenerateContent",
         json::array({{{"inline_data", {{"mime_type", "image/png"}, {"data", image}}}},
                      {{"text", file_text}},
                      {{"text", "Describe"}}})},
    };
    // All cases share one desk; the request for each case is the latest one received on that
    // provider's path.
    for (const Case& c : cases) {
        const json last = run({{"message", "Describe"}, {"provider", c.provider}, {"model", ""},
                               {"attachments", {picture["id"], notes["id"]}}});
        EXPECT_EQ(last["type"], "done") << c.provider << last.dump();
        auto requests = provider_.requests(c.path);
        ASSERT_FALSE(requests.empty()) << c.provider;
        const json body = requests.back().json_body();
        // Gemini places messages under "contents" and their parts under "parts".
        const json& messages = c.path.find("gemini") != std::string::npos ? body["contents"] : body["messages"];
        const json& content = c.path.find("gemini") != std::string::npos ? messages.back()["parts"] : messages.back()["content"];
        EXPECT_EQ(content, c.user_content) << c.provider;
    }
}

TEST_F(Attachments, RefusedImagesAndUnknownIdsLoseNothing) {
    const json picture = add("dot.png", small_png_base64());
    // The model answers that it takes no images.
    provider_.script("/v1/chat/completions",
                     json_response({{"error", {{"message", "Invalid content type. image_url is only supported by certain models."},
                                               {"type", "invalid_request_error"}}}},
                                   400));
    // The 400 answer's message mentions image_url; the run ends in an error flagged
    // imagesUnsupported, with advice instead of the raw text.
    const json refused = run({{"message", "What is it?"}, {"provider", "openai"}, {"model", "gpt-3.5-turbo"},
                              {"attachments", {picture["id"]}}});
    EXPECT_EQ(refused["type"], "error");
    EXPECT_EQ(refused["payload"]["imagesUnsupported"], true);
    EXPECT_EQ(refused["payload"]["message"],
              "OpenAI model \"gpt-3.5-turbo\" cannot see images. Choose a model that can, such as gpt-4o, in Settings, or "
              "remove the images and send again.");

    // Taken back whole: sending it again elsewhere records it once.
    EXPECT_EQ(desk_->invoke("history_list", json::object()).body["result"]["conversations"], json::array());

    // An id the store does not have: the command fails and nothing is sent.
    const size_t before = provider_.requests().size();
    // An id of 64 'a's; the error quotes only its first 16 characters.
    auto unknown = desk_->invoke("agent_start", {{"message", "x"}, {"provider", "openai"}, {"attachments", {std::string(64, 'a')}}});
    EXPECT_EQ(unknown.body, (json{{"ok", false},
                                  {"error", "The attachment aaaaaaaaaaaaaaaa is not available any more; attach the file again"}}));
    // No request reached any provider.
    EXPECT_EQ(provider_.requests().size(), before);

    // The literal is split so that the \x7f escape does not swallow the hex letters E and F. The
    // explicit length of 8 keeps the embedded zero bytes.
    auto bad = desk_->invoke("attachment_add", {{"name", "x.txt"}, {"dataBase64", base64_encode(std::string_view("\x7f" "ELF\x02\x01\0\0", 8))}});
    EXPECT_EQ(bad.body["ok"], false);
    EXPECT_EQ(bad.body["error"], "\"x.txt\" cannot be attached: it is a program. Images (PNG, JPEG, WebP, GIF), PDFs and "
                                 "text files can be attached.");
}

TEST_F(Attachments, TheHistoryKeepsThemSendsThemAgainAndForgetsThemWithTheConversation) {
    const json picture = add("dot.png", small_png_base64());
    const json first = run({{"message", "Look"}, {"provider", "anthropic"}, {"model", ""}, {"attachments", {picture["id"]}}});
    ASSERT_EQ(first["type"], "done");
    std::string conversation;
    for (const auto& [name, e] : events_->events())
        if (name == "history:conversation") conversation = e["id"];
    ASSERT_FALSE(conversation.empty());
    const json got = desk_->invoke("history_get", {{"id", conversation}}).body["result"];
    json expected = picture;
    // The history record is the add result without its preview.
    expected.erase("previewBase64");
    EXPECT_EQ(got["messages"][0]["attachments"], json::array({expected}));

    // Continued after a restart: the earlier message's image goes again.
    start();
    // existingMessages gives the earlier message with its attachment id, so that image is sent
    // again in the first message.
    const json second = run({{"message", "And now?"}, {"provider", "anthropic"}, {"model", ""}, {"conversationId", conversation},
                             {"existingMessages", {{{"role", "user"}, {"content", "Look"}, {"attachments", {picture["id"]}}},
                                                   {{"role", "assistant"}, {"content", "A dot."}}}}});
    ASSERT_EQ(second["type"], "done");
    const json body = provider_.requests("/v1/messages").back().json_body();
    EXPECT_EQ(body["messages"][0]["content"][0]["type"], "image");
    // messages[2] is the new message, plain text with no attachments.
    EXPECT_EQ(body["messages"][2]["content"], "And now?");

    // Exported beside the Markdown file.
    env_["XDG_DOWNLOAD_DIR"] = (home_.path() / "dl").string();
    start();
    const json exported = desk_->invoke("history_export", {{"id", conversation}}).body["result"];
    const std::filesystem::path md = exported["path"].get<std::string>();
    // Attachments are written to a folder named after the Markdown file's stem plus
    // "-attachments".
    EXPECT_TRUE(std::filesystem::exists(md.parent_path() / (md.stem().string() + "-attachments") / "dot.png"));

    // The stored file is named by the attachment id, under the home's .zarn/attachments folder.
    const auto stored = home_.path() / ".zarn" / "attachments" / picture["id"].get<std::string>();
    EXPECT_TRUE(std::filesystem::exists(stored));
    EXPECT_EQ(desk_->invoke("history_delete", {{"id", conversation}}).body["ok"], true);
    // Deleting the conversation also deletes its stored attachment.
    EXPECT_FALSE(std::filesystem::exists(stored));
}
