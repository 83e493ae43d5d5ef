#pragma once
#include "bus/command_table.h"

namespace zarn {

// Registers the commands of every area: the one place that lists them.
void register_command_areas(CommandTable& table);

}  // namespace zarn
