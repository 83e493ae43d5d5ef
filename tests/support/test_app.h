#pragma once
// An application handle for in-process tests: settings under `home`, secrets in memory, no
// shell facilities (tests install the ones they need before the handle is shared).
#include <filesystem>
#include <memory>

#include "agent/agent_runs.h"
#include "agent/approvals.h"
#include "auth/login.h"
#include "client/core_health.h"
#include "client/http/http_client.h"
#include "common/task_runner.h"
#include "config/settings_store.h"
#include "context/app.h"
#include "desktop/clipboard_history.h"
#include "desktop/system_info.h"
#include "client/models.h"
#include "history/history_store.h"
#include "workflow/workflow_store.h"

namespace zarn::test {

std::shared_ptr<App> make_test_app(const std::filesystem::path& home, Shell shell = {});

// Settings under `home` with secrets in memory, whose Anthropic provider is the scripted fake at
// `provider_url` with a test key; no other variable of the environment is seen.
ConfigContext scripted_provider_context(const std::filesystem::path& home, const std::string& provider_url);

}  // namespace zarn::test

#include "bus/command_table.h"

namespace zarn::test {

// A bus whose main thread is whoever calls: synchronous commands run on the caller's thread,
// asynchronous ones on the application's task runner.
Bus inline_bus(const CommandTable& table, const std::shared_ptr<const App>& app);

// Dispatches one call and waits for its answer; fails the test when it is answered more than
// once.
CommandAnswer invoke(const Bus& bus, std::string_view name, const nlohmann::json& payload);

}  // namespace zarn::test
