/*
 * Loads, saves and shows the settings kept in .zarn/desk-config.json under the home folder, with
 * the API keys sent to a credential store on save. for_each_member lists the members once.
 * config_to_json writes them, and config_from_json reads each one through the read_member overload
 * that matches its type. load_config layers the defaults, the file, fail-closed fixes, the stored
 * secrets and then environment variables. save_config checks a patch, sends its secrets to the
 * store, merges the rest into the file's JSON, checks the result by parsing it and writes it
 * through write_file_atomically. settings_view replaces the secrets with flags saying whether each
 * is set.
 */
#include "config/desk_config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "common/log.h"

namespace zarn {

using nlohmann::json;

namespace {

// One reader per member type. Each fails with a sentence naming the member, so the page (or a
// person reading the file) learns which value is wrong.
std::string type_error(const std::string& key, const char* expected) {
    // For key "theme" and "text" this gives: invalid settings: "theme" must be text.
    return "invalid settings: \"" + key + "\" must be " + expected;
}

bool read_member(const json& obj, const std::string& key, std::string& out, std::string& err) {
    auto it = obj.find(key);
    // Every reader follows this shape. An absent member succeeds and leaves out at its default. A
    // wrongly typed one sets err and answers false through the comma expression, leaving out as it
    // was.
    if (it == obj.end()) return true;
    if (!it->is_string()) return err = type_error(key, "text"), false;
    out = it->get<std::string>();
    return true;
}

bool read_member(const json& obj, const std::string& key, bool& out, std::string& err) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_boolean()) return err = type_error(key, "true or false"), false;
    out = it->get<bool>();
    return true;
}

bool read_member(const json& obj, const std::string& key, double& out, std::string& err) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    // is_number accepts integers as well, so 3 is read as 3.0.
    if (!it->is_number()) return err = type_error(key, "a number"), false;
    out = it->get<double>();
    return true;
}

bool read_member(const json& obj, const std::string& key, uint32_t& out, std::string& err) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    // Only integral JSON numbers can fit: 2.5, -1 and 4294967296 all leave fits false, while 7
    // passes.
    bool fits = false;
    if (it->is_number_unsigned()) {
        fits = it->get<uint64_t>() <= std::numeric_limits<uint32_t>::max();
    } else if (it->is_number_integer()) {
        fits = it->get<int64_t>() >= 0 && it->get<int64_t>() <= 0xFFFFFFFFLL;
    }
    if (!fits) return err = type_error(key, "a whole number from 0 to 4294967295"), false;
    out = static_cast<uint32_t>(it->get<uint64_t>());
    return true;
}

bool read_member(const json& obj, const std::string& key, std::map<std::string, std::string>& out,
                 std::string& err) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_object()) return err = type_error(key, "an object of texts"), false;
    // Entries are gathered in a local map, so one non-text value leaves out untouched rather than
    // half filled.
    std::map<std::string, std::string> result;
    for (auto& [k, v] : it->items()) {
        if (!v.is_string()) return err = type_error(key, "an object of texts"), false;
        result[k] = v.get<std::string>();
    }
    out = std::move(result);
    return true;
}

bool read_member(const json& obj, const std::string& key, std::vector<std::string>& out,
                 std::string& err) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_array()) return err = type_error(key, "a list of texts"), false;
    std::vector<std::string> result;
    for (const auto& v : *it) {
        if (!v.is_string()) return err = type_error(key, "a list of texts"), false;
        result.push_back(v.get<std::string>());
    }
    out = std::move(result);
    return true;
}

// The rules' shape only: a list of objects with text members. Whether each rule can be used (its
// match, action and pattern) is checked when the settings are saved; a rule in the file that
// cannot be used fails closed where it is met (see agent/approvals.cpp), so a hand edit never
// throws away the whole settings file, its other rules included.
bool read_member(const json& obj, const std::string& key, std::vector<PermissionRule>& out, std::string& err) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    const char* expected = "a list of rules ({tool, pattern?, match, action}, each a text)";
    if (!it->is_array()) return err = type_error(key, expected), false;
    std::vector<PermissionRule> result;
    for (const auto& v : *it) {
        if (!v.is_object()) return err = type_error(key, expected), false;
        PermissionRule rule;
        // Each of tool, match and action is copied only when present; a missing one keeps
        // PermissionRule's default.
        for (auto [name, member] : {std::pair{"tool", &rule.tool}, std::pair{"match", &rule.match}, std::pair{"action", &rule.action}}) {
            auto m = v.find(name);
            if (m == v.end()) continue;
            if (!m->is_string()) return err = type_error(key, expected), false;
            *member = m->get<std::string>();
        }
        // A null pattern is read like an absent one.
        if (auto m = v.find("pattern"); m != v.end() && !m->is_null()) {
            if (!m->is_string()) return err = type_error(key, expected), false;
            rule.pattern = m->get<std::string>();
        }
        result.push_back(std::move(rule));
    }
    out = std::move(result);
    return true;
}

// Applies every member to a visitor, in declaration order. Keeps the list of members in one
// place for reading and writing.
template <class Config, class Visitor>
void for_each_member(Config& c, Visitor&& v) {
    // config_from_json visits members in this order and stops at the first bad one, so the error
    // names the earliest wrongly typed member listed here.
    v("endpoint", c.endpoint);
    v("zarnCoreApiKey", c.zarnCoreApiKey);
    v("zarnMivoUrl", c.zarnMivoUrl);
    v("defaultProvider", c.defaultProvider);
    v("defaultModel", c.defaultModel);
    v("defaultMode", c.defaultMode);
    v("maxIterations", c.maxIterations);
    v("apiKeys", c.apiKeys);
    v("alwaysOnTop", c.alwaysOnTop);
    v("startAtLogin", c.startAtLogin);
    v("windowOpacity", c.windowOpacity);
    v("startInMiniMode", c.startInMiniMode);
    v("globalHotkey", c.globalHotkey);
    v("screenshotHotkey", c.screenshotHotkey);
    v("voiceEnabled", c.voiceEnabled);
    v("sttProvider", c.sttProvider);
    v("ttsProvider", c.ttsProvider);
    v("elevenlabsVoiceId", c.elevenlabsVoiceId);
    v("elevenlabsApiKey", c.elevenlabsApiKey);
    v("voiceLanguage", c.voiceLanguage);
    v("faceEnabled", c.faceEnabled);
    v("faceSize", c.faceSize);
    v("emotionsEnabled", c.emotionsEnabled);
    v("lipSyncEnabled", c.lipSyncEnabled);
    v("clipboardHistoryEnabled", c.clipboardHistoryEnabled);
    v("proactiveSuggestionsEnabled", c.proactiveSuggestionsEnabled);
    v("memoryEnabled", c.memoryEnabled);
    v("userFacts", c.userFacts);
    v("theme", c.theme);
    v("telemetryEnabled", c.telemetryEnabled);
    v("onboardingDone", c.onboardingDone);
    v("providerBaseUrls", c.providerBaseUrls);
    v("providerModels", c.providerModels);
    v("providerEmbeddingModels", c.providerEmbeddingModels);
    v("localModelServers", c.localModelServers);
    v("commandSandbox", c.commandSandbox);
    v("sandboxWritableFolders", c.sandboxWritableFolders);
    v("sandboxNetwork", c.sandboxNetwork);
    v("approvalMode", c.approvalMode);
    v("approvedTools", c.approvedTools);
    v("permissionRules", c.permissionRules);
    v("historyEnabled", c.historyEnabled);
}

// These members are stripped from every saved patch and from the settings view.
const char* const kSecretMembers[] = {"apiKeys", "elevenlabsApiKey", "zarnCoreApiKey"};

void overlay_secrets(DeskConfig& config, const ConfigContext& ctx) {
    // Without a loader, or when the loader answers nothing, the file's values stay.
    if (!ctx.credentials.load_all) return;
    auto secrets = ctx.credentials.load_all();
    if (!secrets) return;  // An unavailable store leaves the record as it is, silently.
    // Stored keys override per provider, and a provider found only in the file keeps its file key.
    for (const auto& [provider, key] : secrets->provider_keys) config.apiKeys[provider] = key;
    if (secrets->elevenlabs_key) config.elevenlabsApiKey = *secrets->elevenlabs_key;
    if (secrets->zarn_core_key) config.zarnCoreApiKey = *secrets->zarn_core_key;
}

void apply_environment(DeskConfig& config, const ConfigContext& ctx) {
    if (!ctx.getenv) return;
    auto env = [&](const char* name, auto&& apply) {
        // A variable set to the empty text still overrides, since only an unset one is skipped.
        if (const char* value = ctx.getenv(name)) apply(std::string(value));
    };
    env("ZARN_ENDPOINT", [&](std::string v) { config.endpoint = std::move(v); });
    env("ZARN_MIVO_URL", [&](std::string v) { config.zarnMivoUrl = std::move(v); });
    env("ZARN_CORE_API_KEY", [&](std::string v) { config.zarnCoreApiKey = std::move(v); });
    env("ANTHROPIC_API_KEY", [&](std::string v) { config.apiKeys["anthropic"] = std::move(v); });
    env("OPENAI_API_KEY", [&](std::string v) { config.apiKeys["openai"] = std::move(v); });
    env("GEMINI_API_KEY", [&](std::string v) { config.apiKeys["gemini"] = std::move(v); });
    env("ELEVENLABS_API_KEY", [&](std::string v) { config.elevenlabsApiKey = std::move(v); });
    env("ZARN_THEME", [&](std::string v) {
        // Any theme other than dark or light in the environment is ignored, and the file's theme
        // stays.
        if (v == "dark" || v == "light") config.theme = std::move(v);
    });
}

}  // namespace

json config_to_json(const DeskConfig& config) {
    json out = json::object();
    // Each member is converted by the JSON library's assignment, keyed by the name given in
    // for_each_member.
    for_each_member(config, [&](const char* key, const auto& value) { out[key] = value; });
    return out;
}

Result<DeskConfig> config_from_json(const json& value) {
    if (!value.is_object()) return make_error("invalid settings: expected a JSON object");
    DeskConfig config;
    std::string err;
    bool ok = true;
    // Members start at DeskConfig's defaults. Once ok is false the rest are skipped, so err keeps
    // the first failure.
    for_each_member(config, [&](const char* key, auto& member) {
        if (ok) ok = read_member(value, key, member, err);
    });
    if (!ok) return make_error(err);
    return config;
}

ConfigContext default_config_context() {
    ConfigContext ctx;
    // HOME wins when non-empty, otherwise the password entry's folder. When both fail, home stays
    // empty and config_dir falls back to the current folder.
    if (const char* home = std::getenv("HOME"); home && *home) {
        ctx.home = home;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        ctx.home = pw->pw_dir;
    }
    ctx.credentials = platform_credential_store();
    ctx.getenv = [](const char* name) -> const char* { return std::getenv(name); };
    return ctx;
}

std::filesystem::path config_dir(const ConfigContext& ctx) {
    return (ctx.home.empty() ? std::filesystem::path(".") : ctx.home) / ".zarn";
}

std::filesystem::path config_file(const ConfigContext& ctx) {
    return config_dir(ctx) / "desk-config.json";
}

// Overlay keys replace whole top-level members: an overlay {"apiKeys": {"openai": "k"}} drops
// every other provider key from base. A non-object overlay is ignored, and a wrongly typed overlay
// member fails the whole merge.
Result<DeskConfig> merge_config(const DeskConfig& base, const json& overlay) {
    json merged = config_to_json(base);
    if (overlay.is_object()) {
        for (auto& [key, value] : overlay.items()) merged[key] = value;
    }
    return config_from_json(merged);
}

DeskConfig load_config(const ConfigContext& ctx) {
    DeskConfig config;
    // A missing, unparsable or wrongly typed file leaves all defaults without a message, and
    // members the reader does not know are ignored.
    if (auto text = read_text_file(config_file(ctx))) {
        if (auto parsed = read_json(*text)) {
            if (auto merged = merge_config(DeskConfig{}, *parsed)) config = std::move(*merged);
        }
    }
    // Approvals fail closed: a value the program does not know (a hand edit such as "Ask")
    // must never turn asking off.
    if (config.approvalMode != "auto" && config.approvalMode != "ask") {
        log_line("settings: approvalMode \"" + config.approvalMode + "\" is not \"auto\" or \"ask\"; asking before acting");
        config.approvalMode = "ask";
    }
    // The sandbox fails closed too: an unknown level confines the most.
    if (config.commandSandbox != "off" && config.commandSandbox != "workspace" && config.commandSandbox != "strict") {
        log_line("settings: commandSandbox \"" + config.commandSandbox + "\" is not \"off\", \"workspace\" or "
                 "\"strict\"; running commands in the strict sandbox");
        config.commandSandbox = "strict";
    }
    // Order sets precedence: stored secrets replace the file's, and environment variables replace
    // both.
    overlay_secrets(config, ctx);
    apply_environment(config, ctx);
    return config;
}

Result<DeskConfig> save_config(const ConfigContext& ctx, const json& patch_in) {
    // A copy, so erasing the secret members below leaves the caller's patch alone.
    json patch = patch_in;
    if (patch.is_object()) {
        // The two fail-closed settings must be exact texts, and a non-text value fails too, before
        // anything is stored or written.
        if (auto it = patch.find("approvalMode");
            it != patch.end() && !(it->is_string() && (*it == "auto" || *it == "ask")))
            return make_error("approvalMode must be \"auto\" or \"ask\"");
        if (auto it = patch.find("commandSandbox");
            it != patch.end() && !(it->is_string() && (*it == "off" || *it == "workspace" || *it == "strict")))
            return make_error("commandSandbox must be \"off\", \"workspace\" or \"strict\"");
    }
    // Secrets go to the credential store first; a failure there leaves the file untouched.
    if (patch.is_object()) {
        // The whole apiKeys object is checked as texts and handed to replace_provider_keys in one
        // call.
        if (auto it = patch.find("apiKeys"); it != patch.end()) {
            std::map<std::string, std::string> keys;
            std::string err;
            if (!read_member(patch, "apiKeys", keys, err)) return make_error(err);
            if (!ctx.credentials.replace_provider_keys)
                return make_error("Credential store unavailable");
            if (auto r = ctx.credentials.replace_provider_keys(keys); !r)
                return make_error(r.error());
        }
        if (auto it = patch.find("elevenlabsApiKey"); it != patch.end()) {
            if (!it->is_string()) return make_error(type_error("elevenlabsApiKey", "text"));
            if (!ctx.credentials.set_elevenlabs_key)
                return make_error("Credential store unavailable");
            if (auto r = ctx.credentials.set_elevenlabs_key(it->get<std::string>()); !r)
                return make_error(r.error());
        }
        if (auto it = patch.find("zarnCoreApiKey"); it != patch.end()) {
            if (!it->is_string()) return make_error(type_error("zarnCoreApiKey", "text"));
            if (!ctx.credentials.set_zarn_core_key)
                return make_error("Credential store unavailable");
            if (auto r = ctx.credentials.set_zarn_core_key(it->get<std::string>()); !r)
                return make_error(r.error());
        }
        // With the secrets in the store, they are dropped so the file does not receive them from
        // this patch.
        for (const char* key : kSecretMembers) patch.erase(key);
    }

    std::error_code ec;
    std::filesystem::create_directories(config_dir(ctx), ec);
    if (ec) return make_error("cannot create " + config_dir(ctx).string() + ": " + ec.message());

    const auto file = config_file(ctx);
    json current = json::object();
    // A missing or unparsable file starts from an empty object, so the file written holds only the
    // patch's members.
    if (auto text = read_text_file(file)) {
        if (auto parsed = read_json(*text)) current = std::move(*parsed);
    }
    if (current.is_object() && patch.is_object()) {
        // As in merge_config, each patch member replaces the file's member whole.
        for (auto& [key, value] : patch.items()) current[key] = value;
    }

    // Check before writing: a patch with a wrongly typed member must not turn a good settings
    // file into one that loads as the defaults.
    auto merged = merge_config(DeskConfig{}, current);
    // The merged object is parsed against the defaults before writing, so the file changes only
    // when every member it holds still reads. The environment and stored keys play no part here.
    if (!merged) return make_error(merged.error());
    // A rule that cannot be used is refused here, with its name, rather than met at run time.
    if (patch.is_object() && patch.contains("permissionRules")) ZARN_TRY(check_permission_rules(merged->permissionRules));

    // Indented by two, without escaping non-ASCII, and with invalid UTF-8 in texts replaced
    // instead of throwing. The file is then made readable and writable by its owner only.
    if (auto written = write_file_atomically(file, current.dump(2, ' ', false, json::error_handler_t::replace)); !written)
        return make_error(written.error());
    ::chmod(file.c_str(), 0600);

    // The answer has the file's values and the stored secrets but, unlike load_config's, no
    // environment overrides.
    DeskConfig result = std::move(*merged);
    overlay_secrets(result, ctx);
    return result;
}

Result<DeskConfig> append_user_fact(const ConfigContext& ctx, std::vector<std::string> facts,
                                    const std::string& fact) {
    // facts is the caller's list by value. With the new fact appended it replaces userFacts whole,
    // and duplicates are kept.
    facts.push_back(fact);
    auto saved = save_config(ctx, json{{"userFacts", facts}});
    if (!saved) return make_error(saved.error());
    // Reloading gives the full loaded view, environment overrides included, rather than
    // save_config's answer.
    return load_config(ctx);
}

json settings_view(const DeskConfig& config) {
    json view = config_to_json(config);
    for (const char* key : kSecretMembers) view.erase(key);
    json configured = json::object();
    // apiKeys {"openai": "k1", "gemini": ""} shows as {"openai": true, "gemini": false}.
    for (const auto& [provider, key] : config.apiKeys) configured[provider] = !key.empty();
    view["apiKeysConfigured"] = configured;
    view["elevenlabsConfigured"] = !config.elevenlabsApiKey.empty();
    view["zarnCoreApiKeyConfigured"] = !config.zarnCoreApiKey.empty();
    return view;
}

}  // namespace zarn
