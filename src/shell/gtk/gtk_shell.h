#pragma once
// The desktop shell: one frameless, transparent window holding the page in a web view, with a
// tray icon and a global shortcut. Everything here runs on the main thread.
#include "bus/command_table.h"
#include "bus/event_hub.h"
#include "platform/shell.h"

namespace zarn {

// Whether a desktop window can be shown here (a display the toolkit can open).
bool desktop_shell_available();

// Builds the window with the page and answers the facilities it offers (events to the page and
// to `hub`, the window's operations). The page's calls are answered once connect_desktop_shell
// has been called; nothing reaches the page before the main loop runs.
// `start_hidden`: the window is built but not shown (started at login, in the tray); the tray's
// "Show/Hide" and the hotkey show it.
Shell build_desktop_shell(EventHub& hub, bool start_hidden = false);

// Connects the page's calls to `bus`, which must outlive the main loop.
void connect_desktop_shell(const Bus& bus);

}  // namespace zarn
