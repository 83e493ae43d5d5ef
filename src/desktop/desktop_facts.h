#pragma once
// What this desktop session lets the assistant do, for the page (desktop_capabilities, the events
// "desktop:capabilities" and "desktop:consent") and for the model's system prompt.
#include <nlohmann/json.hpp>
#include <string>

#include "bus/command_table.h"
#include "context/app.h"
#include "platform/desktop_session.h"

namespace zarn {

// How the desktop's keyboard settings should start this program: "zarn-desk" when that name on
// PATH is this very binary, its full path otherwise (a build that is not installed).
std::string program_command();

nlohmann::json to_json(const DesktopFacts& facts);

// One sentence per group of desktop tools that cannot work here, naming the tools and the
// reason; "" when every desktop tool works.
std::string desktop_limits_text(const DesktopFacts& facts);

// desktop_capabilities {refresh?}.
void register_capabilities_command(CommandTable& table);

// Sends the desktop's consent questions and changed facts to the page as events.
void install_desktop_listener(const App& app);

}  // namespace zarn
