#pragma once
#include "bus/command_table.h"

namespace zarn {

// health_ping.
void register_client_commands(CommandTable& table);

}  // namespace zarn
