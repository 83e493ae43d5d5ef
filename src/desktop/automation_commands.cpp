// automation_type, automation_keyboard, automation_mouse_click, automation_launch.
#include "desktop/automation_commands.h"

#include "context/app.h"
#include "bus/command_table.h"
#include "desktop/automation.h"
#include "desktop/desktop_commands.h"

namespace zarn {

using nlohmann::json;

namespace {

std::vector<std::string> string_elements(const json& args, const char* key) {
    std::vector<std::string> out;
    if (!args.is_object()) return out;
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) return out;
    for (const auto& element : *it) {
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

json outcome(const Result<void>& result) {
    if (result) return json{{"success", true}};
    return json{{"success", false}, {"error", result.error()}};
}

}  // namespace

Result<std::string> typed_text_argument(const json& args) {
    std::string text = arg_text(args, "text");
    if (text.size() > kMaxTypedTextBytes) return make_error("Invalid text argument");
    return text;
}

Result<KeyboardArguments> keyboard_arguments(const json& args) {
    const json* keys = nullptr;
    if (args.is_object()) {
        auto it = args.find("keys");
        if (it != args.end()) keys = &*it;
    }
    if (!keys || !keys->is_array() || keys->empty()) return make_error("Invalid keys argument");
    KeyboardArguments out;
    for (const auto& name : string_elements(args, "keys")) {
        if (!out.combination.empty()) out.combination += "+";
        out.combination += name;
    }
    out.modifiers = string_elements(args, "modifiers");
    return out;
}

Result<ClickArguments> click_arguments(const json& args) {
    auto x = arg_optional_number(args, "x");
    auto y = arg_optional_number(args, "y");
    if (!x || !y) return make_error("Invalid coordinates");
    return ClickArguments{to_screen_coordinate(*x), to_screen_coordinate(*y),
                          parse_mouse_button(arg_optional_text(args, "button"))};
}

Result<std::string> launch_argument(const json& args) {
    std::string app = arg_text(args, "app");
    if (app.empty() || app.size() > kMaxAppNameBytes) return make_error("Invalid app argument");
    return app;
}

void register_automation_commands(CommandTable& table) {
    table.add("automation_type", CommandKind::Sync, [](const App&, const json& args) -> Result<json> {
        auto text = typed_text_argument(args);
        if (!text) return make_error(text.error());
        return outcome(type_text(*text));
    });

    table.add("automation_keyboard", CommandKind::Sync, [](const App&, const json& args) -> Result<json> {
        auto keys = keyboard_arguments(args);
        if (!keys) return make_error(keys.error());
        // The modifiers follow the keys, so they go down after them and come up first.
        return outcome(press_keys(keys->combination, keys->modifiers));
    });

    table.add("automation_mouse_click", CommandKind::Sync,
              [](const App&, const json& args) -> Result<json> {
                  auto click = click_arguments(args);
                  if (!click) return make_error(click.error());
                  return outcome(click_at(click->x, click->y, click->button));
              });

    table.add("automation_launch", CommandKind::Sync, [](const App&, const json& args) -> Result<json> {
        auto app = launch_argument(args);
        if (!app) return make_error(app.error());
        return outcome(launch_app(*app));
    });
}

}  // namespace zarn
