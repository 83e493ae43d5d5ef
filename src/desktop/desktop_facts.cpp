#include "desktop/desktop_facts.h"

#include "desktop/desktop_commands.h"

#include <cstdlib>
#include <filesystem>

namespace zarn {

using nlohmann::json;

namespace {

json facility_json(const DesktopFacility& f) {
    json out{{"available", f.available}, {"via", f.via}};
    if (!f.reason.empty()) out["reason"] = f.reason;
    if (f.needs_consent) out["needsConsent"] = true;
    return out;
}

}  // namespace

std::string program_command() {
    std::error_code error;
    const auto self = std::filesystem::canonical("/proc/self/exe", error);
    if (error) return "zarn-desk";
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "zarn-desk";
        std::error_code ignored;
        if (std::filesystem::equivalent(candidate, self, ignored)) return "zarn-desk";
        start = end + 1;
    }
    // Quoted for the shell when it holds anything but plain path characters.
    const std::string full = self.string();
    if (full.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
        std::string::npos)
        return full;
    std::string quoted = "'";
    for (char c : full) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

json to_json(const DesktopFacts& facts) {
    json hotkey = facility_json(facts.global_hotkey);
    if (facts.global_hotkey.via == "desktop-shortcut") {
        const std::string program = program_command();
        hotkey["bindCommands"] = json{{"toggle", program + " --action toggle"}, {"mini", program + " --action mini"}};
    }
    if (facts.global_hotkey.via == "global-shortcuts-portal" && !facts.hotkey_keys.empty())
        hotkey["keys"] = facts.hotkey_keys;
    json clipboard = facility_json(facts.clipboard);
    clipboard["backgroundHistory"] = facts.clipboard.available && facts.background_clipboard;
    return json{{"session", session_name(facts.session)},
                {"desktop", facts.desktop},
                {"facilities",
                 {{"screenCapture", facility_json(facts.screen_capture)},
                  {"input", facility_json(facts.input)},
                  {"globalHotkey", std::move(hotkey)},
                  {"activeWindow", facility_json(facts.active_window)},
                  {"clipboard", std::move(clipboard)}}}};
}

std::string desktop_limits_text(const DesktopFacts& facts) {
    const struct {
        const DesktopFacility& facility;
        const char* tools;
        bool several;
    } groups[] = {
        {facts.screen_capture, "take_screenshot and analyze_screen", true},
        {facts.input, "type_text and press_keys", true},
        {facts.active_window, "get_active_window", false},
        {facts.clipboard, "read_clipboard and write_clipboard", true},
    };
    std::string out;
    for (const auto& g : groups) {
        if (g.facility.available) continue;
        if (!out.empty()) out += " ";
        out += std::string("Do not call ") + g.tools + (g.several ? ": they cannot" : ": it cannot") +
               " work in this session (" + g.facility.reason + ").";
    }
    return out;
}

void register_capabilities_command(CommandTable& table) {
    table.add(
        "desktop_capabilities", CommandKind::Async,
        [](const App&, const json& args) -> Result<json> {
            const bool refresh = args.is_object() && args.value("refresh", false);
            return to_json(desktop_facts(refresh));
        },
        ReadsArgs::No);
}

void install_desktop_listener(const App& app) {
    std::weak_ptr<const App> weak = app.shared_from_this();
    DesktopListener listener;
    listener.on_consent = [weak](const std::string& facility, ConsentState state,
                                 const std::string& message) {
        auto handle = weak.lock();
        if (!handle || !handle->shell.emit) return;
        json payload{{"facility", facility}, {"state", consent_state_name(state)}};
        if (!message.empty()) payload["message"] = message;
        handle->shell.emit("desktop:consent", payload);
    };
    listener.on_facts_changed = [weak](const DesktopFacts& facts) {
        auto handle = weak.lock();
        if (handle && handle->shell.emit)
            handle->shell.emit("desktop:capabilities", to_json(facts));
    };
    set_desktop_listener(std::move(listener));
}

}  // namespace zarn
