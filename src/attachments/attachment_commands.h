#pragma once
// attachment_add, attachment_add_path, attachment_get, attachment_screen, attachment_choose.
#include "bus/command_table.h"

namespace zarn {

void register_attachment_commands(CommandTable& table);

}  // namespace zarn
