#pragma once
#include "bus/command_table.h"

namespace zarn {

// The desktop services' commands: system_*, automation_* and vision_screenshot /
// vision_list_sources.
void register_desktop_commands(CommandTable& table);

void register_system_commands(CommandTable& table);
void register_clipboard_commands(CommandTable& table);
void register_automation_commands(CommandTable& table);
void register_screen_commands(CommandTable& table);

}  // namespace zarn
