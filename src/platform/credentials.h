#pragma once
// The operating system's credential store, where every API key and the core-service key live.
// Secrets never go to the settings file.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"

namespace zarn {

struct StoredSecrets {
    std::map<std::string, std::string> provider_keys;  // provider name -> key
    std::optional<std::string> elevenlabs_key;
    std::optional<std::string> zarn_core_key;
};

struct CredentialStore {
    // Reads every secret the application has stored. An error means the store is unavailable.
    std::function<Result<StoredSecrets>()> load_all;
    // Replaces the whole set of stored provider keys with `keys`.
    std::function<Result<void>(const std::map<std::string, std::string>& keys)> replace_provider_keys;
    std::function<Result<void>(const std::string& key)> set_elevenlabs_key;
    std::function<Result<void>(const std::string& key)> set_zarn_core_key;
    // The sign-in of a tool server: one text per server name (its tokens), read (nullopt when
    // none is stored), replaced, and forgotten. Kept apart from load_all: they are no setting.
    std::function<Result<std::optional<std::string>>(const std::string& server)> load_server_tokens;
    std::function<Result<void>(const std::string& server, const std::string& text)> store_server_tokens;
    std::function<Result<void>(const std::string& server)> clear_server_tokens;
};

// The store of this platform (the Secret Service on Linux).
CredentialStore platform_credential_store();

// An in-memory store, for tests that exercise the settings logic without a keyring.
CredentialStore memory_credential_store();

// A store that always answers "unavailable", as when no keyring service is running.
CredentialStore unavailable_credential_store(std::string reason);

}  // namespace zarn
