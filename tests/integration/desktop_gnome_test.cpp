// The desktop services on GNOME: a headless gnome-shell session with the desktop portal and
// GNOME's portal backend, and the real zarn-desk binary over its loopback protocol. GNOME lets
// other programs capture the screen only through its Screenshot portal, which asks the user the
// first time; the permission store holds the answer.
#include <gtest/gtest.h>

#include <thread>

#include "support/desk_process.h"
#include "support/eventually.h"
#include "support/gnome_session.h"
#include "support/png_reader.h"
#include "support/test_home.h"
#include "support/test_window.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;
using namespace std::chrono_literals;

namespace {

class DesktopGnome : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gnome_.error().empty()) GTEST_FAIL() << gnome_.error();
        DeskEnv env = headless_desk_env(home_.path());
        for (const auto& [k, v] : gnome_.client_env()) env[k] = v;
        env["HOME"] = home_.path().string();
        // A short wait for the user's answer keeps the unanswered case quick.
        env["ZARN_CONSENT_TIMEOUT_MS"] = "4000";
        desk_ = std::make_unique<DeskProcess>(env);
        events_ = std::make_unique<EventReader>(desk_->port(), desk_->token());
    }

    GnomeSession gnome_;
    TempDir home_;
    std::unique_ptr<DeskProcess> desk_;
    std::unique_ptr<EventReader> events_;
};

TEST_F(DesktopGnome, CapturesThroughTheScreenshotPortalOnceAllowedAndSaysWhatElseCannotWork) {
    const json facts = desk_->invoke("desktop_capabilities").body["result"];
    EXPECT_EQ(facts["session"], "wayland");
    EXPECT_EQ(facts["desktop"], "GNOME");
    const json& f = facts["facilities"];
    EXPECT_EQ(f["screenCapture"], (json{{"available", true}, {"via", "screenshot-portal"}, {"needsConsent", true}}));
    EXPECT_EQ(f["activeWindow"]["available"], false);
    EXPECT_EQ(f["activeWindow"]["reason"],
              "GNOME offers no public interface that tells other programs which window has the focus");
    // With PipeWire running, the portal both types and clicks.
    EXPECT_EQ(f["input"], (json{{"available", true}, {"via", "remote-desktop-portal"}, {"needsConsent", true}}));
    EXPECT_EQ(desk_->invoke("system_active_window").body,
              (json{{"ok", false}, {"error", f["activeWindow"]["reason"]}}));
    // Without a window of its own (the browser shell), nothing can use GNOME's clipboard, and
    // nothing pretends to.
    EXPECT_EQ(f["clipboard"]["available"], false);
    EXPECT_EQ(desk_->invoke("system_clipboard_write", {{"text", "lost"}}).body,
              (json{{"ok", false}, {"error", f["clipboard"]["reason"]}}));

    // Allowed beforehand, as the desktop's privacy settings would have it after a first "Allow".
    gnome_.set_screenshot_permission("yes");
    TestWindow window(gnome_.client_env(), "Zarn GNOME target");
    ASSERT_TRUE(eventually([&] { return window.reported("ready"); }, 60s));
    size_t coloured = 0;
    EXPECT_TRUE(eventually([&] {
        const json shot = desk_->invoke("vision_screenshot").body;
        if (shot["ok"] != true) return false;
        auto image = decode_png_base64(shot["result"]["imageBase64"].get<std::string>());
        if (!image || image->width != 1280 || image->height != 800) return false;
        coloured = 0;
        for (size_t i = 0; i + 3 < image->pixels.size(); i += 4)
            if (image->pixels[i] == 46 && image->pixels[i + 1] == 139 && image->pixels[i + 2] == 87) ++coloured;
        // The window's block is at least 100 x 100 pixels of its known colour.
        return coloured > 10000;
    }, 60s)) << coloured << " pixels of the window's colour";
    // A remembered answer means nobody was asked.
    for (const auto& [name, payload] : events_->events()) EXPECT_NE(name, "desktop:consent") << payload;
}

TEST_F(DesktopGnome, AnUnansweredQuestionEndsInAClearErrorNotAHang) {
    gnome_.set_screenshot_permission(std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    const json answer = desk_->invoke("vision_screenshot").body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"],
              "The desktop did not answer the request for screen access in time; allow Zarn Vezu to "
              "take screenshots in the desktop's privacy settings and try again");
    // The page was told the desktop was asking, then that the question went unanswered.
    ASSERT_TRUE(events_->wait_count([](const std::string& name, const json&) { return name == "desktop:consent"; }, 2));
    std::vector<json> consent;
    for (const auto& [name, payload] : events_->events())
        if (name == "desktop:consent") consent.push_back(payload);
    EXPECT_EQ(consent[0], (json{{"facility", "screenCapture"}, {"state", "asking"}}));
    EXPECT_EQ(consent[1]["state"], "timedOut");
    EXPECT_EQ(consent[1]["message"], answer["error"]);

    // Turned off in the privacy settings: refused at once, with a reason, and nobody is asked.
    gnome_.set_screenshot_permission("no");
    const json refused = desk_->invoke("vision_screenshot").body;
    EXPECT_EQ(refused["ok"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("privacy settings"), std::string::npos) << refused;
    size_t questions = 0;
    for (const auto& [name, payload] : events_->events()) questions += name == "desktop:consent";
    EXPECT_EQ(questions, 2u);
}

// Typing and clicks go through the RemoteDesktop portal, whose dialog the user answers once per
// run of the app (answered here over the accessibility bus, as a person would with the mouse).
TEST_F(DesktopGnome, TypingAndClicksGoThroughTheRemoteDesktopPortalOnceTheUserAllows) {
    // Time enough for the dialog to be found and answered.
    DeskEnv env = headless_desk_env(home_.path());
    for (const auto& [k, v] : gnome_.client_env()) env[k] = v;
    env["HOME"] = home_.path().string();
    events_.reset();
    desk_ = std::make_unique<DeskProcess>(env);
    events_ = std::make_unique<EventReader>(desk_->port(), desk_->token());
    auto window_env = gnome_.client_env();
    window_env["ZARN_TEST_WINDOW_MAXIMIZED"] = "1";
    TestWindow window(window_env, "Zarn GNOME input target");
    ASSERT_TRUE(eventually([&] { return window.reported("ready"); }, 60s));
    std::string answered;
    std::thread user([&] {
        answered = gnome_.run("timeout 90 /usr/bin/python3 " ZARN_SOURCE_DIR "/tests/support/answer_portal_dialog.py 60");
    });
    // The first use asks.
    const json shifted = desk_->invoke("automation_keyboard", {{"keys", {"shift"}}}).body;
    user.join();
    EXPECT_EQ(answered, "shared\n");
    EXPECT_EQ(shifted, (json{{"ok", true}, {"result", {{"success", true}}}}));
    ASSERT_TRUE(events_->wait_count([](const std::string& name, const json&) { return name == "desktop:consent"; }, 2));
    std::vector<json> consent;
    for (const auto& [name, payload] : events_->events())
        if (name == "desktop:consent") consent.push_back(payload);
    EXPECT_EQ(consent[0], (json{{"facility", "input"}, {"state", "asking"}}));
    EXPECT_EQ(consent[1], (json{{"facility", "input"}, {"state", "granted"}}));
    // The dialog took the focus; a click into the window gives it back (while the dialog goes
    // away, the shell may take that click for itself). Then clicks land where they are aimed: the
    // second one's place in the window is the first one's moved by the same step.
    EXPECT_EQ(result_of(desk_->invoke("automation_mouse_click", {{"x", 400}, {"y", 300}})), (json{{"success", true}}));
    ASSERT_TRUE(eventually([&] { return window.reported("focus"); }, 30s));
    const size_t before = window.lines().size();
    EXPECT_EQ(result_of(desk_->invoke("automation_mouse_click", {{"x", 400}, {"y", 300}})), (json{{"success", true}}));
    EXPECT_EQ(result_of(desk_->invoke("automation_mouse_click", {{"x", 900}, {"y", 500}, {"button", "right"}})),
              (json{{"success", true}}));
    std::vector<json> clicks;
    EXPECT_TRUE(eventually([&] {
        clicks.clear();
        const auto lines = window.lines();
        for (size_t i = before; i < lines.size(); ++i)
            if (lines[i].contains("click")) clicks.push_back(lines[i]);
        return clicks.size() >= 2;
    }, 30s)) << json(window.lines()).dump();
    ASSERT_EQ(clicks.size(), 2u) << json(clicks).dump();
    EXPECT_EQ(clicks[0]["click"], 1);
    EXPECT_EQ(clicks[1]["click"], 3);
    EXPECT_EQ(clicks[1]["x"].get<double>() - clicks[0]["x"].get<double>(), 500.0) << json(clicks).dump();
    EXPECT_EQ(clicks[1]["y"].get<double>() - clicks[0]["y"].get<double>(), 200.0) << json(clicks).dump();

    // Later uses are not asked again.
    EXPECT_EQ(result_of(desk_->invoke("automation_type", {{"text", "Hi there!"}})), (json{{"success", true}}));
    EXPECT_TRUE(eventually([&] { return window.text() == "Hi there!"; }, 30s)) << window.text().value_or("(nothing)");
    EXPECT_EQ(result_of(desk_->invoke("automation_keyboard", {{"keys", {"backspace"}}})), (json{{"success", true}}));
    EXPECT_TRUE(eventually([&] { return window.text() == "Hi there"; }, 30s)) << window.text().value_or("");
    // A character the desktop's layout has no key for would be dropped by the desktop: nothing
    // of such text is typed, and the error says why.
    const json refused = result_of(desk_->invoke("automation_type", {{"text", "ok é"}}));
    EXPECT_EQ(refused["success"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("no key for \"é\""), std::string::npos) << refused;
    EXPECT_EQ(window.text(), "Hi there");
    size_t questions = 0;
    for (const auto& [name, payload] : events_->events()) questions += name == "desktop:consent";
    EXPECT_EQ(questions, 2u);
}

}  // namespace
