#pragma once
// knowledge_list, knowledge_add_folder, knowledge_remove_folder, knowledge_pause,
// knowledge_resume, knowledge_search, knowledge_open.
#include "bus/command_table.h"

namespace zarn {

void register_knowledge_commands(CommandTable& table);

}  // namespace zarn
