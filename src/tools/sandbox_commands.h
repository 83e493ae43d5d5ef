#pragma once
#include "bus/command_table.h"

namespace zarn {

// sandbox_status: what confines commands here (the mechanism, or why nothing can), the folders
// writable by default, and whether trials ("Try in a sandbox") can run.
void register_sandbox_commands(CommandTable& table);

}  // namespace zarn
