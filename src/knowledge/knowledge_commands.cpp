/*
 * Registers the knowledge commands on the command table. Each handler first gets the app's
 * knowledge index, then checks its arguments and calls the index. It answers with the index's
 * list, JSON search results, or null. All of them run as Async, and those marked ReadsArgs::No
 * take no arguments.
 */
#include "knowledge/knowledge_commands.h"

#include "context/app.h"
#include "knowledge/knowledge_index.h"
#include "knowledge/knowledge_open.h"

namespace zarn {

using nlohmann::json;

namespace {

// When the app has no index, this returns an error rather than a null pointer, so every handler
// stops at its first check.
Result<knowledge::KnowledgeIndex*> index_of(const App& app) {
    if (!app.knowledge) return make_error("The knowledge index is not available");
    return app.knowledge.get();
}

// A non-object args value, a missing key, or a null value gives an empty list. Anything else must
// be an array of non-empty strings, or the whole argument fails; for example, ["*.md", ""] is
// rejected.
Result<std::vector<std::string>> arg_globs(const json& args, const char* key) {
    std::vector<std::string> out;
    if (!args.is_object() || !args.contains(key) || args[key].is_null()) return out;
    if (!args[key].is_array()) return make_error(std::string(key) + " must be a list of patterns");
    for (const json& g : args[key]) {
        if (!g.is_string() || g.get<std::string>().empty()) return make_error(std::string(key) + " must be a list of patterns");
        out.push_back(g.get<std::string>());
    }
    return out;
}

// Hits keep their order, and page is added only when it is above 0. search reads "fused" when the
// result used meaning and "lexical" otherwise, and note appears only when it is non-empty.
json search_json(const knowledge::SearchResult& found) {
    json results = json::array();
    for (const auto& h : found.hits) {
        json r{{"path", h.path}, {"folder", h.folder}, {"lineStart", h.line_start}, {"lineEnd", h.line_end},
               {"score", h.score}, {"text", h.text}};
        if (h.page > 0) r["page"] = h.page;
        results.push_back(std::move(r));
    }
    json out{{"results", std::move(results)}, {"search", found.meaning ? "fused" : "lexical"}};
    if (!found.note.empty()) out["note"] = found.note;
    return out;
}

}  // namespace

void register_knowledge_commands(CommandTable& table) {
    // The list reads counts from the database: off the main thread.
    table.add("knowledge_list", CommandKind::Async, [](const App& app, const json&) -> Result<json> {
        auto index = index_of(app);
        if (!index) return make_error(index.error());
        return (*index)->list();
    }, ReadsArgs::No);

    table.add("knowledge_add_folder", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto index = index_of(app);
        if (!index) return make_error(index.error());
        auto include = arg_globs(args, "include");
        if (!include) return make_error(include.error());
        auto exclude = arg_globs(args, "exclude");
        if (!exclude) return make_error(exclude.error());
        // The pattern lists are moved into the index, and the answer is the updated folder list.
        ZARN_TRY((*index)->add_folder(arg_text(args, "path"), std::move(*include), std::move(*exclude)));
        return (*index)->list();
    });

    table.add("knowledge_remove_folder", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto index = index_of(app);
        if (!index) return make_error(index.error());
        ZARN_TRY((*index)->remove_folder(arg_text(args, "path")));
        return (*index)->list();
    });

    // One loop registers both commands, and the captured pause decides which state each of them
    // sets.
    for (const bool pause : {true, false})
        table.add(pause ? "knowledge_pause" : "knowledge_resume", CommandKind::Async, [pause](const App& app, const json&) -> Result<json> {
            auto index = index_of(app);
            if (!index) return make_error(index.error());
            (*index)->set_paused(pause);
            return (*index)->list();
        }, ReadsArgs::No);

    table.add("knowledge_search", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto index = index_of(app);
        if (!index) return make_error(index.error());
        const auto limit = arg_optional_number(args, "limit");
        // Without a limit, ten results are asked for; a given limit is cast to size_t as it comes.
        auto hits = (*index)->search(arg_text(args, "query"), limit ? static_cast<size_t>(*limit) : 10, arg_text(args, "folder"));
        if (!hits) return make_error(hits.error());
        return search_json(*hits);
    });

    // A citation or a search result clicked in the desktop window: the document opens in the
    // desktop's own application. The check reads the folders' list from the database: off the
    // main thread, as a tool server's sign-in opens its browser.
    table.add("knowledge_open", CommandKind::Async, [](const App& app, const json& args) -> Result<json> {
        auto index = index_of(app);
        if (!index) return make_error(index.error());
        // file_to_open checks the path against the listed folders before anything is opened.
        auto file = knowledge::file_to_open((*index)->list(), arg_text(args, "path"));
        if (!file) return make_error(file.error());
        // open_url may be unset, and then the command fails instead of calling it.
        if (!app.shell.open_url) return make_error("No application can open files here");
        if (auto opened = app.shell.open_url(knowledge::file_uri(*file)); !opened) return make_error(opened.error());
        return json(nullptr);
    });
}

}  // namespace zarn
