#pragma once
#include "bus/command_table.h"

namespace zarn {

// workflow_list, workflow_create, workflow_update, workflow_delete, workflow_toggle,
// workflow_run.
void register_workflow_commands(CommandTable& table);

}  // namespace zarn
