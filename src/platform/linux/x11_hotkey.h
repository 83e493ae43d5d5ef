#pragma once
#include <string>

#include "platform/shell.h"

namespace zarn {

struct App;

// Grabs the shortcut on the X root window (with and without Num Lock and Caps Lock); pressing
// it toggles the window's visibility.
HotkeyOutcome register_global_hotkey(App& app, const std::string& text);

}  // namespace zarn
