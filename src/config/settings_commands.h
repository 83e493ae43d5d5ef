#pragma once
#include "bus/command_table.h"
#include "config/permission_rules.h"

namespace zarn {

// settings_load, settings_save, settings_set_api_key, settings_set_zarn_core_key,
// memory_get_facts, memory_append_fact.
void register_settings_commands(CommandTable& table);

// Appends one fact to the remembered facts, serialised with every other settings change.
// Used by the command and by the fact-remembering tool.
Result<void> remember_user_fact(class SettingsStore& settings, const std::string& fact);

// Adds `key` (a tool name, or "execute_command:<program>") to the tools the user always allows.
Result<void> remember_approved_tool(class SettingsStore& settings, const std::string& key);

// Puts `rule` at the top of the permission rules (moving it there when it is already listed).
Result<void> remember_permission_rule(class SettingsStore& settings, const PermissionRule& rule);

}  // namespace zarn
