// The desktop window under a real X server: the window, the page inside it, the window
// commands, the global shortcut's error path and quitting through the tray's action.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/atomic_file.h"
#include "support/desk_process.h"
#include "support/eventually.h"
#include "support/test_home.h"
#include "support/x_server.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

namespace {

std::string window_size(const std::string& display, const std::string& wid) {
    std::string info = run_with_display(display, "xwininfo -id " + wid);
    std::smatch w, h;
    if (!std::regex_search(info, w, std::regex("Width: (\\d+)")) ||
        !std::regex_search(info, h, std::regex("Height: (\\d+)")))
        return "";
    return w[1].str() + "x" + h[1].str();
}

// The size and the size hints, for failure messages.
std::string geometry(const std::string& display, const std::string& wid) {
    return window_size(display, wid) + "\n" +
           run_with_display(display, "xprop -id " + wid + " WM_NORMAL_HINTS");
}

// An X server, the session bus the test command gives, and a home folder holding `settings`.
struct ShellFixture {
    XServer x;
    TempDir home;
    explicit ShellFixture(const char* settings) {
        std::filesystem::create_directories(home.path() / ".zarn");
        EXPECT_TRUE(write_file_atomically(home.path() / ".zarn" / "desk-config.json", settings));
    }
    // Why the test cannot run here, or "".
    std::string missing() const {
        if (x.display().empty()) return x.error();
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            return "run under tests/support/with-keyring.sh (the test command does)";
        return "";
    }
};

}  // namespace

TEST(DesktopShell, WindowPageModesOpacityHotkeyAndQuit) {
    // A dark theme proves the page asked the backend for its settings through the shell.
    ShellFixture f(R"({"theme": "dark", "globalHotkey": "Alt+Nope", "onboardingDone": true})");
    ASSERT_EQ(f.missing(), "");
    const XServer& x = f.x;
    const TempDir& home = f.home;
    const std::string app_id = "dev.zarn.desk.gtktest.p" + std::to_string(getpid());
    DeskProcess desk({{"HOME", home.path().string()},
                      {"DISPLAY", x.display()},
                      {"ZARN_APP_ID", app_id},
                      {"ZARN_THEME", std::nullopt}},
                     {"--with-web"});
    EventReader events(desk.port(), desk.token());

    std::string wid;
    ASSERT_TRUE(eventually([&] {
        std::string found = run_with_display(x.display(), "xdotool search --name '^Zarn Vezu$'");
        wid = found.substr(0, found.find('\n'));
        return !wid.empty();
    })) << desk.stderr_text();
    EXPECT_TRUE(eventually([&] { return window_size(x.display(), wid) == "800x640"; }))
        << geometry(x.display(), wid);

    // The page paints its dark theme inside the window.
    const std::filesystem::path shots =
        std::filesystem::path(ZARN_SOURCE_DIR) / "build" / "e2e-shots";
    std::filesystem::create_directories(shots);
    const std::string shot = (shots / "gtk-window-dark.png").string();
    // Dark and painted: an unpainted window is black (mean and spread 0); the light theme is
    // bright.
    std::string figures;
    EXPECT_TRUE(eventually([&] {
        run_with_display(x.display(), "import -window " + wid + " " + shot);
        figures =
            run_with_display(x.display(), "convert " + shot +
                                              " -colorspace Gray -format '%[fx:int(255*mean)] "
                                              "%[fx:int(255*standard_deviation)]' info:");
        int mean = 0, spread = 0;
        return std::sscanf(figures.c_str(), "%d %d", &mean, &spread) == 2 && mean > 5 &&
               mean < 70 && spread > 8;
    })) << "page mean and spread: "
        << figures;

    EXPECT_NE(desk.stderr_text().find(
                  "[zarn_desk] failed to parse hotkey Alt+Nope: unknown key \"Nope\""),
              std::string::npos)
        << desk.stderr_text();

    // Mini mode and back.
    EXPECT_EQ(desk.invoke("window_toggle_mini").body["ok"], true);
    EXPECT_TRUE(eventually([&] { return window_size(x.display(), wid) == "300x60"; }))
        << window_size(x.display(), wid);
    EXPECT_EQ(desk.invoke("window_toggle_mini").body["ok"], true);
    EXPECT_TRUE(eventually([&] { return window_size(x.display(), wid) == "800x640"; }))
        << geometry(x.display(), wid);
    std::vector<json> modes;
    ASSERT_TRUE(events.wait_count(
        [](const std::string& name, const json&) { return name == "window:modeChange"; }, 2));
    for (auto& [name, payload] : events.events())
        if (name == "window:modeChange") modes.push_back(payload);
    EXPECT_EQ(modes, (std::vector<json>{"mini", "full"}));

    // Opacity is clamped and set on the whole window.
    auto opacity = [&] {
        return run_with_display(x.display(), "xprop -id " + wid + " _NET_WM_WINDOW_OPACITY");
    };
    desk.invoke("window_set_opacity", {{"opacity", 0.1}});
    EXPECT_TRUE(eventually([&] { return opacity().find("= 1288490188") != std::string::npos; }))
        << opacity();
    desk.invoke("window_set_opacity", {{"opacity", 5}});
    EXPECT_TRUE(eventually([&] { return opacity().find("1288490188") == std::string::npos; }))
        << opacity();

    // "Quit Zarn Vezu" from the tray, through the same application action the menu item runs.
    std::string path = "/" + std::regex_replace(app_id, std::regex("\\."), "/");
    run_with_display(x.display(), "gdbus call --session --dest " + app_id + " --object-path " +
                                      path + " --method org.gtk.Actions.Activate quit '[]' '{}'");
    EXPECT_EQ(desk.wait_exit(std::chrono::seconds(30)), std::optional<int>(0));
}

// Started at login (--hidden): the window is not shown, the tray is there, and the tray's
// "Show / Hide" brings the window up.
TEST(DesktopShell, HiddenStartLeavesOnlyTheTray) {
    ShellFixture f(R"({"onboardingDone": true})");
    ASSERT_EQ(f.missing(), "");
    const XServer& x = f.x;
    const TempDir& home = f.home;
    const std::string app_id = "dev.zarn.desk.hiddentest.p" + std::to_string(getpid());
    DeskProcess desk({{"HOME", home.path().string()}, {"DISPLAY", x.display()}, {"ZARN_APP_ID", app_id}},
                     {"--with-web", "--hidden"});
    const auto tray = [&] {
        return run_with_display(x.display(), "gdbus introspect --session --dest " + app_id +
                                                 " --object-path /org/ayatana/NotificationItem --recurse 2>&1");
    };
    ASSERT_TRUE(eventually([&] { return tray().find("org.kde.StatusNotifierItem") != std::string::npos; }))
        << tray() << desk.stderr_text();
    const auto visible = [&] { return run_with_display(x.display(), "xdotool search --onlyvisible --name '^Zarn Vezu$'"); };
    // The tray is made after the window, so a window shown at start would be mapped by now.
    EXPECT_EQ(visible(), "");
    std::string path = "/" + std::regex_replace(app_id, std::regex("\\."), "/");
    run_with_display(x.display(), "gdbus call --session --dest " + app_id + " --object-path " + path +
                                      " --method org.gtk.Actions.Activate show-hide '[]' '{}'");
    EXPECT_TRUE(eventually([&] { return !visible().empty(); })) << desk.stderr_text();
}
