// vision_screenshot and vision_list_sources.
#include "context/app.h"
#include "desktop/desktop_commands.h"
#include "desktop/screen_capture.h"

namespace zarn {

using nlohmann::json;

void register_screen_commands(CommandTable& table) {
    // The page may call the screenshot without any payload, so it does not need "args". It runs
    // off the main thread: on some desktops the capture waits for the user to allow it.
    table.add(
        "vision_screenshot", CommandKind::Async,
        [](const App&, const json& args) -> Result<json> {
            auto capture = capture_screen(arg_optional_text(args, "sourceId"));
            if (!capture) return make_error(capture.error());
            return json{{"imageBase64", std::move(capture->image_base64)},
                        {"width", capture->width},
                        {"height", capture->height},
                        {"displayId", capture->display_id}};
        },
        ReadsArgs::No);

    table.add(
        "vision_list_sources", CommandKind::Sync,
        [](const App&, const json&) -> Result<json> {
            auto displays = list_displays();
            if (!displays) return make_error(displays.error());
            json list = json::array();
            for (const auto& d : *displays) {
                list.push_back(
                    json{{"id", std::to_string(d.id)}, {"name", d.name}, {"type", "screen"}});
            }
            return list;
        },
        ReadsArgs::No);
}

}  // namespace zarn
