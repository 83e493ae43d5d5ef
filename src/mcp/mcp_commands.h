#pragma once
#include "bus/command_table.h"

namespace zarn {

// mcp_list, mcp_reload, mcp_set_tool_enabled and mcp_set_server_enabled. A server's command can
// only be added or changed in mcp.json: no page command writes one.
void register_mcp_commands(CommandTable& table);

}  // namespace zarn
