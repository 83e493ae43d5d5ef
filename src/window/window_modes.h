#pragma once
// What the backend does to the main window: the normal/mini switch, visibility, opacity and the
// window commands. All of it runs on the main thread; in a shell without a window every
// operation does nothing.
#include <atomic>
#include <optional>

#include "bus/command_table.h"

namespace zarn {

struct App;
struct WindowOps;

struct WindowModeState {
    std::atomic<bool> is_mini{false};
};

// The process-wide mode flag (false at start).
WindowModeState& window_mode_state();

void toggle_visibility(const WindowOps& window);
void toggle_mini(const App& app, WindowModeState& state);

// Opacity as the window gets it: 1.0 when absent, clamped to 0.3 .. 1.0.
double clamp_opacity(std::optional<double> requested);

// The logical top-left that keeps the window's centre in place when it changes to `target`
// size. Position and size are physical pixels.
std::pair<double, double> centred_position(std::pair<int, int> position, std::pair<unsigned, unsigned> size,
                                           double scale, double target_width, double target_height);

// window_toggle_mini, window_set_opacity, window_set_always_on_top, window_minimize,
// window_toggle_maximize, window_close, window_hide.
void register_window_commands(CommandTable& table);

}  // namespace zarn
