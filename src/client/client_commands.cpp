#include "client/client_commands.h"

#include "app/app_state.h"
#include "client/zarn_client.h"

namespace zarn {

using nlohmann::json;

void register_client_commands(CommandTable& table) {
    // Reports the core service's health and the round-trip time; a failure is a result with
    // ok false, never a rejected call.
    table.add("health_ping", CommandKind::Async, [](App& app, const json&) -> Result<json> {
        return health_ping(app.state->client, app.state->config_snapshot());
    }, ReadsArgs::No);
}

}  // namespace zarn
