/*
 * Registers five async commands on the command table that attach files: from base64 text, from an
 * absolute path, from a screen capture and from the shell's file chooser, plus one that fetches a
 * stored record by id. Each starts by looking up the application's attachment store and fails with
 * a message when there is none. The bytes, path or id then go to the store, and the stored record
 * is answered through shown_attachment, which adds an image's thumbnail as base64.
 */
#include "attachments/attachment_commands.h"

#include <chrono>
#include <ctime>

#include "attachments/attachment_store.h"
#include "common/base64.h"
#include "context/app.h"
#include "desktop/screen_capture.h"

namespace zarn {

using nlohmann::json;

namespace {

// The store is optional on the App; without one, every command here fails with this message before
// reading its arguments.
Result<const AttachmentStore*> store_of(const App& app) {
    if (!app.attachments) return make_error("Attachments are not available here");
    return app.attachments.get();
}

// Names a capture by local time to the second, with dots between hours, minutes and seconds so the
// name has no colons. Two captures in the same second share a name, but their ids still differ
// when their bytes do.
std::string screen_name() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "Screen %Y-%m-%d %H.%M.%S.png", &local);
    return text;
}

}  // namespace

// Only images get previewBase64. A failed or empty thumbnail read leaves the field out rather than
// failing the command.
json shown_attachment(const AttachmentStore& store, const AttachmentRecord& record) {
    json out = to_json(record);
    if (record.kind == AttachmentKind::Image)
        if (auto preview = store.preview_base64(record.id); preview && !preview->empty()) out["previewBase64"] = *preview;
    return out;
}

void register_attachment_commands(CommandTable& table) {
    table.add("attachment_add", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto store = store_of(app);
        if (!store) return make_error(store.error());
        const std::string name = arg_text(args, "name");
        // Read in place: the text may be tens of megabytes.
        const auto it = args.is_object() ? args.find("dataBase64") : args.end();
        // A non-object args, a missing key or a non-string value all end here.
        if (it == args.end() || !it->is_string()) return make_error("dataBase64 must be the file's bytes as base64 text");
        // Bound by reference, so the possibly huge text is not copied.
        const std::string& data = it->get_ref<const std::string&>();
        // Base64 is four characters for three bytes: a file over the limit is refused before
        // its text is decoded.
        if (data.size() / 4 * 3 > kMaxAttachmentBytes + 3)
            return make_error("\"" + clean_attachment_name(name) + "\" is larger than 20 MB; attach a smaller file");
        // The estimate counts padding characters as bytes, so it can exceed the true size by up to
        // two. The slack of three keeps a file exactly at the limit from being refused, and the
        // store checks the decoded size exactly.
        auto bytes = base64_decode(data);
        if (!bytes) return make_error("dataBase64 is not valid base64");
        // The name goes in as given because the store cleans it. The decoded bytes are only viewed
        // here, as the store's input.
        auto record = (*store)->add(name, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!record) return make_error(record.error());
        // The Result holds a pointer to the store, hence the double dereference.
        return shown_attachment(**store, *record);
    });

    // Only absolute paths are accepted, so the file named never depends on the process's working
    // directory.
    table.add("attachment_add_path", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto store = store_of(app);
        if (!store) return make_error(store.error());
        const std::filesystem::path path = arg_text(args, "path");
        if (!path.is_absolute()) return make_error("path must be an absolute path to a file");
        auto record = (*store)->add_path(path);
        if (!record) return make_error(record.error());
        return shown_attachment(**store, *record);
    });

    // An invalid or unknown id yields the store's "not available any more" message.
    table.add("attachment_get", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto store = store_of(app);
        if (!store) return make_error(store.error());
        auto record = (*store)->get(arg_text(args, "id"));
        if (!record) return make_error(record.error());
        return shown_attachment(**store, *record);
    });

    // A fresh picture of the screen, attached. It runs off the main thread: on some desktops
    // the capture waits for the user to allow it.
    table.add("attachment_screen", CommandKind::Async, [](const App& app, const json&) -> Result<json> {
        auto store = store_of(app);
        if (!store) return make_error(store.error());
        auto capture = capture_screen();
        if (!capture) return make_error(capture.error());
        // The capture arrives as base64 text and is decoded to PNG bytes. The store then hashes
        // and classifies them like any upload.
        auto png = base64_decode(capture->image_base64);
        if (!png) return make_error("The screen capture could not be read");
        auto record = (*store)->add(screen_name(), std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
        if (!record) return make_error(record.error());
        return shown_attachment(**store, *record);
    }, ReadsArgs::No);

    // The desktop window's own file chooser. Each chosen file is attached; one that cannot be
    // comes back as {name, error} so the others are not lost with it.
    table.add("attachment_choose", CommandKind::Async, [](const App& app, const json&) -> Result<json> {
        auto store = store_of(app);
        if (!store) return make_error(store.error());
        // Without a chooser on the shell, this error points the page to its own picker.
        if (!app.shell.choose_files)
            return make_error("There is no file chooser here; the browser's own file picker attaches files instead");
        auto paths = app.shell.choose_files();
        // An error from the chooser fails the whole command, and nothing is attached.
        if (!paths) return make_error(paths.error());
        json out = json::array();
        for (const std::string& path : *paths) {
            auto record = (*store)->add_path(path);
            if (record) {
                out.push_back(shown_attachment(**store, *record));
            } else {
                // The failed entry's name is cleaned the same way the store cleans names, so the
                // page sees the name it would otherwise have shown.
                out.push_back(json{{"name", clean_attachment_name(std::filesystem::path(path).filename().string())},
                                   {"error", record.error()}});
            }
        }
        // An array in the chooser's order, mixing records and {name, error} entries.
        return out;
    }, ReadsArgs::No);
}

}  // namespace zarn
