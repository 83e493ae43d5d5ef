#pragma once
// Account login: the sign-in page opens in the browser, which returns through the deep link
// zarn-desk://auth-callback?token=...&state=...; the state proves the callback answers the
// sign-in this instance started.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/command_table.h"
#include "common/guarded.h"

namespace zarn {

struct App;

// The state value of the sign-in in progress, if any; owned by this module.
struct LoginState {
    Guarded<std::optional<std::string>> pending;
};

inline constexpr std::string_view kAuthCallbackUrl = "zarn-desk://auth-callback";

// 24 random bytes as 48 lower-case hex digits.
std::string new_login_state();

// zarnMivoUrl + "/authorize?client=desk&redirect_uri=...&state=STATE".
std::string sign_in_url(const std::string& mivo_url, const std::string& state);

// The query parameters of a callback URL: the text between the first "?" and the next "?",
// split at "&" and once at "=", percent-decoded; pieces that do not decode to UTF-8 are
// skipped, later names replace earlier ones, "+" stays "+".
std::map<std::string, std::string> callback_parameters(std::string_view url);

// Handles every URL the desktop opened with the zarn-desk scheme, in order.
void handle_deep_links(const App& app, const std::vector<std::string>& urls);

// auth_login_start, auth_get_me, auth_logout.
void register_auth_commands(CommandTable& table);

}  // namespace zarn
