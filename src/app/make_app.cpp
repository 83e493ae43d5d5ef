#include "app/make_app.h"

#include <chrono>
#include <cstdlib>

#include "agent/agent_runs.h"
#include "agent/approvals.h"
#include "agent/command_trial.h"
#include "config/autostart.h"
#include "tools/sandbox_trial.h"
#include "attachments/attachment_store.h"
#include "auth/login.h"
#include "client/core_health.h"
#include "client/http/http_client.h"
#include "client/models.h"
#include "history/history_store.h"
#include "knowledge/knowledge_embedder.h"
#include "knowledge/knowledge_index.h"
#include "mcp/mcp_manager.h"
#include "mcp/sampling_run.h"
#include "tools/command_sandbox.h"
#include "tools/dispatcher.h"
#include "common/atomic_file.h"
#include "common/log.h"
#include "common/task_runner.h"
#include "config/settings_store.h"
#include "desktop/clipboard_history.h"
#include "desktop/system_info.h"
#include "platform/microphone.h"
#include "platform/process.h"
#include "voice/wake_listener.h"
#include "workflow/workflow_store.h"

namespace zarn {

std::shared_ptr<App> make_app(ConfigContext ctx, DeskConfig settings, Shell shell) {
    // Writers killed mid-write (kill -9, a power cut) may have left temporary files behind.
    const auto workflow_file = config_dir(ctx) / "desk-workflows.json";
    remove_stale_temporaries(config_file(ctx));
    remove_stale_temporaries(workflow_file);
    auto app = std::make_shared<App>();
    app->shell = std::move(shell);
    app->tasks = std::make_shared<TaskRunner>();
    app->workflows = std::make_shared<WorkflowStore>(workflow_file);
    app->settings = std::make_shared<SettingsStore>(std::move(ctx), std::move(settings));
    app->http = std::make_shared<http::HttpClient>();
    app->core_health = std::make_shared<CoreHealthCache>();
    app->stats_sampler = std::make_shared<SysInfoState>();
    app->clipboard = std::make_shared<ClipboardState>();
    app->runs = std::make_shared<AgentRuns>();
    app->approvals = std::make_shared<Approvals>();
    app->login = std::make_shared<LoginState>();
    app->models = std::make_shared<ModelCache>();
    {
        HistoryStoreOptions options;
        // A plain pointer, as for the MCP manager below: the store is a member of the App.
        options.on_status = [raw = app.get()](const HistoryStatus& status) {
            raw->emit("history:status", history_status_json(status));
        };
        app->history =
            std::make_shared<HistoryStore>(config_dir(app->settings->context()) / "history.db", std::move(options));
    }
    app->attachments = std::make_shared<AttachmentStore>(config_dir(app->settings->context()) / "attachments");
    app->wake = std::make_shared<WakeListener>([] { return open_default_microphone("Zarn Vezu"); });
    {
        const ConfigContext& context = app->settings->context();
        mcp::ManagerOptions options;
        options.config_file = config_dir(context) / "mcp.json";
        options.state_file = config_dir(context) / "mcp-state.json";
        options.overflow_dir = config_dir(context) / "mcp-output";
        options.getenv = context.getenv ? context.getenv : [](const char* name) -> const char* { return std::getenv(name); };
        options.http = app->http;
        // A plain pointer: the manager is a member of the App and joins its threads before it
        // goes, and a strong reference here would let a server thread end the App it runs in.
        options.on_update = [raw = app.get()](const nlohmann::json& entry) { raw->emit("mcp:update", entry); };
        // A server asking for a sandbox gets the rules of that level from the settings: it writes
        // beneath the writable folders (by default its own folder and the temporary folder).
        options.confine = [raw = app.get()](const mcp::ServerConfig& server) -> Result<int> {
            DeskConfig settings = raw->settings->snapshot();
            settings.commandSandbox = server.sandbox;
            const ConfigContext& context = raw->settings->context();
            const auto sandbox = command_sandbox(settings, server.cwd.empty() ? current_working_directory() : server.cwd,
                                                 context.home.string(), config_dir(context).string());
            if (!sandbox) return -1;
            return prepare_sandbox(sandbox->policy);
        };
        // Tool servers' sign-ins keep their tokens in the keyring, and open the browser through
        // the shell, as the account login does.
        const CredentialStore& keyring = context.credentials;
        options.tokens = {keyring.load_server_tokens, keyring.store_server_tokens, keyring.clear_server_tokens};
        options.open_browser = [raw = app.get()](const std::string& url) -> Result<void> {
            if (!raw->shell.open_url) return make_error("No browser can be opened here");
            return raw->shell.open_url(url);
        };
        options.on_event = [raw = app.get()](const std::string& name, const nlohmann::json& payload) {
            raw->emit(name, payload);
        };
        options.sample = [raw = app.get()](const mcp::SamplingRequest& request, const std::stop_token& stop) {
            return run_sampling(*raw, request, stop);
        };
        options.sampling_model = [raw = app.get()] { return sampling_model(*raw); };
        app->mcp = std::make_shared<mcp::McpManager>(std::move(options));
    }
    {
        knowledge::IndexOptions options;
        options.database = config_dir(app->settings->context()) / "knowledge.db";
        options.on_event = [raw = app.get()](const std::string& name, const nlohmann::json& payload) { raw->emit(name, payload); };
        // The provider chosen in Settings decides the embeddings, read anew at each use.
        options.embedder = [raw = app.get()] { return knowledge::embedder_from(ZarnClient::for_app(*raw)); };
        app->knowledge = std::make_shared<knowledge::KnowledgeIndex>(std::move(options));
    }
    // The autostart entry follows the program: rewritten when the program moved (a new
    // package), written when the setting says so and the entry was lost.
    if (app->settings->snapshot().startAtLogin)
        if (auto applied = apply_start_at_login(app->settings->context(), true, own_program_path()); !applied)
            log_line("start at login: " + applied.error());
    // Layers of trials a crash or a kill left behind.
    remove_stale_trials(trial_scratch_bases(*app));
    return app;
}

size_t shut_down(const App& app) {
    using namespace std::chrono_literals;
    // Runs first, so none starts another tool call; a run's stop also ends its own child
    // process group and its HTTP transfer.
    app.runs->stop_all();
    const size_t left = app.tasks->stop(1500ms);
    // Every MCP server's process group ends and every session thread is joined.
    if (app.mcp) app.mcp->stop();
    if (app.knowledge) app.knowledge->stop();
    // Whatever is still running in a child process group (a command that ignores SIGTERM, or
    // children a command left in the background) ends now, and the stragglers get the rest of
    // the two seconds.
    end_all_child_processes();
    return left == 0 ? 0 : app.tasks->stop(500ms);
}

}  // namespace zarn
