#include "client/client_commands.h"

#include "context/app.h"
#include "client/zarn_client.h"
#include "client/http/http_client.h"
#include "config/settings_store.h"

namespace zarn {

using nlohmann::json;

void register_client_commands(CommandTable& table) {
    // Reports the core service's health and the round-trip time; a failure is a result with
    // ok false, never a rejected call.
    table.add("health_ping", CommandKind::Async, [](const App& app, const json&) -> Result<json> {
        return health_ping(*app.http, app.settings->snapshot());
    }, ReadsArgs::No);
}

}  // namespace zarn
