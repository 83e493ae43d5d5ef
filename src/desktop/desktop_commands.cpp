#include "desktop/desktop_commands.h"

namespace zarn {

void register_desktop_commands(CommandTable& table) {
    register_system_commands(table);
    register_clipboard_commands(table);
    register_automation_commands(table);
    register_screen_commands(table);
}

}  // namespace zarn
