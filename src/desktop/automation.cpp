#include "desktop/automation.h"

#include <glib.h>

#include <cmath>
#include <limits>

#include "platform/launcher.h"

namespace zarn {
namespace {

struct NamedEntry {
    const char* name;
    NamedKey key;
};

constexpr NamedEntry kNames[] = {
    {"alt", NamedKey::Alt},       {"ctrl", NamedKey::Control}, {"control", NamedKey::Control},
    {"shift", NamedKey::Shift},   {"meta", NamedKey::Meta},    {"cmd", NamedKey::Meta},
    {"win", NamedKey::Meta},      {"super", NamedKey::Meta},   {"enter", NamedKey::Return},
    {"return", NamedKey::Return}, {"esc", NamedKey::Escape},   {"escape", NamedKey::Escape},
    {"tab", NamedKey::Tab},       {"space", NamedKey::Space},  {"backspace", NamedKey::Backspace},
    {"delete", NamedKey::Delete}, {"up", NamedKey::Up},        {"down", NamedKey::Down},
    {"left", NamedKey::Left},     {"right", NamedKey::Right},  {"f1", NamedKey::F1},
    {"f2", NamedKey::F2},         {"f3", NamedKey::F3},        {"f4", NamedKey::F4},
    {"f5", NamedKey::F5},         {"f6", NamedKey::F6},        {"f7", NamedKey::F7},
    {"f8", NamedKey::F8},         {"f9", NamedKey::F9},        {"f10", NamedKey::F10},
    {"f11", NamedKey::F11},       {"f12", NamedKey::F12},
};

std::string_view trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    const size_t first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<Key> parse_key(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        return std::nullopt;
    // Full Unicode lower-casing, so "É" names the same key as "é".
    gchar* lowered = g_utf8_strdown(name.data(), static_cast<gssize>(name.size()));
    const std::string lower = lowered ? lowered : "";
    g_free(lowered);
    for (const auto& entry : kNames) {
        if (lower == entry.name) return Key{entry.key};
    }
    if (!lower.empty() && g_utf8_strlen(lower.c_str(), static_cast<gssize>(lower.size())) == 1) {
        return Key{static_cast<char32_t>(g_utf8_get_char(lower.c_str()))};
    }
    return std::nullopt;
}

std::vector<Key> parse_combination(std::string_view combination,
                                   const std::vector<std::string>& extra_names) {
    std::vector<Key> keys;
    size_t start = 0;
    while (true) {
        const size_t plus = combination.find('+', start);
        const std::string_view piece = combination.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        if (auto key = parse_key(trim(piece))) keys.push_back(*key);
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (const auto& name : extra_names) {
        if (auto key = parse_key(name)) keys.push_back(*key);
    }
    return keys;
}

Result<void> press_keys(std::string_view combination, const std::vector<std::string>& extra_names) {
    const auto keys = parse_combination(combination, extra_names);
    if (keys.empty()) return make_error("No valid keys parsed");
    auto synth = InputSynthesizer::open();
    if (!synth) return make_error(synth.error());
    if (auto r = synth->prepare(keys); !r) return r;
    // On a failed press the synthesiser's close lets go of what is already down.
    for (const auto& key : keys) {
        if (auto r = synth->press(key); !r) return r;
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (auto r = synth->release(*it); !r) return r;
    }
    return ok_result();
}

Result<void> type_text(std::string_view text) {
    auto synth = InputSynthesizer::open();
    if (!synth) return make_error(synth.error());
    return synth->type_text(text);
}

int32_t to_screen_coordinate(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(std::trunc(value));
}

MouseButton parse_mouse_button(const std::optional<std::string>& name) {
    if (name == "middle") return MouseButton::Middle;
    if (name == "right") return MouseButton::Right;
    return MouseButton::Left;
}

Result<void> click_at(int32_t x, int32_t y, MouseButton button) {
    auto synth = InputSynthesizer::open();
    if (!synth) return make_error(synth.error());
    if (auto r = synth->move_mouse(x, y); !r) return r;
    return synth->click(button);
}

Result<void> launch_app(const std::string& name) {
    return launch_application(name);
}

}  // namespace zarn
