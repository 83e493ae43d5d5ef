/*
 * Fills one CommandTable with the handlers of every command area, one registration call per area.
 * Each register function is declared in the area header included above, and this function passes
 * the table to them in the order listed.
 */
#include "app/command_areas.h"

#include "agent/agent_loop.h"
#include "auth/login.h"
#include "client/client_commands.h"
#include "client/models.h"
#include "config/settings_commands.h"
#include "history/history_commands.h"
#include "attachments/attachment_commands.h"
#include "knowledge/knowledge_commands.h"
#include "mcp/mcp_commands.h"
#include "tools/sandbox_commands.h"
#include "desktop/desktop_commands.h"
#include "voice/voice_commands.h"
#include "window/window_modes.h"
#include "workflow/workflow_commands.h"

namespace zarn {

// Adding an area means including its header above and adding one call here.
void register_command_areas(CommandTable& table) {
    register_settings_commands(table);
    register_client_commands(table);
    register_model_commands(table);
    register_desktop_commands(table);
    register_agent_commands(table);
    register_auth_commands(table);
    register_window_commands(table);
    register_workflow_commands(table);
    register_voice_commands(table);
    register_history_commands(table);
    register_attachment_commands(table);
    register_mcp_commands(table);
    register_knowledge_commands(table);
    register_sandbox_commands(table);
}

}  // namespace zarn
