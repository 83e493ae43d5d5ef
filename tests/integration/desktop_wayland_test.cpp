// The desktop services on a real Wayland compositor: a headless sway session, a Wayland-native
// GTK window of our own that records what reaches it, the real zarn-desk binary over its loopback
// protocol, and the wl-copy / wl-paste tools a user's other programs stand for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "support/desk_process.h"
#include "support/eventually.h"
#include "support/png_reader.h"
#include "support/spawn_tied.h"
#include "support/sway_session.h"
#include "support/test_window.h"
#include "support/test_home.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;
using namespace std::chrono_literals;

namespace {

// The node of the window titled `title` in sway's layout tree (its "type" and "rect"); null
// when there is no such window.
json window_node(const SwaySession& sway, const std::string& title) {
    const json tree = json::parse(sway.swaymsg("-t get_tree"), nullptr, false);
    json found;
    std::function<void(const json&)> walk = [&](const json& node) {
        if (!node.is_object()) return;
        if (node.value("name", json()).is_string() && node["name"] == title) found = node;
        for (const char* key : {"nodes", "floating_nodes"})
            if (node.contains(key))
                for (const auto& child : node[key]) walk(child);
    };
    walk(tree);
    return found;
}

class DesktopWayland : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sway_.error().empty()) GTEST_FAIL() << sway_.error();
        auto env = headless_desk_env(home_.path());
        for (const auto& [k, v] : sway_.client_env()) env[k] = v;
        // Wayland sessions name an X display too (the compositor's X server for X clients),
        // which sees none of the Wayland windows: it must not be taken for the desktop. This
        // one does not even exist, so any use of it would fail the tests.
        env["DISPLAY"] = ":4242";
        desk_ = std::make_unique<DeskProcess>(env);
    }

    SwaySession sway_;
    TempDir home_;
    std::unique_ptr<DeskProcess> desk_;
};

TEST_F(DesktopWayland, CapabilitiesSayWhatWorksThereAndHow) {
    const json facts = result_of(desk_->invoke("desktop_capabilities"));
    EXPECT_EQ(facts["session"], "wayland");
    EXPECT_EQ(facts["desktop"], "sway");
    const json& f = facts["facilities"];
    EXPECT_EQ(f["screenCapture"], (json{{"available", true}, {"via", "wlr-screencopy"}}));
    EXPECT_EQ(f["input"], (json{{"available", true}, {"via", "wlr-virtual-input"}}));
    EXPECT_EQ(f["activeWindow"], (json{{"available", true}, {"via", "sway-ipc"}}));
    EXPECT_EQ(f["clipboard"],
              (json{{"available", true}, {"via", "wlr-data-control"}, {"backgroundHistory", true}}));
    // No program may grab a key on Wayland: the user binds our command instead.
    EXPECT_EQ(f["globalHotkey"]["via"], "desktop-shortcut");
    // The build under test is not on PATH, so the command names it by its full path.
    const std::string binary = std::filesystem::canonical(ZARN_DESK_BINARY).string();
    EXPECT_EQ(f["globalHotkey"]["bindCommands"]["toggle"], binary + " --action toggle");
    EXPECT_EQ(f["globalHotkey"]["bindCommands"]["mini"], binary + " --action mini");
}

TEST_F(DesktopWayland, ScreenshotShowsAWaylandWindowAtItsPlace) {
    TestWindow window(sway_.client_env(), "Zarn colour target");
    ASSERT_TRUE(eventually([&] { return window.reported("ready"); }, 30s));
    json rect;
    ASSERT_TRUE(eventually([&] { return !(rect = window_node(sway_, "Zarn colour target")["rect"]).is_null(); }, 30s));
    // The coloured block fills the window above a one-line entry: a point a quarter down is in it.
    const int x = rect["x"].get<int>() + rect["width"].get<int>() / 2;
    const int y = rect["y"].get<int>() + rect["height"].get<int>() / 4;
    std::vector<uint8_t> pixel;
    ASSERT_TRUE(eventually([&] {
        const json shot = result_of(desk_->invoke("vision_screenshot"));
        if (shot["width"] != 1280 || shot["height"] != 800) return false;
        auto image = decode_png_base64(shot["imageBase64"].get<std::string>());
        if (!image || image->width != 1280) return false;
        const size_t at = (static_cast<size_t>(y) * image->width + static_cast<size_t>(x)) * 4;
        pixel.assign(image->pixels.begin() + at, image->pixels.begin() + at + 3);
        return pixel == std::vector<uint8_t>{46, 139, 87};
    }, 30s)) << "pixel at " << x << "," << y << ": " << (pixel.size() == 3 ? std::to_string(pixel[0]) + " " +
                 std::to_string(pixel[1]) + " " + std::to_string(pixel[2]) : "none");
    EXPECT_EQ(result_of(desk_->invoke("vision_list_sources")),
              (json::array({{{"id", result_of(desk_->invoke("vision_screenshot"))["displayId"]},
                             {"name", "HEADLESS-1"},
                             {"type", "screen"}}})));
}

TEST_F(DesktopWayland, TypingKeysClicksAndTheActiveWindowReachAWaylandWindow) {
    TestWindow window(sway_.client_env(), "Zarn input target");
    ASSERT_TRUE(eventually([&] { return window.reported("ready"); }, 30s));
    ASSERT_TRUE(eventually([&] {
        const json active = desk_->invoke("system_active_window").body["result"];
        return active.is_object() && active["title"] == "Zarn input target";
    }, 30s));
    EXPECT_EQ(result_of(desk_->invoke("system_active_window")),
              (json{{"title", "Zarn input target"}, {"app", "zarn-test-window"}, {"pid", window.pid()}}));
    // The app's virtual keyboard is the seat's only one and appears with the app's first desktop
    // call; keys sent before the window has bound it and received the focus go nowhere.
    ASSERT_TRUE(eventually([&] { return window.reported("focus"); }, 30s));

    // ASCII, Latin-1, a symbol and Greek: the last three are on no key of the US layout.
    const std::string typed = "Hi é ✓ Ω!";
    EXPECT_EQ(result_of(desk_->invoke("automation_type", {{"text", typed}})), (json{{"success", true}}));
    EXPECT_TRUE(eventually([&] { return window.text() == typed; }, 30s)) << window.text().value_or("(nothing)");
    // A named key goes out as the real key: BackSpace deletes in a GTK entry.
    EXPECT_EQ(result_of(desk_->invoke("automation_keyboard", {{"keys", {"backspace"}}})), (json{{"success", true}}));
    EXPECT_TRUE(eventually([&] { return window.text() == "Hi é ✓ Ω"; }, 30s)) << window.text().value_or("");
    // A combination with a modifier: Ctrl+A selects everything, then typing replaces it.
    EXPECT_EQ(result_of(desk_->invoke("automation_keyboard", {{"keys", {"ctrl", "a"}}})), (json{{"success", true}}));
    EXPECT_EQ(result_of(desk_->invoke("automation_type", {{"text", "x"}})), (json{{"success", true}}));
    EXPECT_TRUE(eventually([&] { return window.text() == "x"; }, 30s)) << window.text().value_or("");

    const json rect = window_node(sway_, "Zarn input target")["rect"];
    ASSERT_TRUE(rect.is_object());
    const int x = rect["x"].get<int>() + 100, y = rect["y"].get<int>() + 80;
    EXPECT_EQ(result_of(desk_->invoke("automation_mouse_click", {{"x", x}, {"y", y}, {"button", "right"}})),
              (json{{"success", true}}));
    EXPECT_TRUE(eventually([&] {
        for (const auto& line : window.lines())
            if (line.contains("click") && line["click"] == 3 && line["x"] == 100.0 && line["y"] == 80.0)
                return true;
        return false;
    }, 30s)) << json(window.lines()).dump();
}

// A wlroots compositor without an IPC we speak still lists its windows and marks the focused one
// (without naming its process).
TEST_F(DesktopWayland, WithoutSwaysIpcTheActiveWindowComesFromTheCompositorsWindowList) {
    TempDir home;
    auto env = headless_desk_env(home.path());
    for (const auto& [k, v] : sway_.client_env()) env[k] = v;
    env["SWAYSOCK"] = std::nullopt;
    DeskProcess desk(env);
    EXPECT_EQ(result_of(desk.invoke("desktop_capabilities"))["facilities"]["activeWindow"],
              (json{{"available", true}, {"via", "wlr-foreign-toplevel"}}));
    TestWindow window(sway_.client_env(), "Zarn listed target");
    ASSERT_TRUE(eventually([&] { return window.reported("ready"); }, 30s));
    EXPECT_TRUE(eventually([&] {
        return desk.invoke("system_active_window").body["result"] ==
               (json{{"title", "Zarn listed target"}, {"app", "zarn-test-window"}, {"pid", 0}});
    }, 30s)) << desk.invoke("system_active_window").body;
}

TEST_F(DesktopWayland, ClipboardWorksBothWaysAndTheHistorySeesBackgroundCopies) {
    sway_.run("sh -c \"printf 'user copy \\342\\234\\223' | wl-copy\"");
    EXPECT_TRUE(eventually([&] {
        return desk_->invoke("system_clipboard_read").body["result"]["text"] == "user copy ✓";
    }, 30s)) << desk_->invoke("system_clipboard_read").body;
    // Nobody's window has the focus here: the history still records the copy.
    EXPECT_TRUE(eventually([&] {
        const json entries = result_of(desk_->invoke("system_clipboard_history"))["entries"];
        return !entries.empty() && entries[0]["text"] == "user copy ✓";
    }, 30s));

    EXPECT_EQ(result_of(desk_->invoke("system_clipboard_write", {{"text", "from the app é"}})),
              (json{{"success", true}}));
    EXPECT_EQ(sway_.run("timeout 10 wl-paste --no-newline"), "from the app é");
    // Our own write is not a user's copy.
    const json entries = result_of(desk_->invoke("system_clipboard_history"))["entries"];
    for (const auto& e : entries) EXPECT_NE(e["text"], "from the app é");
}

// The hotkey on Wayland is a command the user binds: a second launch with --action toggles the
// running instance's window. Where the compositor offers layer-shell, the mini bar is a bar of its
// own at the top centre, above every window.
TEST(DesktopWaylandWindow, ActionToggleAndAMiniBarAboveEveryWindow) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_FAIL() << "run under tests/support/with-keyring.sh (the test command does)";
    SwaySession sway;
    ASSERT_TRUE(sway.error().empty()) << sway.error();
    TempDir home;
    auto env = sway.client_env();
    env["HOME"] = home.path().string();
    env["ZARN_APP_ID"] = "dev.zarn.desk.waylandtest.p" + std::to_string(getpid());
    DeskProcess desk(env, {"--with-web"});
    const auto node = [&] { return window_node(sway, "Zarn Vezu"); };
    const auto shown = [&] { return node().is_object(); };
    ASSERT_TRUE(eventually(shown, 60s)) << desk.stderr_text();
    const auto action = [&](const std::string& name) {
        return std::system((env_prefix(env) + " " + ZARN_DESK_BINARY + " --action " + name).c_str());
    };
    const auto screenshot = [&]() -> std::optional<RgbaImage> {
        const json shot = desk.invoke("vision_screenshot").body;
        if (shot["ok"] != true) return std::nullopt;
        auto image = decode_png_base64(shot["result"]["imageBase64"].get<std::string>());
        if (!image || image->width != 1280 || image->height != 800) return std::nullopt;
        return image;
    };
    EXPECT_EQ(action("toggle"), 0);
    EXPECT_TRUE(eventually([&] { return !shown(); }, 30s)) << sway.swaymsg("-t get_tree");
    // The empty desktop (with the pointer where it rests), to compare the mini bar's screen with.
    std::optional<RgbaImage> empty;
    ASSERT_TRUE(eventually([&] { return (empty = screenshot()).has_value(); }, 30s));
    EXPECT_EQ(action("toggle"), 0);
    EXPECT_TRUE(eventually(shown, 30s)) << sway.swaymsg("-t get_tree");
    EXPECT_NE(action("sideways"), 0);

    EXPECT_EQ(node()["type"], "con");
    // The mini bar is a surface of its own above every window, 300 x 60 at the top centre of
    // the 1280 x 800 screen, 12 pixels from its edge; the window leaves the layout meanwhile.
    // Outside the bar's box the screen is the empty desktop's, and most of the box is not.
    EXPECT_EQ(desk.invoke("window_toggle_mini").body["ok"], true);
    EXPECT_TRUE(eventually([&] { return !shown(); }, 30s)) << node().dump();
    size_t inside = 0, outside = 0;
    EXPECT_TRUE(eventually([&] {
        const auto image = screenshot();
        if (!image) return false;
        inside = outside = 0;
        for (size_t y = 0; y < 800; ++y)
            for (size_t x = 0; x < 1280; ++x) {
                const size_t at = (y * 1280 + x) * 4;
                const bool same = std::equal(image->pixels.begin() + at, image->pixels.begin() + at + 3,
                                             empty->pixels.begin() + at);
                const bool in_bar = x >= 490 && x < 790 && y >= 12 && y < 72;
                (in_bar ? inside : outside) += !same;
            }
        return outside == 0 && inside > 300 * 60 / 2;
    }, 30s)) << inside << " pixels drawn in the bar's box, " << outside << " outside it";
    EXPECT_EQ(desk.invoke("window_toggle_mini").body["ok"], true);
    EXPECT_TRUE(eventually([&] { return node().is_object() && node()["type"] == "con"; }, 30s)) << node().dump();
}

}  // namespace
