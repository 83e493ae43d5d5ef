/*
 * Parses shortcut text into modifier bits and an X keysym name. parse_hotkey splits the text on
 * "+", trims each part, and maps every part but the last through a modifier table. It passes the
 * lowercased last part to key_name, which accepts named keys, single letters or digits, and F1 to
 * F24. An unknown modifier or key, or an empty key, comes back as an error naming the part.
 */
#include "window/hotkey.h"

#include <cctype>
#include <map>
#include <optional>
#include <vector>

namespace zarn {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// k arrives lowercased from parse_hotkey, so a single letter is returned as it is ("S" becomes
// "s").
std::optional<std::string> key_name(const std::string& k) {
    static const std::map<std::string, std::string> named = {
        {"space", "space"}, {"enter", "Return"}, {"return", "Return"}, {"tab", "Tab"},
        {"escape", "Escape"}, {"esc", "Escape"}, {"backspace", "BackSpace"}, {"delete", "Delete"},
        {"del", "Delete"}, {"insert", "Insert"}, {"home", "Home"}, {"end", "End"},
        {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"up", "Up"}, {"down", "Down"},
        {"left", "Left"}, {"right", "Right"}, {"arrowup", "Up"}, {"arrowdown", "Down"},
        {"arrowleft", "Left"}, {"arrowright", "Right"}, {"printscreen", "Print"},
        {"plus", "plus"}, {"minus", "minus"}, {"comma", "comma"}, {"period", "period"},
        {"slash", "slash"}, {"backquote", "grave"}, {"`", "grave"}, {"-", "minus"}, {"=", "equal"},
        {",", "comma"}, {".", "period"}, {"/", "slash"}, {";", "semicolon"}, {"'", "apostrophe"},
        {"[", "bracketleft"}, {"]", "bracketright"}, {"\\", "backslash"},
    };
    if (auto it = named.find(k); it != named.end()) return it->second;
    if (k.size() == 1 && (std::isalnum(static_cast<unsigned char>(k[0])))) return k;
    // "f" followed only by digits, from 1 to 24; stopping as soon as n passes 24 keeps long digit
    // strings from overflowing, and "f0" or "f" alone gives nothing.
    if (k.size() >= 2 && k[0] == 'f') {
        int n = 0;
        for (size_t i = 1; i < k.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(k[i]))) return std::nullopt;
            n = n * 10 + (k[i] - '0');
            if (n > 24) return std::nullopt;
        }
        if (n >= 1) return "F" + std::to_string(n);
    }
    return std::nullopt;
}

}  // namespace

Result<Hotkey> parse_hotkey(std::string_view text) {
    static const std::map<std::string, unsigned> modifiers = {
        {"shift", kShortcutShift},      {"ctrl", kShortcutControl},          {"control", kShortcutControl},
        {"cmdorctrl", kShortcutControl}, {"commandorcontrol", kShortcutControl}, {"alt", kShortcutAlt},
        {"option", kShortcutAlt},       {"super", kShortcutSuper},           {"meta", kShortcutSuper},
        {"cmd", kShortcutSuper},        {"command", kShortcutSuper},
    };
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        // A "+" right at the end is the key itself ("Ctrl++").
        if (plus != std::string_view::npos && plus + 1 == text.size() && plus == start) plus = std::string_view::npos;
        // Taking npos as the length keeps the rest of the text. "Ctrl++" gives "Ctrl", then the
        // trailing plus as the key "+", while "Ctrl+" gives "Ctrl" and an empty last part, which
        // fails as a missing key.
        parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    Hotkey hotkey;
    // Every part but the last must be a modifier; a repeated modifier ORs the same bit again.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = modifiers.find(lower(parts[i]));
        if (it == modifiers.end()) return make_error("unknown modifier \"" + std::string(parts[i]) + "\"");
        hotkey.modifiers |= it->second;
    }
    const std::string key = lower(parts.back());
    if (key.empty()) return make_error("missing key");
    // "+" has no entry in key_name's table, so it is mapped to "plus" here.
    if (key == "+") {
        hotkey.key = "plus";
        return hotkey;
    }
    auto name = key_name(key);
    if (!name) return make_error("unknown key \"" + std::string(parts.back()) + "\"");
    hotkey.key = *name;
    return hotkey;
}

}  // namespace zarn
