/*
 * Runs the browser sign-in. auth_login_start stores a fresh random state and opens the sign-in
 * page, and the browser comes back through a deep link. handle_deep_links parses that link's query
 * and takes the pending state out. When the states match, it saves the returned token as the API
 * key and emits zarn-core:connected. Logout saves an empty key.
 */
#include "auth/login.h"

#include "context/app.h"
#include "client/http/http_client.h"
#include "client/zarn_client.h"
#include "common/log.h"
#include "common/random.h"
#include "common/utf8.h"
#include "config/settings_store.h"

namespace zarn {

using nlohmann::json;

namespace {

// The value of one hex digit in either case, or -1 for anything else.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; a "%" not followed by two hex digits stays as it is.
std::optional<std::string> percent_decode_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Example: "a%41%zz%4" decodes to "aA%zz%4": the valid escape becomes one byte, and the
        // others stay literal.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    // Decoded bytes that are not valid UTF-8 make the whole piece unusable.
    if (!utf8_valid(out)) return std::nullopt;
    return out;
}

}  // namespace

std::string new_login_state() { return secure_random_hex(24); }

std::string sign_in_url(const std::string& mivo_url, const std::string& state) {
    // The state from new_login_state is hex digits only, so it is appended without encoding.
    return mivo_url + "/authorize?client=desk&redirect_uri=" + http::percent_encode(kAuthCallbackUrl) +
           "&state=" + state;
}

std::map<std::string, std::string> callback_parameters(std::string_view url) {
    std::map<std::string, std::string> params;
    size_t q = url.find('?');
    if (q == std::string_view::npos) return params;
    std::string_view query = url.substr(q + 1);
    // Example: "...?state=ab&token=x%2By?z" gives state "ab" and token "x+y"; the "?z" is dropped.
    if (size_t next = query.find('?'); next != std::string_view::npos) query = query.substr(0, next);
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        size_t eq = piece.find('=');
        auto name = percent_decode_utf8(piece.substr(0, eq));
        // A piece with no "=" gets an empty value, and an empty piece (from "&&" or a trailing
        // "&") sets the empty name.
        auto value = percent_decode_utf8(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (name && value) params[*name] = *value;
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return params;
}

void handle_deep_links(const App& app, const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        // Only URLs starting with the callback prefix are handled; others are passed over without
        // touching the pending state.
        if (url.rfind(kAuthCallbackUrl, 0) != 0) continue;
        auto params = callback_parameters(url);
        // Every callback consumes the pending sign-in, whatever it carries: a replayed or forged
        // callback cannot be retried against the same state.
        std::optional<std::string> pending =
            app.login->pending.with([](std::optional<std::string>& p) { return std::exchange(p, std::nullopt); });
        auto token = params.find("token");
        if (token == params.end()) continue;
        auto state = params.find("state");
        // Once one callback in the list has taken the pending state, later ones find none and are
        // skipped.
        if (state == params.end() || !pending) continue;
        if (!constant_time_equal(state->second, *pending)) {
            log_line("auth callback state mismatch - ignoring");
            continue;
        }
        auto saved = app.settings->change([&](const DeskConfig&) {
            return save_config(app.settings->context(), json{{"zarnCoreApiKey", token->second}});
        });
        if (!saved) {
            log_line("failed to save token from SSO login: " + saved.error());
            continue;
        }
        // Emitted only after the token is saved.
        app.emit("zarn-core:connected", nullptr);
    }
}

void register_auth_commands(CommandTable& table) {
    table.add("auth_login_start", CommandKind::Sync, [](const App& app, const json&) -> Result<json> {
        const std::string mivo = app.settings->snapshot().zarnMivoUrl;
        const std::string state = new_login_state();
        // The new state replaces any earlier one, so a callback for an earlier sign-in no longer
        // matches. It is stored before the browser opens and stays pending if opening fails.
        app.login->pending.set(state);
        if (!app.shell.open_url) return make_error("No browser can be opened here");
        if (auto opened = app.shell.open_url(sign_in_url(mivo, state)); !opened) return make_error(opened.error());
        return json(nullptr);
    }, ReadsArgs::No);

    table.add("auth_get_me", CommandKind::Async, [](const App& app, const json&) -> Result<json> {
        return ZarnClient::for_app(app).get_me();
    }, ReadsArgs::No);

    table.add("auth_logout", CommandKind::Sync, [](const App& app, const json&) -> Result<json> {
        auto changed = app.settings->change([&](const DeskConfig&) {
            // Logging out stores an empty key.
            return save_config(app.settings->context(), json{{"zarnCoreApiKey", ""}});
        });
        if (!changed) return make_error(changed.error());
        return json(nullptr);
    }, ReadsArgs::No);
}

}  // namespace zarn
