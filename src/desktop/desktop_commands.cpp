#include "desktop/desktop_commands.h"

#include "desktop/desktop_facts.h"

namespace zarn {

void register_desktop_commands(CommandTable& table) {
    register_system_commands(table);
    register_clipboard_commands(table);
    register_automation_commands(table);
    register_screen_commands(table);
    register_capabilities_command(table);
}

}  // namespace zarn
