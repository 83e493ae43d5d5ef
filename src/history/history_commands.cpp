#include "history/history_commands.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "attachments/attachment_store.h"
#include "common/atomic_file.h"
#include "common/base64.h"
#include "config/settings_store.h"
#include "context/app.h"
#include "history/history_store.h"

namespace zarn {

using nlohmann::json;

namespace {

json summary_json(const ConversationSummary& s) {
    return json{{"id", s.id}, {"title", s.title}, {"createdAt", s.created_at}, {"updatedAt", s.updated_at},
                {"messageCount", s.message_count}};
}

// A file name made of the title's letters and digits, so no title can reach another folder.
std::string file_stem(const ConversationSummary& s) {
    std::string stem;
    for (unsigned char c : s.title) {
        if (std::isalnum(c)) stem += static_cast<char>(c);
        else if (!stem.empty() && stem.back() != '-') stem += '-';
        if (stem.size() >= 40) break;
    }
    while (!stem.empty() && stem.back() == '-') stem.pop_back();
    return (stem.empty() ? "conversation" : stem) + "-" + s.id;
}

// A time from the page as a whole number of milliseconds. A double at or beyond 2^63 has no
// int64 value (the cast would be undefined), so the ends of the range stand in for it.
int64_t clamp_to_int64(double value) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
    if (value < -kTwoTo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// A name not yet in `taken`: "photo.jpg", then "photo (2).jpg", ...
std::string unique_file_name(const std::string& name, std::set<std::string>& taken) {
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    std::string candidate = name;
    for (int n = 2; !taken.insert(candidate).second; ++n) candidate = stem + " (" + std::to_string(n) + ")" + ext;
    return candidate;
}

// Writes the attachments of an exported conversation into `folder` (beside the Markdown file),
// once each; answers where each went, relative to the Markdown file.
Result<std::map<std::string, std::string>> export_attachments(const App& app, const std::vector<HistoryMessage>& messages,
                                                              const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    std::set<std::string> taken;
    for (const auto& m : messages) {
        for (const json& record : m.attachments) {
            const std::string id = record.is_object() ? record.value("id", "") : "";
            if (id.empty() || files.count(id) || !app.attachments) continue;
            auto bytes = app.attachments->original(id);
            if (!bytes) continue;  // removed meanwhile: the Markdown says so
            const std::string name = unique_file_name(clean_attachment_name(record.value("name", "")), taken);
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            ZARN_TRY(write_file_atomically(folder / name, *bytes));
            files[id] = folder.filename().string() + "/" + name;
        }
    }
    return files;
}

}  // namespace

std::string conversation_arg(const json& args) {
    const std::string id = arg_text(args, "id");
    return id.empty() ? arg_text(args, "conversationId") : id;
}

Result<int64_t> message_id_arg(const json& args, const char* name) {
    const json* value = args.is_object() && args.contains(name) ? &args[name] : nullptr;
    // Ids are whole numbers; the page may also pass one as text.
    if (value && value->is_number_integer()) return value->get<int64_t>();
    if (value && value->is_string()) {
        const std::string& text = value->get_ref<const std::string&>();
        int64_t id = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return id;
    }
    return make_error(std::string(name) + " must be a message id");
}

void prune_attachments(const App& app) {
    if (!app.attachments || !app.history) return;
    // Without any attachment there is nothing to ask the history about (and no reason to open
    // it before anyone looks).
    std::error_code ec;
    if (std::filesystem::is_empty(app.attachments->dir(), ec) || ec) return;
    if (auto used = app.history->attachment_ids_in_use()) app.attachments->remove_unused(*used);
}

std::filesystem::path download_dir(const ConfigContext& ctx) {
    auto env = [&](const char* name) -> std::string {
        const char* v = ctx.getenv ? ctx.getenv(name) : nullptr;
        return v ? v : "";
    };
    if (std::string dir = env("XDG_DOWNLOAD_DIR"); !dir.empty()) return dir;
    const std::filesystem::path home = ctx.home.empty() ? std::filesystem::path(".") : ctx.home;
    std::filesystem::path config = env("XDG_CONFIG_HOME").empty() ? home / ".config" : std::filesystem::path(env("XDG_CONFIG_HOME"));
    std::ifstream dirs(config / "user-dirs.dirs");
    for (std::string line; std::getline(dirs, line);) {
        const std::string key = "XDG_DOWNLOAD_DIR=\"";
        if (line.rfind(key, 0) != 0 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.rfind("$HOME", 0) == 0) value = home.string() + value.substr(5);
        if (!value.empty() && value[0] == '/') return value;
    }
    return home / "Downloads";
}

void register_history_commands(CommandTable& table) {
    table.add("history_list", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        const auto limit = arg_optional_number(args, "limit");
        const auto before = arg_optional_number(args, "before");
        auto list = app.history->list(arg_text(args, "query"),
                                      limit && *limit >= 1 ? static_cast<size_t>(std::min(*limit, 1000.0)) : 50,
                                      before ? std::optional<int64_t>(clamp_to_int64(*before)) : std::nullopt);
        if (!list) return make_error(list.error());
        json out = json::array();
        for (const auto& s : *list) out.push_back(summary_json(s));
        return json{{"conversations", out}};
    });

    // Whether the history is open and recording, and why not; "history:status" carries every
    // change of it.
    table.add("history_status", CommandKind::Async, [](const App& app, const json&) -> Result<json> {
        return history_status_json(app.history->status());
    }, ReadsArgs::No);

    // The whole tree of a conversation, the leaf it shows and its tokens in all.
    table.add("history_get", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto got = app.history->get(conversation_arg(args));
        if (!got) return make_error(got.error());
        return conversation_json(got->first, got->second);
    });

    // Shows the branch through a message (a sibling picked with the arrows): the leaf becomes
    // its newest descendant along the children chosen last.
    table.add("history_set_leaf", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto id = message_id_arg(args, "messageId");
        if (!id) return make_error(id.error());
        auto leaf = app.history->set_leaf(arg_text(args, "conversationId"), *id);
        if (!leaf) return make_error(leaf.error());
        return json{{"leafId", *leaf}};
    });

    table.add("history_delete", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        ZARN_TRY(app.history->remove(arg_text(args, "id")));
        prune_attachments(app);
        return json{{"success", true}};
    });

    table.add("history_clear", CommandKind::Async, [](const App& app, const json&) -> Result<json> {
        ZARN_TRY(app.history->clear());
        prune_attachments(app);
        return json{{"success", true}};
    }, ReadsArgs::No);

    table.add("history_export", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        const std::string format = arg_text(args, "format").empty() ? "markdown" : arg_text(args, "format");
        if (format != "markdown" && format != "json") return make_error("format must be \"markdown\" or \"json\"");
        auto got = app.history->get(conversation_arg(args));
        if (!got) return make_error(got.error());
        const std::filesystem::path dir = download_dir(app.settings->context());
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const std::string stem = file_stem(got->first);
        const std::filesystem::path file = dir / (stem + (format == "markdown" ? ".md" : ".json"));
        std::string content;
        if (format == "markdown") {
            // The branch shown, to be read; the attachments go beside the file, which links to them.
            const std::vector<HistoryMessage> branch = branch_to(got->second, got->first.leaf_id);
            auto files = export_attachments(app, branch, dir / (stem + "-attachments"));
            if (!files) return make_error(files.error());
            content = conversation_markdown(got->first, branch, *files);
        } else {
            // One file that holds everything, every branch of the tree: the attachments' bytes go
            // inside, as base64.
            json whole = conversation_json(got->first, got->second);
            for (json& row : whole["messages"]) {
                if (!row.contains("attachments")) continue;
                for (json& record : row["attachments"]) {
                    if (!record.is_object() || !app.attachments) continue;
                    if (auto bytes = app.attachments->original(record.value("id", ""))) record["dataBase64"] = base64_encode(*bytes);
                }
            }
            content = whole.dump(2, ' ', false, json::error_handler_t::replace);
        }
        ZARN_TRY(write_file_atomically(file, content));
        return json{{"path", file.string()}};
    });
}

}  // namespace zarn
