#pragma once
#include <string>

#include "platform/shell.h"

namespace zarn {

struct App;

// Registers the settings' global shortcut; pressing it shows or hides the window.
HotkeyOutcome register_desktop_hotkey(const App& app, const std::string& text);

}  // namespace zarn
