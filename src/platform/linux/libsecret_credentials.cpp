// Secrets live in the Secret Service (GNOME Keyring, KWallet's bridge, KeePassXC ...), one item
// per secret, labelled for the user and found again by the attributes "kind" and "provider".
#include <libsecret/secret.h>

#include <set>

#include "platform/credentials.h"

namespace zarn {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"dev.zarn.desk.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"provider", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

constexpr const char* kApiKey = "api-key";
constexpr const char* kElevenlabs = "elevenlabs";
constexpr const char* kZarnCore = "zarn-core";
// A tool server's sign-in; "provider" holds the server's name.
constexpr const char* kServerTokens = "mcp-sign-in";

Error store_error(GError* error) {
    std::string text = "Credential store unavailable (Secret Service): ";
    text += error ? error->message : "unknown error";
    if (error) g_error_free(error);
    // What a user can do about it, since the library's own words rarely say.
    text += ". Keys are kept only in a keyring: start one (GNOME Keyring, KWallet or KeePassXC) "
            "or give the key through the environment, for example OPENAI_API_KEY.";
    return make_error(text);
}

Result<void> store_secret(const char* kind, const std::string& provider, const std::string& value) {
    GError* error = nullptr;
    std::string label = "Zarn Vezu " + std::string(kind);
    if (!provider.empty()) label += " (" + provider + ")";
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             value.c_str(), nullptr, &error, "kind", kind,
                                             "provider", provider.c_str(), nullptr);
    if (!ok || error) return store_error(error);
    return ok_result();
}

Result<void> clear_secret(const char* kind, const std::string& provider) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "kind", kind, "provider",
                               provider.c_str(), nullptr);
    if (error) return store_error(error);
    return ok_result();
}

Result<std::optional<std::string>> lookup_secret(const char* kind, const std::string& provider) {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "kind", kind, "provider", provider.c_str(), nullptr);
    if (error) return store_error(error);
    if (!value) return std::optional<std::string>();
    std::string text = value;
    secret_password_free(value);
    return std::optional<std::string>(std::move(text));
}

Result<StoredSecrets> load_all_secrets() {
    GError* error = nullptr;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    GList* items = secret_service_search_sync(
        nullptr, schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) return store_error(error);

    StoredSecrets secrets;
    for (GList* node = items; node; node = node->next) {
        SecretItem* item = SECRET_ITEM(node->data);
        GHashTable* attrs = secret_item_get_attributes(item);
        SecretValue* value = secret_item_get_secret(item);
        const char* kind = static_cast<const char*>(g_hash_table_lookup(attrs, "kind"));
        const char* provider = static_cast<const char*>(g_hash_table_lookup(attrs, "provider"));
        if (kind && value) {
            gsize length = 0;
            const gchar* data = secret_value_get(value, &length);
            std::string text(data ? data : "", data ? length : 0);
            std::string k = kind;
            if (k == kApiKey && provider) {
                secrets.provider_keys[provider] = text;
            } else if (k == kElevenlabs) {
                secrets.elevenlabs_key = text;
            } else if (k == kZarnCore) {
                secrets.zarn_core_key = text;
            }
        }
        if (value) secret_value_unref(value);
        g_hash_table_unref(attrs);
    }
    g_list_free_full(items, g_object_unref);
    return secrets;
}

}  // namespace

CredentialStore platform_credential_store() {
    CredentialStore store;
    store.load_all = load_all_secrets;
    store.replace_provider_keys = [](const std::map<std::string, std::string>& keys) {
        // Store the new keys before removing the old ones, so a failure half-way never leaves
        // the user with fewer keys than before.
        auto current = load_all_secrets();
        if (!current) return Result<void>(make_error(current.error()));
        for (const auto& [provider, key] : keys) {
            auto stored = store_secret(kApiKey, provider, key);
            if (!stored) return stored;
        }
        for (const auto& [provider, key] : current->provider_keys) {
            if (keys.count(provider)) continue;
            auto cleared = clear_secret(kApiKey, provider);
            if (!cleared) return cleared;
        }
        return ok_result();
    };
    store.set_elevenlabs_key = [](const std::string& key) {
        return store_secret(kElevenlabs, "", key);
    };
    store.set_zarn_core_key = [](const std::string& key) {
        return store_secret(kZarnCore, "", key);
    };
    store.load_server_tokens = [](const std::string& server) { return lookup_secret(kServerTokens, server); };
    store.store_server_tokens = [](const std::string& server, const std::string& text) {
        return store_secret(kServerTokens, server, text);
    };
    store.clear_server_tokens = [](const std::string& server) { return clear_secret(kServerTokens, server); };
    return store;
}

}  // namespace zarn
