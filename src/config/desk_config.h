#pragma once
// The persisted settings record, its file, and the merge and overlay rules that produce the
// in-memory settings: defaults, then the settings file, then the credential store's secrets,
// then environment variables.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/permission_rules.h"
#include "platform/credentials.h"

namespace zarn {

struct DeskConfig {
    std::string endpoint = "http://localhost:3001";
    std::string zarnCoreApiKey;
    std::string zarnMivoUrl = "http://localhost:5173";
    std::string defaultProvider = "zarn-auto";
    std::string defaultModel = "auto";
    std::string defaultMode = "desk";
    uint32_t maxIterations = 20;
    std::map<std::string, std::string> apiKeys;
    bool alwaysOnTop = false;
    // Start hidden in the tray when the user logs in (an XDG autostart entry).
    bool startAtLogin = false;
    double windowOpacity = 0.95;
    bool startInMiniMode = false;
    std::string globalHotkey = "Alt+Space";
    std::string screenshotHotkey = "Alt+Shift+S";
    bool voiceEnabled = true;
    std::string sttProvider = "browser";
    std::string ttsProvider = "browser";
    std::string elevenlabsVoiceId = "EXAVITQu4vr4xnSDxMaL";
    std::string elevenlabsApiKey;
    std::string voiceLanguage = "en-US";
    bool faceEnabled = true;
    std::string faceSize = "medium";
    bool emotionsEnabled = true;
    bool lipSyncEnabled = true;
    bool clipboardHistoryEnabled = true;
    bool proactiveSuggestionsEnabled = false;
    bool memoryEnabled = true;
    std::vector<std::string> userFacts;
    std::string theme = "light";
    bool telemetryEnabled = false;
    // Set by the page once the user has finished the welcome panel, so it shows on the very
    // first start only, in either shell.
    bool onboardingDone = false;
    // Where each provider's API lives when not at its public host ("local" has no public host:
    // a model server on this machine). The *_BASE_URL environment variables still win.
    std::map<std::string, std::string> providerBaseUrls;
    // The model to use per provider when a request names none (or "auto"); "auto" or a missing
    // entry keeps the built-in default.
    std::map<std::string, std::string> providerModels;
    // The embeddings model per provider for the knowledge folders' meaning search; a missing or
    // empty entry keeps the built-in default (OpenAI's and Gemini's; a local server has none, so
    // its user names one).
    std::map<std::string, std::string> providerEmbeddingModels;
    // Where to look for a model server on this machine (OpenAI-compatible, loopback only).
    std::vector<std::string> localModelServers = {"http://127.0.0.1:11434", "http://127.0.0.1:1234",
                                                  "http://127.0.0.1:8080", "http://127.0.0.1:8000"};
    // How commands the agent runs are confined: "off" (with all of the user's rights),
    // "workspace" (they write only beneath the writable folders) or "strict" (as workspace, with
    // no network and without reading the user's keys, keyrings, browser profiles or ~/.zarn).
    std::string commandSandbox = "off";
    // Where sandboxed commands may write; empty: the folder the app works in and the system's
    // temporary folder.
    std::vector<std::string> sandboxWritableFolders;
    // Whether commands in the "workspace" sandbox may open network connections ("strict" never).
    bool sandboxNetwork = true;
    // "auto": every tool runs as asked; "ask": tools that change something ask the user first.
    std::string approvalMode = "auto";
    // Tools (and, for execute_command, "execute_command:<program>") the user always allows.
    std::vector<std::string> approvedTools;
    // Ordered rules per tool and pattern; the first that meets a call decides, before the
    // remembered approvals and the mode (see config/permission_rules.h and agent/approvals.h).
    std::vector<PermissionRule> permissionRules;
    // Whether conversations are recorded in the history.
    bool historyEnabled = true;
};

nlohmann::json config_to_json(const DeskConfig& config);

// Reads a JSON object as a DeskConfig over the defaults. A member with the wrong type fails the
// whole read; unknown members are ignored.
Result<DeskConfig> config_from_json(const nlohmann::json& value);

// Where the settings live, and how secrets and the environment are reached. Tests point these at
// temporary folders, fake environments and in-memory stores.
struct ConfigContext {
    std::filesystem::path home;  // empty: the home directory could not be determined
    CredentialStore credentials;
    std::function<const char*(const char*)> getenv;
};

// The context of the running program: $HOME (or the password database), the platform's
// credential store and the process environment.
ConfigContext default_config_context();

std::filesystem::path config_dir(const ConfigContext& ctx);
std::filesystem::path config_file(const ConfigContext& ctx);

Result<DeskConfig> merge_config(const DeskConfig& base, const nlohmann::json& overlay);
DeskConfig load_config(const ConfigContext& ctx);
Result<DeskConfig> save_config(const ConfigContext& ctx, const nlohmann::json& patch);
Result<DeskConfig> append_user_fact(const ConfigContext& ctx, std::vector<std::string> facts,
                                    const std::string& fact);

// What the page may see: the record without its three secret members, plus three flags saying
// which secrets are configured.
nlohmann::json settings_view(const DeskConfig& config);

}  // namespace zarn
