// The one place that lists every command area. Each area registers its own rows.
#include "agent/agent_loop.h"
#include "auth/login.h"
#include "bus/command_table.h"
#include "client/client_commands.h"
#include "config/settings_commands.h"
#include "desktop/desktop_commands.h"
#include "window/window_modes.h"

namespace zarn {

void register_all_commands(CommandTable& table) {
    register_settings_commands(table);
    register_client_commands(table);
    register_desktop_commands(table);
    register_agent_commands(table);
    register_auth_commands(table);
    register_window_commands(table);
}

}  // namespace zarn
