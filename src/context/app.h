#pragma once
// The application handle that every command, tool and background task receives. It is built
// whole by the composition root before any shell serves a call or any task starts; from then on
// it is immutable and shared (never copied per call). Each area owns its own state type; this
// header only names them, so it depends on no area and every area may include it.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/shell.h"

namespace zarn {

class TaskRunner;
class SettingsStore;    // config/settings_store.h
class CoreHealthCache;  // client/core_health.h
class SysInfoState;     // desktop/system_info.h
struct ClipboardState;  // desktop/clipboard_state.h
class AgentRuns;        // agent/agent_runs.h
class Approvals;        // agent/approvals.h
struct LoginState;      // auth/login.h
class WorkflowStore;    // workflow/workflow_store.h
class ModelCache;       // client/models.h
class HistoryStore;     // history/history_store.h
class WakeListener;     // voice/wake_listener.h
class AttachmentStore;  // attachments/attachment_store.h
namespace http {
class HttpClient;  // client/http/http_client.h
}
namespace knowledge {
class KnowledgeIndex;  // knowledge/knowledge_index.h
}
namespace mcp {
class McpManager;  // mcp/mcp_manager.h
}

struct App : std::enable_shared_from_this<App> {
    // What the hosting shell offers (events, main thread, clipboard, window, tray, hotkey).
    Shell shell;
    std::shared_ptr<TaskRunner> tasks;

    std::shared_ptr<SettingsStore> settings;
    // The one HTTP client for every outside request; thread-safe itself.
    std::shared_ptr<http::HttpClient> http;
    std::shared_ptr<CoreHealthCache> core_health;
    std::shared_ptr<SysInfoState> stats_sampler;
    std::shared_ptr<ClipboardState> clipboard;
    std::shared_ptr<AgentRuns> runs;
    std::shared_ptr<Approvals> approvals;
    std::shared_ptr<LoginState> login;
    std::shared_ptr<WorkflowStore> workflows;
    std::shared_ptr<ModelCache> models;
    std::shared_ptr<HistoryStore> history;
    // The files attached to messages; may be null (in-process tests that need none).
    std::shared_ptr<AttachmentStore> attachments;
    // The offline wake phrase's microphone session; may be null (in-process tests).
    std::shared_ptr<WakeListener> wake;
    // The MCP servers and their tools; may be null (in-process tests that need none).
    std::shared_ptr<mcp::McpManager> mcp;
    // The user's knowledge folders; null until the index could be set up.
    std::shared_ptr<knowledge::KnowledgeIndex> knowledge;

    // Broadcasts an event to every listener; does nothing in a shell without listeners.
    void emit(const std::string& event, const nlohmann::json& payload) const {
        if (shell.emit) shell.emit(event, payload);
    }
};

}  // namespace zarn
