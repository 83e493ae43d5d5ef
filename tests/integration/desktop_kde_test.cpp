// The desktop services on KDE Plasma: a headless KWin session with the desktop portal and KDE's
// portal backend, and the real zarn-desk binary over its loopback protocol. KWin tells other
// programs about its windows only through scripts it runs; the hotkey goes through the
// GlobalShortcuts portal, which binds it in KDE's shortcut service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "support/desk_process.h"
#include "support/eventually.h"
#include "support/kde_session.h"
#include "support/test_home.h"
#include "support/test_window.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;
using namespace std::chrono_literals;

namespace {

TEST(DesktopKde, TheActiveWindowComesFromKWinAndTheClipboardWorksInTheBackground) {
    KdeSession kde;
    ASSERT_TRUE(kde.error().empty()) << kde.error();
    TempDir home;
    DeskEnv env = headless_desk_env(home.path());
    for (const auto& [k, v] : kde.client_env()) env[k] = v;
    env["HOME"] = home.path().string();
    DeskProcess desk(env);

    const json facts = result_of(desk.invoke("desktop_capabilities"));
    EXPECT_EQ(facts["session"], "wayland");
    EXPECT_EQ(facts["desktop"], "KDE");
    const json& f = facts["facilities"];
    EXPECT_EQ(f["activeWindow"], (json{{"available", true}, {"via", "kwin-script"}}));
    EXPECT_EQ(f["clipboard"], (json{{"available", true}, {"via", "wlr-data-control"}, {"backgroundHistory", true}}));
    EXPECT_EQ(f["input"], (json{{"available", true}, {"via", "remote-desktop-portal"}, {"needsConsent", true}}));

    TestWindow window(kde.client_env(), "Zarn KDE target");
    ASSERT_TRUE(eventually([&] { return window.reported("ready"); }, 60s));
    EXPECT_TRUE(eventually([&] {
        return desk.invoke("system_active_window").body["result"] ==
               (json{{"title", "Zarn KDE target"}, {"app", "zarn-test-window"}, {"pid", window.pid()}});
    }, 30s)) << desk.invoke("system_active_window").body;

    // Typing through KDE's RemoteDesktop portal reaches the focused window.
    ASSERT_TRUE(eventually([&] { return window.reported("focus"); }, 30s));
    EXPECT_EQ(result_of(desk.invoke("automation_type", {{"text", "Hi KDE!"}})), (json{{"success", true}}));
    EXPECT_TRUE(eventually([&] { return window.text() == "Hi KDE!"; }, 30s)) << window.text().value_or("(nothing)");
    // KDE's portal asks the user which screens to share for the mouse; this session has no
    // dialog for that (its QML modules are not installed), so it grants the keyboard and shares
    // no screen. A click then says why it cannot work instead of pretending.
    const json click = result_of(desk.invoke("automation_mouse_click", {{"x", 400}, {"y", 300}}));
    EXPECT_EQ(click, (json{{"success", false},
                           {"error", "On this desktop Zarn Vezu can type but not click: the desktop shared no "
                                     "monitor, and the mouse is placed by its position on one"}}));

    kde.run("sh -c \"printf 'copied on KDE' | wl-copy\"");
    EXPECT_TRUE(eventually([&] {
        return desk.invoke("system_clipboard_read").body["result"]["text"] == "copied on KDE";
    }, 30s)) << desk.invoke("system_clipboard_read").body;
    // KWin garbles the type names of a data-control offer; the text still comes through, and
    // what we write reaches other programs.
    EXPECT_EQ(result_of(desk.invoke("system_clipboard_write", {{"text", "from the app é"}})),
              (json{{"success", true}}));
    EXPECT_EQ(kde.run("timeout 10 wl-paste --no-newline"), "from the app é");
}

// On KDE the hotkey is bound through the GlobalShortcuts portal into KDE's shortcut service, where
// the user can change it; pressing it (here: KDE's service invoking it, as a key press would)
// shows and hides the desktop window.
TEST(DesktopKdeWindow, TheHotkeyIsBoundThroughTheShortcutPortalAndTogglesTheWindow) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_FAIL() << "run under tests/support/with-keyring.sh (the test command does)";
    KdeSession kde;
    ASSERT_TRUE(kde.error().empty()) << kde.error();
    TempDir home;
    auto env = kde.client_env();
    env["HOME"] = home.path().string();
    env["ZARN_APP_ID"] = "dev.zarn.desk.kdetest.p" + std::to_string(getpid());
    DeskProcess desk(env, {"--with-web"});
    const auto shown = [&] {
        const auto titles = kde.window_titles();
        return titles && std::find(titles->begin(), titles->end(), "Zarn Vezu") != titles->end();
    };
    ASSERT_TRUE(eventually(shown, 60s)) << desk.stderr_text();

    // The default hotkey, as KDE reports it once bound.
    json hotkey;
    EXPECT_TRUE(eventually([&] {
        hotkey = desk.invoke("desktop_capabilities").body["result"]["facilities"]["globalHotkey"];
        return hotkey.contains("keys");
    }, 30s)) << hotkey;
    EXPECT_EQ(hotkey, (json{{"available", true}, {"via", "global-shortcuts-portal"}, {"keys", "Alt+Space"}}));

    const auto press = [&] {
        return kde.run("gdbus call --session --dest org.kde.kglobalaccel --object-path /component/zarn_desk "
                       "--method org.kde.kglobalaccel.Component.invokeShortcut toggle");
    };
    press();
    EXPECT_TRUE(eventually([&] { return !shown(); }, 30s));
    press();
    EXPECT_TRUE(eventually(shown, 30s));
}

}  // namespace
