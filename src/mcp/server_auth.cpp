/*
 * Tracks one tool server's sign-in. ServerAuth holds the tokens, loaded once from the keyring
 * through options_.tokens, and it hands out bearer tokens, refreshes them, reacts to 401
 * challenges and runs the browser sign-in. start_sign_in does discovery, registration and the
 * browser opening on the caller's thread; run_flow then waits on a jthread for the redirect,
 * exchanges the code and ends through finish_flow and settle. mutex_ guards the state, error,
 * tokens and flow flag. flows_ serializes starting and ending flows, refreshing_ lets one refresh
 * run at a time, and on_change is always called outside mutex_.
 */
#include "mcp/server_auth.h"

#include "common/log.h"
#include "common/random.h"
#include "common/utf8.h"
#include "mcp/oauth_client.h"
#include "mcp/redirect_listener.h"

namespace zarn::mcp {

// None, and any value not listed, yields the empty string.
const char* sign_in_name(SignIn state) {
    switch (state) {
        case SignIn::Required: return "required";
        case SignIn::Pending: return "pending";
        case SignIn::SignedIn: return "signedIn";
        case SignIn::None: break;
    }
    return "";
}

// Everything one browser sign-in needs after start_sign_in returns; shared with the flow thread,
// which keeps the listener alive until the flow ends.
struct ServerAuth::Flow {
    std::unique_ptr<RedirectListener> listener;
    std::string state;
    Pkce pkce;
    Discovery discovery;
    OAuthClient client;
};

ServerAuth::ServerAuth(ServerConfig config, AuthOptions options) : config_(std::move(config)), options_(std::move(options)) {
    // Without a given clock, milliseconds since the epoch from the system clock.
    if (!options_.now_ms)
        options_.now_ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
}

ServerAuth::~ServerAuth() {
    // Holding flows_ keeps start_sign_in from launching a new flow while the running one is
    // stopped and joined.
    std::lock_guard<std::mutex> one(flows_);
    end_flow();
}

SignIn ServerAuth::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void ServerAuth::set_state(SignIn state, std::string error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unchanged state and error return early, so on_change is not called for repeats.
        if (state_ == state && error_ == error) return;
        state_ = state;
        error_ = error;
        changed_.notify_all();
    }
    // Called after the lock is released, so on_change may call state() again without deadlock.
    if (options_.on_change) options_.on_change(state, error);
}

void ServerAuth::ensure_loaded() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The keyring is read outside mutex_, so two callers may both read it; the second check
        // below keeps only the first result.
        if (loaded_) return;
    }
    std::optional<StoredTokens> found;
    if (options_.tokens.load) {
        auto text = options_.tokens.load(config_.name);
        if (!text) {
            log_line("mcp: " + config_.name + ": the keyring cannot be read for the sign-in: " + text.error());
        } else if (*text) {
            // Tokens given for another address are never sent to this one.
            auto tokens = read_stored_tokens(**text);
            // Stored text that read_stored_tokens refuses is skipped like a missing entry.
            if (tokens && tokens->server_url == config_.url) found = std::move(tokens);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (loaded_) return;
        loaded_ = true;
        // Tokens already in memory, as after a finished sign-in, win over the keyring's copy.
        if (!found || tokens_) return;
        tokens_ = std::move(found);
    }
    // Only a server with no sign-in state yet becomes SignedIn; Required and Pending are left to
    // their own paths.
    if (state() == SignIn::None) set_state(SignIn::SignedIn, "");
}

// Works on a copy so that the network refresh runs without mutex_ held. Afterwards it returns
// whatever tokens_ holds, which is nullopt if the refresh forgot the tokens.
std::optional<std::string> ServerAuth::bearer(Refresh refresh, const std::stop_token& stop) {
    ensure_loaded();
    std::optional<StoredTokens> tokens;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tokens = tokens_;
    }
    if (!tokens) return std::nullopt;
    if (refresh == Refresh::No || !needs_refresh(*tokens, options_.now_ms())) return tokens->access_token;
    (void)refresh_from(tokens->access_token, stop);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tokens_) return std::nullopt;
    return tokens_->access_token;
}

// seen is the access token the caller used. If tokens_ already holds another one, a concurrent
// refresh or sign-in replaced it, and true is returned without any request. A second caller waits
// on refreshing_ and then takes that path.
bool ServerAuth::refresh_from(const std::string& seen, const std::stop_token& stop) {
    std::lock_guard<std::mutex> one(refreshing_);
    StoredTokens tokens;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!tokens_) return false;
        if (tokens_->access_token != seen) return true;
        tokens = *tokens_;
    }
    TokenFailure failure = TokenFailure::Refused;
    const int64_t now = options_.now_ms();
    if (auto refreshed = refresh_tokens(*options_.http, tokens, now, stop, &failure); !refreshed) {
        log_line("mcp: " + config_.name + ": refreshing the sign-in failed: " + refreshed.error());
        // A token that still works is kept while the endpoint cannot be reached; a refused or
        // an expired one is of no further use.
        const bool expired = tokens.expires_at && now >= *tokens.expires_at;
        if (failure == TokenFailure::Refused || expired) {
            forget_tokens();
            set_state(SignIn::Required, "Refreshing the sign-in failed: " + refreshed.error() + ". Sign in again.");
        }
        return false;
    }
    // A keyring failure is only logged: the refreshed tokens still serve from memory.
    if (auto stored = options_.tokens.store ? options_.tokens.store(config_.name, stored_tokens_text(tokens))
                                            : Result<void>(make_error("no keyring"));
        !stored)
        log_line("mcp: " + config_.name + ": the refreshed sign-in cannot be kept in the keyring: " + stored.error());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tokens_ = tokens;
    }
    // A sign-in in progress keeps Pending, and its own end sets the state.
    if (state() != SignIn::Pending) set_state(SignIn::SignedIn, "");
    return true;
}

// Returns whether the caller should retry the request. sent is the token the failed request
// carried, and the challenge is kept for the next start_sign_in.
bool ServerAuth::unauthorized(const std::string& challenge, const std::optional<std::string>& sent, Retry retry,
                              const std::stop_token& stop) {
    ensure_loaded();
    std::optional<std::string> current;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        challenge_ = challenge;
        if (tokens_) current = tokens_->access_token;
    }
    // The tokens changed since that request (it sent A, and tokens_ now holds B), so a retry with
    // the new ones is worth it when allowed.
    if (current && current != sent) return retry == Retry::Allowed;
    // The same token was refused: one refresh is tried, and only when retries are allowed.
    if (current && retry == Retry::Allowed && refresh_from(*current, stop)) return true;
    // The server takes nothing we hold: what it refused is forgotten, and it needs a sign-in.
    bool had_tokens;
    std::string error;
    SignIn now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        had_tokens = tokens_.has_value();
        now = state_;
        // An existing Required error, such as a failed refresh's message, is kept rather than
        // replaced by the generic one.
        error = now == SignIn::Required ? error_ : "";
    }
    if (had_tokens) {
        forget_tokens();
        if (error.empty()) error = "The server no longer accepts the sign-in. Sign in again.";
    }
    // A sign-in in progress ends by itself.
    if (now != SignIn::Pending) set_state(SignIn::Required, error);
    return false;
}

void ServerAuth::forget_tokens() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tokens_.reset();
        // loaded_ stays true so that ensure_loaded cannot read the forgotten tokens back from the
        // keyring.
        loaded_ = true;
    }
    if (!options_.tokens.clear) return;
    if (auto cleared = options_.tokens.clear(config_.name); !cleared)
        log_line("mcp: " + config_.name + ": the sign-in cannot be removed from the keyring: " + cleared.error());
}

void ServerAuth::end_flow() {
    // Every caller holds flows_; when no flow thread is running, it returns at once.
    if (!flow_thread_.joinable()) return;
    // The stop reaches the listener's wait, so run_flow answers the browser and clears
    // flow_running_ without settling the state.
    flow_thread_.request_stop();
    flow_thread_.join();
    flow_thread_ = std::jthread();
}

// Returns the authorization address opened in the browser, or an empty string when UnlessRunning
// finds a flow already running. Each failure before the thread starts goes through fail, which
// settles the state so that waiters wake.
Result<std::string> ServerAuth::start_sign_in(const std::stop_token& stop, Start start) {
    std::lock_guard<std::mutex> one(flows_);
    if (start == Start::UnlessRunning) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (flow_running_) return std::string();
    }
    end_flow();
    ensure_loaded();
    BearerChallenge challenge;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The challenge stored by the latest unauthorized call feeds discovery.
        challenge = parse_bearer_challenge(challenge_);
        // Set before any network work, so wait_sign_in blocks from here until settle, or the stop
        // branch of run_flow, clears it.
        flow_running_ = true;
    }
    set_state(SignIn::Pending, "");
    auto fail = [&](const std::string& why) -> Result<std::string> {
        // settle clears the flag and leaves SignedIn only if older tokens are still held;
        // otherwise Required with the reason.
        settle(make_error(why));
        return make_error(why);
    };
    if (!options_.http) return fail("No HTTP client for the sign-in");
    auto flow = std::make_shared<Flow>();
    auto found = discover(*options_.http, config_.url, challenge, stop);
    if (!found) return fail(found.error());
    flow->discovery = std::move(*found);
    auto listener = RedirectListener::start();
    if (!listener) return fail(listener.error());
    flow->listener = std::move(*listener);
    const std::string redirect = flow->listener->redirect_uri();
    // A configured client id skips registration and is used with no secret.
    if (config_.client_id.empty()) {
        auto client = register_client(*options_.http, flow->discovery.server, redirect, stop);
        if (!client) return fail(client.error());
        flow->client = std::move(*client);
    } else {
        flow->client.client_id = config_.client_id;
    }
    flow->pkce = new_pkce();
    // A fresh state for each flow; run_flow refuses any answer that does not carry it.
    flow->state = secure_random_hex(16);
    const std::string url = authorization_url(
        flow->discovery.server.authorization_endpoint,
        {flow->client.client_id, redirect, flow->pkce.challenge, flow->state, flow->discovery.resource, flow->discovery.scope});
    if (!options_.open_browser) return fail("No browser can be opened here");
    if (auto opened = options_.open_browser(url); !opened) return fail("The browser could not be opened: " + opened.error());
    // The thread captures this, so end_flow must join it before ServerAuth is destroyed; the
    // shared Flow keeps the listener alive for the thread.
    flow_thread_ = std::jthread([this, flow](std::stop_token st) {
        try {
            run_flow(flow, st);
        } catch (const std::exception& e) {
            finish_flow(flow, make_error(std::string("The sign-in failed: ") + e.what()));
        }
    });
    return url;
}

void ServerAuth::run_flow(const std::shared_ptr<Flow>& flow, const std::stop_token& stop) {
    // sign_in_limit bounds the wait, and the jthread's token can end it early.
    auto params = flow->listener->wait(options_.sign_in_limit, stop);
    if (!params && stop.stop_requested()) {
        // Ended by a new sign-in, a sign-out or the program's end, which say what comes next.
        flow->listener->finish("Sign-in ended", "This sign-in was ended from Zarn Vezu.");
        std::lock_guard<std::mutex> lock(mutex_);
        flow_running_ = false;
        changed_.notify_all();
        return;
    }
    auto outcome = [&]() -> Result<void> {
        // A timeout becomes a failed outcome and is settled like any other.
        if (!params) return make_error("The sign-in ended: " + params.error());
        auto get = [&](const char* key) {
            auto it = params->find(key);
            return it == params->end() ? std::string() : it->second;
        };
        // Checked first: an answer that does not carry our state is not ours to read at all.
        if (!constant_time_equal(get("state"), flow->state))
            return make_error("Refused the sign-in's answer: its state does not match the one this sign-in sent");
        // An error answer is read only once its state matched; its texts are cut with utf8_prefix
        // at 200 and 500.
        if (!get("error").empty()) {
            std::string why = "The authorization server did not sign you in: " + std::string(utf8_prefix(get("error"), 200));
            if (!get("error_description").empty()) why += " (" + std::string(utf8_prefix(get("error_description"), 500)) + ")";
            return make_error(why);
        }
        if (get("code").empty()) return make_error("The sign-in's answer carries no code");
        // The tokens record their server, issuer, endpoint and client, so a later refresh and
        // ensure_loaded's address check need nothing else.
        StoredTokens tokens;
        tokens.resource = flow->discovery.resource;
        tokens.server_url = config_.url;
        tokens.issuer = flow->discovery.server.issuer;
        tokens.token_endpoint = flow->discovery.server.token_endpoint;
        tokens.client = flow->client;
        ZARN_TRY(exchange_code(*options_.http, tokens, get("code"), flow->pkce.verifier,
                               flow->listener->redirect_uri(), options_.now_ms(), stop));
        auto stored = options_.tokens.store ? options_.tokens.store(config_.name, stored_tokens_text(tokens))
                                            : Result<void>(make_error("there is no keyring"));
        {
            // tokens_ is set before the keyring result is reported, so even the session-only error
            // below settles as SignedIn, and the browser shows that message under "Signed in".
            std::lock_guard<std::mutex> lock(mutex_);
            tokens_ = std::move(tokens);
            loaded_ = true;
        }
        // Without a keyring the tokens serve this session from memory: they never go to a file.
        if (!stored)
            return make_error("Signed in for this session only: the keyring cannot keep the tokens (" + stored.error() +
                              "), and they are never written to a file");
        return ok_result();
    }();
    finish_flow(flow, std::move(outcome));
}

bool ServerAuth::settle(const Result<void>& outcome) {
    const std::string error = outcome ? std::string() : outcome.error();
    SignIn next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flow_running_ = false;
        // A failed flow still counts as signed in when older tokens remain, for example a new
        // sign-in that timed out while the previous tokens still work.
        next = outcome || tokens_ ? SignIn::SignedIn : SignIn::Required;
        state_ = next;
        error_ = error;
        changed_.notify_all();
    }
    if (options_.on_change) options_.on_change(next, error);
    // The return value chooses the browser page in finish_flow.
    return next == SignIn::SignedIn;
}

void ServerAuth::finish_flow(const std::shared_ptr<Flow>& flow, Result<void> outcome) {
    const bool signed_in = settle(outcome);
    // The browser's page last, so what it says already holds everywhere else.
    if (!signed_in) return flow->listener->finish("Sign-in failed", outcome.error());
    // outcome can be an error here: signed in, but the tokens are not kept in the keyring, and
    // that message is shown.
    flow->listener->finish("Signed in", outcome ? "You are signed in to the tool server \"" + config_.name +
                                                      "\". You can close this tab and go back to Zarn Vezu."
                                                : outcome.error());
}

Result<void> ServerAuth::wait_sign_in(const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Wakes when flow_running_ clears or stop is requested; with no flow running, it returns at
    // once.
    changed_.wait(lock, stop, [&] { return !flow_running_; });
    if (flow_running_) return make_error("Stopped");
    // SignedIn alone is not enough: tokens must also be present.
    if (state_ == SignIn::SignedIn && tokens_) return ok_result();
    return make_error(error_.empty() ? "Not signed in" : error_);
}

Result<void> ServerAuth::sign_out() {
    {
        std::lock_guard<std::mutex> one(flows_);
        end_flow();
    }
    bool asked;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // asked is false only for a server still in None with no tokens.
        asked = state_ != SignIn::None || tokens_.has_value();
        tokens_.reset();
        loaded_ = true;
    }
    // A server that never asked for a sign-in goes on without one.
    if (asked) set_state(SignIn::Required, "");
    // The keyring is cleared even when nothing was held in memory, so a stored copy that was never
    // loaded is removed too.
    if (!options_.tokens.clear) return ok_result();
    if (auto cleared = options_.tokens.clear(config_.name); !cleared)
        return make_error("The sign-in could not be removed from the keyring: " + cleared.error());
    return ok_result();
}

}  // namespace zarn::mcp
