/*
 * Tests the window-mode commands against a fake window and checks the centring arithmetic they
 * rely on. FakeWindow hands out a WindowOps whose callbacks change its own fields and log show and
 * hide calls. It reports position and size in physical pixels at a scale factor of 2. Each command
 * goes through the command bus with the app's shell holding those ops and an emit that records
 * events, and must answer a null result.
 */
#include <gtest/gtest.h>

#include "context/app.h"
#include "support/test_app.h"
#include "support/test_home.h"
#include "window/window_modes.h"

using nlohmann::json;
using namespace zarn;

namespace {

// A window that records what is done to it.
struct FakeWindow {
    // Position and size are kept in logical units; the ops below report them doubled as physical
    // pixels.
    bool visible = true, maximized = false, on_top = false, resizable = true;
    double opacity = 1, w = 800, h = 640, min_w = 640, min_h = 400, x = 0, y = 0;
    std::vector<std::string> calls;
    WindowOps ops() {
        WindowOps o;
        o.exists = [] { return true; };
        o.is_visible = [this] { return std::optional<bool>(visible); };
        o.show_and_focus = [this] { visible = true, calls.push_back("show"); };
        o.hide = [this] { visible = false, calls.push_back("hide"); };
        o.is_maximized = [this] { return std::optional<bool>(maximized); };
        o.maximize = [this] { maximized = true; };
        o.unmaximize = [this] { maximized = false; };
        o.set_opacity = [this](double a) { opacity = a; };
        o.set_always_on_top = [this](bool v) { on_top = v; };
        o.set_resizable = [this](bool v) { resizable = v; };
        o.set_min_size = [this](double mw, double mh) { min_w = mw, min_h = mh; };
        o.set_size = [this](double nw, double nh) { w = nw, h = nh; };
        // Physical position is logical × 2, matching the scale factor of 2.0 reported below.
        o.outer_position = [this] { return std::optional<std::pair<int, int>>({int(x * 2), int(y * 2)}); };
        o.outer_size = [this] { return std::optional<std::pair<unsigned, unsigned>>({unsigned(w * 2), unsigned(h * 2)}); };
        o.scale_factor = [] { return std::optional<double>(2.0); };
        o.set_position = [this](double nx, double ny) { x = nx, y = ny; };
        return o;
    }
};

}  // namespace

TEST(WindowModes, CentringArithmetic) {
    // At scale 2 the window is at 100, 50 and 800 × 640 logical. Its centre is 500, 370, so a 300
    // × 60 window centred there starts at 500 − 150 = 350 and 370 − 30 = 340.
    auto [x, y] = centred_position({200, 100}, {1600, 1280}, 2.0, 300, 60);
    EXPECT_DOUBLE_EQ(x, 350);
    EXPECT_DOUBLE_EQ(y, 340);
}

TEST(WindowModes, CommandsActOnTheWindow) {
    test::TempDir home;
    FakeWindow window;
    std::vector<json> events;
    auto app = test::make_test_app(home.path());
    app->shell.window = window.ops();
    app->shell.emit = [&](const std::string& name, const json& p) { events.push_back({name, p}); };
    CommandTable table;
    register_window_commands(table);
    auto call = [&](const std::string& name, const json& args) {
        CommandAnswer answer = test::invoke(test::inline_bus(table, app), name, json{{"args", args}});
        EXPECT_EQ(answer.status, CommandAnswer::Status::Result) << name;
        EXPECT_EQ(answer.value, nullptr) << name;
    };
    // Mini mode centres a 300 × 60 window on the full window, so x becomes 100 + 400 − 150. The
    // second toggle puts back the size, the minimum size, resizability and the position.
    window.x = 100, window.y = 50;
    call("window_toggle_mini", nullptr);
    EXPECT_EQ(std::make_tuple(window.w, window.h, window.min_w, window.min_h, window.resizable),
              std::make_tuple(300.0, 60.0, 300.0, 60.0, false));
    EXPECT_DOUBLE_EQ(window.x, 100 + 400 - 150);
    EXPECT_DOUBLE_EQ(window.y, 50 + 320 - 30);
    call("window_toggle_mini", nullptr);
    EXPECT_EQ(std::make_tuple(window.w, window.h, window.min_w, window.min_h, window.resizable),
              std::make_tuple(800.0, 640.0, 640.0, 400.0, true));
    EXPECT_DOUBLE_EQ(window.x, 100);
    EXPECT_DOUBLE_EQ(window.y, 50);
    // Each toggle emits one modeChange event naming the new mode.
    EXPECT_EQ(events, (std::vector<json>{{"window:modeChange", "mini"}, {"window:modeChange", "full"}}));

    // Pairs of arguments and the opacity that follows: 0.1 is raised to 0.3, 5 is capped at 1.0,
    // and a missing value gives 1.0.
    const std::pair<json, double> opacities[] = {{{{"opacity", 0.1}}, 0.3}, {{{"opacity", 5}}, 1.0},
                                                 {json::object(), 1.0}, {{{"opacity", 0.5}}, 0.5}};
    for (const auto& [args, expected] : opacities) {
        call("window_set_opacity", args);
        EXPECT_DOUBLE_EQ(window.opacity, expected) << args;
    }
    // With no value, always-on-top is switched on.
    call("window_set_always_on_top", nullptr);
    EXPECT_TRUE(window.on_top);
    call("window_set_always_on_top", {{"value", false}});
    EXPECT_FALSE(window.on_top);
    call("window_toggle_maximize", nullptr);
    EXPECT_TRUE(window.maximized);
    call("window_toggle_maximize", nullptr);
    EXPECT_FALSE(window.maximized);
    // Hide acts as a toggle: the first call hides the visible window and the second shows it
    // again.
    call("window_hide", nullptr);
    call("window_hide", nullptr);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"hide", "show"}));

    // Without a window every command still answers null and nothing happens.
    app->shell.window = WindowOps{};
    call("window_toggle_mini", nullptr);
    // No new modeChange event: nothing changed.
    EXPECT_EQ(events.size(), 2u);
}
