#pragma once
// The application shell seam: what the program asks of whichever shell hosts the page (the gtk
// desktop window or the loopback web shell). Every member may be empty when the shell lacks the
// facility; callers check before calling.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "common/result.h"

namespace zarn {

struct WindowOps {
    // All operations act on the window "main"; they are empty in shells without a window.
    std::function<bool()> exists;
    std::function<std::optional<bool>()> is_visible;
    std::function<void()> show_and_focus;
    std::function<void()> hide;
    std::function<void()> minimize;
    std::function<std::optional<bool>()> is_maximized;
    std::function<void()> maximize;
    std::function<void()> unmaximize;
    std::function<void(double alpha)> set_opacity;
    std::function<void(bool)> set_always_on_top;
    std::function<void(bool)> set_resizable;
    std::function<void(double w, double h)> set_min_size;   // logical pixels
    std::function<void(double w, double h)> set_size;       // logical pixels
    std::function<std::optional<std::pair<int, int>>()> outer_position;    // physical
    std::function<std::optional<std::pair<unsigned, unsigned>>()> outer_size;  // physical
    std::function<std::optional<double>()> scale_factor;
    std::function<void(double x, double y)> set_position;   // logical pixels
    std::function<void()> close;
    // Shows the page in a bar of its own that the desktop keeps above every window at the top
    // centre of the screen (`mini`), or back in the window. Answers false when this desktop has
    // no such bar; the window itself is then resized into the mini bar.
    std::function<bool(bool mini, double w, double h)> place_mini_bar;
};

// What registering the global shortcut came to; the setup step logs the failures.
struct HotkeyOutcome {
    enum class Status { Registered, ParseFailed, RegisterFailed } status = Status::Registered;
    std::string error;
};

// How the desktop sees our own window: its title and its application's name.
struct OwnWindow {
    std::string title;
    std::string app;
};

struct Shell {
    // Broadcasts an event to every listener, in emission order. Safe from any thread.
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    // Runs a function on the main thread (the GLib main loop). Safe from any thread.
    std::function<void(std::function<void()>)> post_to_main;
    // Plain-text clipboard; read answers nullopt when there is no clipboard to read, write fails
    // with the reason when the text did not reach the clipboard.
    std::function<std::optional<std::string>()> clipboard_read;
    std::function<Result<void>(const std::string&)> clipboard_write;
    // Calls `changed` (on the main thread) whenever a program, this one included, puts something
    // on the clipboard. Answers false when this desktop does not tell; the history then has to
    // look for itself, now and then.
    std::function<bool(std::function<void()> changed)> clipboard_watch;
    // Asks the user for files with the desktop's own chooser and waits for the answer: the chosen
    // paths, empty when the user cancelled. Empty in shells without a window. Not on the main
    // thread.
    std::function<Result<std::vector<std::string>>()> choose_files;
    // Opens a URL, file or folder with the desktop's default handler.
    std::function<Result<void>(const std::string&)> open_url;
    // Shows a desktop notification.
    std::function<Result<void>(const std::string& title, const std::string& body)> notify;
    // Asks the shell to end the process with the given exit code.
    std::function<void(int)> exit;
    WindowOps window;
    // Our window, while it holds the keyboard focus: the window in front is then ours, and the
    // display server need not be asked which it is. nullopt otherwise. Safe from any thread.
    std::function<std::optional<OwnWindow>()> focused_own_window;
    // The tray icon with its menu, and the global shortcut; empty in shells without them.
    std::function<Result<void>()> create_tray;
    std::function<HotkeyOutcome(const std::string& hotkey)> register_hotkey;
};

}  // namespace zarn
