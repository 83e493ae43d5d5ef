/*
 * Carries out the window commands through the shell's WindowOps callbacks, checking each one
 * before calling it so a missing callback is skipped. toggle_mini flips the process-wide flag,
 * then either lets the desktop place a mini bar or resizes the window to the target geometry. In
 * the resize case it keeps the window's centre and asks the compositor to float it, and both paths
 * emit window:modeChange. register_window_commands wraps each command so it runs only when a
 * window exists and always answers null.
 */
#include "window/window_modes.h"

#include <algorithm>

#include "common/log.h"
#include "context/app.h"
#include "platform/desktop_session.h"

namespace zarn {

using nlohmann::json;

namespace {

struct ModeGeometry {
    double width, height, min_width, min_height;
    bool resizable;
};
constexpr ModeGeometry kNormal{800, 640, 640, 400, true};
constexpr ModeGeometry kMini{300, 60, 300, 60, false};

// A shell without an exists callback counts as having no window.
bool has_window(const WindowOps& w) { return w.exists && w.exists(); }

}  // namespace

WindowModeState& window_mode_state() {
    static WindowModeState state;
    return state;
}

void toggle_visibility(const WindowOps& w) {
    if (!has_window(w)) return;
    // Unknown visibility counts as hidden, so the toggle shows and focuses the window.
    std::optional<bool> visible = w.is_visible ? w.is_visible() : std::nullopt;
    if (visible.value_or(false)) {
        if (w.hide) w.hide();
    } else if (w.show_and_focus) {
        w.show_and_focus();
    }
}

std::pair<double, double> centred_position(std::pair<int, int> position, std::pair<unsigned, unsigned> size,
                                           double scale, double target_width, double target_height) {
    // Divides the physical values by scale, then subtracts half the target. A window at (200,100)
    // sized 1600x1280 at scale 2 has its logical centre at (500,370), so a 300x60 target goes to
    // (350,340).
    const double x = position.first / scale + (size.first / scale) * 0.5 - target_width * 0.5;
    const double y = position.second / scale + (size.second / scale) * 0.5 - target_height * 0.5;
    return {x, y};
}

void toggle_mini(const App& app, WindowModeState& state) {
    const WindowOps& w = app.shell.window;
    if (!has_window(w)) return;
    const bool was_mini = state.is_mini.load();
    // The flag flips before any window call, so it changes even when none of the operations below
    // are available.
    state.is_mini.store(!was_mini);
    const ModeGeometry& target = was_mini ? kNormal : kMini;
    // Where the desktop keeps a bar of ours on top at a place we choose, the page moves there and
    // the window keeps its own size and place for the way back.
    if (w.place_mini_bar && w.place_mini_bar(!was_mini, kMini.width, kMini.height)) {
        app.emit("window:modeChange", was_mini ? "full" : "mini");
        return;
    }
    if (w.set_min_size) w.set_min_size(target.min_width, target.min_height);
    // The readings are taken before set_size, so the centre kept is the old window's.
    const auto position = w.outer_position ? w.outer_position() : std::nullopt;
    const auto size = w.outer_size ? w.outer_size() : std::nullopt;
    const double scale = w.scale_factor ? w.scale_factor().value_or(0.0) : 0.0;
    if (w.set_size) w.set_size(target.width, target.height);
    // Without all three readings the window is resized where it stands.
    if (position && size && scale > 0 && w.set_position) {
        auto [x, y] = centred_position(*position, *size, scale, target.width, target.height);
        w.set_position(x, y);
    }
    if (w.set_resizable) w.set_resizable(target.resizable);
    // A tiling compositor would otherwise give the mini bar a whole tile.
    if (auto floated = float_own_window(!was_mini, static_cast<int>(target.width), static_cast<int>(target.height));
        !floated)
        log_line("could not float the mini bar: " + floated.error());
    app.emit("window:modeChange", was_mini ? "full" : "mini");
}

double clamp_opacity(std::optional<double> requested) {
    // A request of 0.1 gives 0.3 and 1.5 gives 1.0.
    return std::clamp(requested.value_or(1.0), 0.3, 1.0);
}

void register_window_commands(CommandTable& table) {
    // Every command is Sync; the wrapper skips fn when there is no window and returns null either
    // way, so none of these commands reports an error.
    auto add = [&](const char* name, std::function<void(const App&, const json&)> fn, ReadsArgs reads) {
        table.add(name, CommandKind::Sync, [fn](const App& app, const json& args) -> Result<json> {
            if (has_window(app.shell.window)) fn(app, args);
            return json(nullptr);
        }, reads);
    };
    add("window_toggle_mini", [](const App& app, const json&) { toggle_mini(app, window_mode_state()); }, ReadsArgs::No);
    add("window_set_opacity", [](const App& app, const json& args) {
        if (app.shell.window.set_opacity)
            app.shell.window.set_opacity(clamp_opacity(arg_optional_number(args, "opacity")));
    }, ReadsArgs::Yes);
    add("window_set_always_on_top", [](const App& app, const json& args) {
        bool value = true;
        // Anything but a boolean "value", including no arguments, turns always-on-top on.
        if (args.is_object() && args.contains("value") && args["value"].is_boolean()) value = args["value"].get<bool>();
        if (app.shell.window.set_always_on_top) app.shell.window.set_always_on_top(value);
    }, ReadsArgs::Yes);
    add("window_minimize", [](const App& app, const json&) {
        if (app.shell.window.minimize) app.shell.window.minimize();
    }, ReadsArgs::No);
    add("window_toggle_maximize", [](const App& app, const json&) {
        const WindowOps& w = app.shell.window;
        auto maximized = w.is_maximized ? w.is_maximized() : std::nullopt;
        // An unknown state counts as not maximized, so the window is maximized.
        if (maximized.value_or(false)) {
            if (w.unmaximize) w.unmaximize();
        } else if (w.maximize) {
            w.maximize();
        }
    }, ReadsArgs::No);
    add("window_close", [](const App& app, const json&) {
        if (app.shell.window.close) app.shell.window.close();
    }, ReadsArgs::No);
    // This toggles, so on a hidden window it shows and focuses it.
    add("window_hide", [](const App& app, const json&) { toggle_visibility(app.shell.window); }, ReadsArgs::No);
}

}  // namespace zarn
