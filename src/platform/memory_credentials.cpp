/*
 * Builds CredentialStore objects out of lambdas. The memory store keeps all secrets and server
 * tokens in process memory behind one mutex, and nothing is written anywhere, so they last only as
 * long as the store's functions. The unavailable store makes every operation fail with the same
 * reason.
 */
#include <memory>
#include <mutex>

#include "platform/credentials.h"

namespace zarn {

// Each call makes a new, empty store; two stores never share data.
CredentialStore memory_credential_store() {
    struct Shared {
        std::mutex mutex;
        StoredSecrets secrets;
        std::map<std::string, std::string> server_tokens;
    };
    // Every lambda captures this shared_ptr by value, so copies of the store see the same data,
    // and it lives while any of its functions do.
    auto shared = std::make_shared<Shared>();
    CredentialStore store;
    store.load_all = [shared]() -> Result<StoredSecrets> {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // The secrets are copied out under the lock, so later changes never reach the caller's
        // copy.
        return shared->secrets;
    };
    store.replace_provider_keys = [shared](const std::map<std::string, std::string>& keys) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // Replaces the whole map: keys missing from `keys` are dropped, and an empty map clears
        // them all.
        shared->secrets.provider_keys = keys;
        return ok_result();
    };
    store.set_elevenlabs_key = [shared](const std::string& key) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->secrets.elevenlabs_key = key;
        return ok_result();
    };
    store.set_zarn_core_key = [shared](const std::string& key) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->secrets.zarn_core_key = key;
        return ok_result();
    };
    store.load_server_tokens = [shared](const std::string& server) -> Result<std::optional<std::string>> {
        std::lock_guard<std::mutex> lock(shared->mutex);
        auto it = shared->server_tokens.find(server);
        // An unknown server is not an error: success with an empty optional.
        if (it == shared->server_tokens.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    };
    store.store_server_tokens = [shared](const std::string& server, const std::string& text) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // Overwrites any earlier text for the same server.
        shared->server_tokens[server] = text;
        return ok_result();
    };
    store.clear_server_tokens = [shared](const std::string& server) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // Erasing a server that has no tokens still succeeds.
        shared->server_tokens.erase(server);
        return ok_result();
    };
    return store;
}

// Each lambda holds its own copy of `reason`, and every operation, reads included, answers with it
// as an error.
CredentialStore unavailable_credential_store(std::string reason) {
    CredentialStore store;
    store.load_all = [reason]() -> Result<StoredSecrets> { return make_error(reason); };
    store.replace_provider_keys = [reason](const std::map<std::string, std::string>&) {
        return Result<void>(make_error(reason));
    };
    store.set_elevenlabs_key = [reason](const std::string&) {
        return Result<void>(make_error(reason));
    };
    store.set_zarn_core_key = [reason](const std::string&) {
        return Result<void>(make_error(reason));
    };
    store.load_server_tokens = [reason](const std::string&) -> Result<std::optional<std::string>> {
        return make_error(reason);
    };
    store.store_server_tokens = [reason](const std::string&, const std::string&) {
        return Result<void>(make_error(reason));
    };
    store.clear_server_tokens = [reason](const std::string&) { return Result<void>(make_error(reason)); };
    return store;
}

}  // namespace zarn
