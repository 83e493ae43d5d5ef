#pragma once
// The desktop shell: one frameless, transparent window holding the page in a web view, with a
// tray icon and a global shortcut.
#include "bus/command_table.h"
#include "bus/event_hub.h"

namespace zarn {

struct App;

// Whether a desktop window can be shown here (a display the toolkit can open).
bool desktop_shell_available();

// Builds the window and its facilities into `app.shell`, runs the setup step and the main loop,
// and answers the exit code.
int run_desktop_shell(App& app, const CommandTable& table, EventHub& hub);

}  // namespace zarn
