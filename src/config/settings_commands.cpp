#include "config/settings_commands.h"

#include "config/autostart.h"

#include <algorithm>

#include "config/settings_store.h"
#include "context/app.h"

namespace zarn {

using nlohmann::json;

Result<void> remember_user_fact(SettingsStore& settings, const std::string& fact) {
    return settings.change([&](const DeskConfig& snapshot) {
        return append_user_fact(settings.context(), snapshot.userFacts, fact);
    });
}

Result<void> remember_approved_tool(SettingsStore& settings, const std::string& key) {
    return settings.change([&](const DeskConfig& snapshot) -> Result<DeskConfig> {
        auto approved = snapshot.approvedTools;
        if (std::find(approved.begin(), approved.end(), key) == approved.end()) approved.push_back(key);
        return save_config(settings.context(), json{{"approvedTools", approved}});
    });
}

Result<void> remember_permission_rule(SettingsStore& settings, const PermissionRule& rule) {
    return settings.change([&](const DeskConfig& snapshot) -> Result<DeskConfig> {
        auto rules = snapshot.permissionRules;
        std::erase(rules, rule);
        rules.insert(rules.begin(), rule);
        return save_config(settings.context(), json{{"permissionRules", rules}});
    });
}

void register_settings_commands(CommandTable& table) {
    table.add("settings_load", CommandKind::Sync, [](const App& app, const json&) -> Result<json> {
        return settings_view(app.settings->snapshot());
    }, ReadsArgs::No);

    table.add("settings_save", CommandKind::Sync, [](const App& app, const json& args) -> Result<json> {
        json patch = args;
        // The page holds only the masked view; it must never overwrite a key through here.
        if (patch.is_object()) {
            patch.erase("apiKeys");
            patch.erase("elevenlabsApiKey");
            patch.erase("zarnCoreApiKey");
        }
        // The autostart entry goes first: a setting that says "start at login" must not be
        // saved while the entry that does it could not be written.
        if (patch.is_object() && patch.contains("startAtLogin")) {
            if (!patch["startAtLogin"].is_boolean()) return make_error("startAtLogin must be true or false");
            ZARN_TRY(apply_start_at_login(app.settings->context(), patch["startAtLogin"].get<bool>(), own_program_path()));
        }
        auto changed = app.settings->change(
            [&](const DeskConfig&) { return save_config(app.settings->context(), patch); });
        if (!changed) return make_error(changed.error());
        return json(nullptr);
    });

    table.add("settings_set_api_key", CommandKind::Sync,
              [](const App& app, const json& args) -> Result<json> {
        const std::string provider = arg_text(args, "provider");
        const auto key = arg_optional_text(args, "key");
        if (provider.empty() || !key) return json(nullptr);
        auto changed = app.settings->change([&](const DeskConfig& snapshot) {
            auto keys = snapshot.apiKeys;
            keys[provider] = *key;
            return save_config(app.settings->context(), json{{"apiKeys", keys}});
        });
        if (!changed) return make_error(changed.error());
        return json(nullptr);
    });

    table.add("settings_set_zarn_core_key", CommandKind::Sync,
              [](const App& app, const json& args) -> Result<json> {
        const std::string key = arg_text(args, "key");
        auto changed = app.settings->change([&](const DeskConfig&) {
            return save_config(app.settings->context(), json{{"zarnCoreApiKey", key}});
        });
        if (!changed) return make_error(changed.error());
        return json(nullptr);
    });

    table.add("memory_get_facts", CommandKind::Sync, [](const App& app, const json&) -> Result<json> {
        return json{{"facts", app.settings->snapshot().userFacts}};
    }, ReadsArgs::No);

    table.add("memory_append_fact", CommandKind::Sync,
              [](const App& app, const json& args) -> Result<json> {
        auto remembered = remember_user_fact(*app.settings, arg_text(args, "fact"));
        if (!remembered) return make_error(remembered.error());
        return json{{"success", true}};
    });
}

}  // namespace zarn
