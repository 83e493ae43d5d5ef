// What a server offers besides tools (resources and prompts), and what it may ask of us (forms
// and the model's answers), for McpManager.
#include <thread>

#include "common/log.h"
#include "common/utf8.h"
#include "mcp/client_requests.h"
#include "mcp/mcp_manager_impl.h"

namespace zarn::mcp {

using nlohmann::json;

namespace {

// Listings are read page by page up to these bounds, so a server that hands out cursors forever
// (or lists a million files) cannot keep us reading.
constexpr int kMaxListPages = 20;
// Counts tidied items across all pages. Items beyond it on the last page read are dropped, so a
// long listing ends short.
constexpr size_t kMaxListed = 2000;
// How many resources of one session we follow; more would only pile up notices.
constexpr size_t kMaxSubscriptions = 200;
// Each request of a listing, read, prompt or subscribe waits this long. A listing of 20 pages can
// therefore take up to 20 of these in all.
constexpr std::chrono::seconds kFeatureTimeout{30};

// Builds the JSON-RPC error member that reply callbacks receive. -32601 and -32602 are the
// standard method-not-found and invalid-params codes; -1 carries the user's refusal or an
// unattended one.
json error_reply(int code, const std::string& message) { return {{"error", {{"code", code}, {"message", message}}}}; }

// Keeps the members the page uses, of the types it expects; an entry without its key is dropped.
json tidy_entry(const json& item, const char* key) {
    // Answers null, which callers test with is_null, when the item is not an object or its key is
    // missing, not a string or empty. For example, a resource without "uri" is dropped.
    if (!item.is_object() || !item.contains(key) || !item[key].is_string() || item[key].get<std::string>().empty())
        return nullptr;
    json out{{key, item[key]}};
    // A missing or non-string name falls back to the key's value, so a resource that has only a
    // uri is named by that uri.
    out["name"] = item.contains("name") && item["name"].is_string() ? item["name"] : item[key];
    // Text members are cut to 2000 characters rather than rejected; members of other types are
    // left out.
    for (const char* text : {"title", "description", "mimeType"})
        if (item.contains(text) && item[text].is_string()) out[text] = std::string(utf8_prefix(item[text].get<std::string>(), 2000));
    // Only sizes stored as non-negative integers are kept: is_number_unsigned is false for -1 and
    // for 1.5.
    if (item.contains("size") && item["size"].is_number_unsigned()) out["size"] = item["size"];
    return out;
}

json tidy_prompt(const json& item) {
    // The prompt and each of its arguments pass through tidy_entry keyed on "name"; an argument
    // without a valid name is skipped rather than failing the prompt.
    json out = tidy_entry(item, "name");
    if (out.is_null()) return out;
    json arguments = json::array();
    if (item.contains("arguments") && item["arguments"].is_array())
        for (const json& a : item["arguments"]) {
            json arg = tidy_entry(a, "name");
            if (arg.is_null()) continue;
            // A missing "required" becomes false, so every argument in the answer carries the
            // flag.
            arg["required"] = a.is_object() && a.value("required", false) == true;
            arguments.push_back(std::move(arg));
        }
    // "arguments" is always an array, and it is empty when the server sent none.
    out["arguments"] = std::move(arguments);
    return out;
}

// Every page of a listing: `field` of each answer, each item through `tidy`.
Result<json> list_all(Connection& conn, const std::string& method, const char* field,
                      const std::function<json(const json&)>& tidy, const std::stop_token& stop) {
    json out = json::array();
    std::optional<std::string> cursor;
    // Stops at 20 pages or 2000 items, whichever comes first. With pages of 150 items, 13 pages
    // give 1950, and the 14th keeps 50 more and ends the loop.
    for (int page = 0; page < kMaxListPages && out.size() < kMaxListed; ++page) {
        json params = json::object();
        if (cursor) params["cursor"] = *cursor;
        auto answer = conn.request(method, params, kFeatureTimeout, stop);
        // One failed page fails the whole listing, and the pages read so far are dropped.
        if (!answer) return make_error(method + " failed: " + answer.error());
        if (!answer->is_object() || !answer->contains(field) || !(*answer)[field].is_array())
            return make_error(method + " failed: the answer has no \"" + field + "\" list");
        for (const json& item : (*answer)[field]) {
            json tidied = tidy(item);
            // Items past the bound on the last page are discarded, not kept for a later page.
            if (!tidied.is_null() && out.size() < kMaxListed) out.push_back(std::move(tidied));
        }
        auto next = answer->find("nextCursor");
        // A missing, non-string or empty nextCursor ends the listing, so a cursor is sent only
        // from the second page on.
        if (next == answer->end() || !next->is_string() || next->get<std::string>().empty()) break;
        cursor = next->get<std::string>();
    }
    return out;
}

}  // namespace

void McpManager::emit(const std::string& name, const json& payload) const {
    // Events reach the page only when an on_event handler was given; otherwise they are dropped.
    if (options_.on_event) options_.on_event(name, payload);
}

// Looks the server up by name under mutex_. Answers its connection only when the status is
// "ready", a connection exists and the declared capabilities contain the key. The lock is released
// before the caller sends any request.
Result<std::shared_ptr<Connection>> McpManager::session_for(const std::string& name, const char* capability) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& s : servers_) {
        if (s->config.name != name) continue;
        if (s->status != "ready" || !s->conn)
            return make_error("The MCP server \"" + name + "\" is not ready (" + s->status + ")");
        if (!s->capabilities.contains(capability))
            return make_error("The MCP server \"" + name + "\" offers no " + capability);
        return s->conn;
    }
    return make_error("No MCP server named \"" + name + "\"");
}

Result<json> McpManager::list_resources(const std::string& server, const std::stop_token& stop) {
    auto conn = session_for(server, "resources");
    if (!conn) return make_error(conn.error());
    auto resources = list_all(**conn, "resources/list", "resources", [](const json& r) { return tidy_entry(r, "uri"); }, stop);
    if (!resources) return make_error(resources.error());
    // Templates are optional: a server without them answers "method not found", which is no
    // reason to hide its resources.
    auto templates = list_all(**conn, "resources/templates/list", "resourceTemplates",
                              [](const json& r) { return tidy_entry(r, "uriTemplate"); }, stop);
    if (!templates) log_line("mcp: " + server + ": " + templates.error());
    // A failed template listing is only logged and yields an empty "templates" list, while a
    // failed resource listing fails the whole call.
    return json{{"resources", std::move(*resources)}, {"templates", templates ? std::move(*templates) : json::array()}};
}

Result<json> McpManager::read_resource(const std::string& server, const std::string& uri, const std::stop_token& stop) {
    // An empty uri is refused before any lookup or request.
    if (uri.empty()) return make_error("uri is missing");
    auto conn = session_for(server, "resources");
    if (!conn) return make_error(conn.error());
    auto answer = (*conn)->request("resources/read", {{"uri", uri}}, kFeatureTimeout, stop);
    // Error texts cut the uri to 300 characters, so a long address cannot flood the message.
    if (!answer) return make_error("Reading " + std::string(utf8_prefix(uri, 300)) + " failed: " + answer.error());
    if (!answer->is_object() || !answer->contains("contents") || !(*answer)["contents"].is_array())
        return make_error("Reading " + std::string(utf8_prefix(uri, 300)) + " failed: the answer has no \"contents\" list");
    // Follow the resource from now on where the server can tell us of changes.
    bool subscribe = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Matches the server by name and by the very connection that answered. After a reconnect,
        // a read answered by the old session subscribes nothing on the new one.
        for (const auto& s : servers_)
            if (s->config.name == server && s->conn == *conn) {
                const json& resources = s->capabilities["resources"];
                // Subscribes only when the server declared resources.subscribe true, fewer than
                // 200 uris are followed and this uri is new. insert().second makes a second read
                // of the same uri send no second subscribe.
                subscribe = resources.is_object() && resources.value("subscribe", false) == true &&
                            s->subscribed.size() < kMaxSubscriptions && s->subscribed.insert(uri).second;
            }
    }
    // The subscribe request is sent after the lock is released. If it fails, the failure is only
    // logged, the read still succeeds and the uri stays in subscribed.
    if (subscribe)
        if (auto done = (*conn)->request("resources/subscribe", {{"uri", uri}}, kFeatureTimeout, stop); !done)
            log_line("mcp: " + server + ": resources/subscribe failed: " + done.error());
    // Only "contents" is passed on; other members of the answer are dropped.
    return json{{"contents", (*answer)["contents"]}};
}

Result<json> McpManager::list_prompts(const std::string& server, const std::stop_token& stop) {
    auto conn = session_for(server, "prompts");
    if (!conn) return make_error(conn.error());
    auto prompts = list_all(**conn, "prompts/list", "prompts", tidy_prompt, stop);
    if (!prompts) return make_error(prompts.error());
    return json{{"prompts", std::move(*prompts)}};
}

Result<json> McpManager::get_prompt(const std::string& server, const std::string& name, const json& arguments,
                                    const std::stop_token& stop) {
    if (name.empty()) return make_error("name is missing");
    // Prompt arguments are text, as the protocol has them.
    json args = json::object();
    // Null arguments send an empty object. Every value must be a string, and the first non-string
    // fails the call before any request is sent.
    if (!arguments.is_null()) {
        if (!arguments.is_object()) return make_error("arguments must be an object of texts");
        for (const auto& [k, v] : arguments.items()) {
            if (!v.is_string()) return make_error("The argument \"" + std::string(utf8_prefix(k, 100)) + "\" must be text");
            args[k] = v;
        }
    }
    auto conn = session_for(server, "prompts");
    if (!conn) return make_error(conn.error());
    auto answer = (*conn)->request("prompts/get", {{"name", name}, {"arguments", args}}, kFeatureTimeout, stop);
    if (!answer) return make_error("The prompt \"" + std::string(utf8_prefix(name, 200)) + "\" failed: " + answer.error());
    if (!answer->is_object() || !answer->contains("messages") || !(*answer)["messages"].is_array())
        return make_error("The prompt \"" + std::string(utf8_prefix(name, 200)) + "\" came back without messages");
    json out{{"messages", (*answer)["messages"]}};
    // "description" is copied only when it is a string.
    if (answer->contains("description") && (*answer)["description"].is_string()) out["description"] = (*answer)["description"];
    return out;
}

Result<void> McpManager::set_sampling(const std::string& server_name, bool enabled) {
    // state_write_ serialises changes to the page state. The edit to page_.no_sampling runs inside
    // save_switch, and an error from it ends the call before anything is announced.
    std::lock_guard<std::mutex> writing(state_write_);
    auto server = save_switch(server_name, [&](Server&) -> Result<void> {
        if (enabled) page_.no_sampling.erase(server_name);
        else page_.no_sampling.insert(server_name);
        return ok_result();
    });
    if (!server) return make_error(server.error());
    announce(*server);
    return ok_result();
}

void McpManager::on_server_notification(const std::shared_ptr<Server>& server, const std::string& method,
                                        const json& params) {
    if (method == "notifications/resources/list_changed" || method == "notifications/prompts/list_changed") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            (method == "notifications/prompts/list_changed" ? server->prompts_revision : server->resources_revision) =
                ++last_revision_;
        }
        announce(server);
    } else if (method == "notifications/resources/updated") {
        // An update notice without a string uri is ignored.
        if (params.contains("uri") && params["uri"].is_string())
            emit("mcp:resource_updated", {{"server", server->config.name}, {"uri", params["uri"]}});
    } else if (method == "notifications/cancelled") {
        // The server withdrew a request of its own: its card goes.
        const json withdrawn = params.value("requestId", json());
        std::string id;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // If several requests match, the last one the loop sees is the one closed.
            for (const auto& [rid, r] : requests_)
                if (r->server == server->config.name && r->server_request_id == withdrawn) id = rid;
        }
        if (!id.empty()) {
            std::string reason = "The server withdrew its request";
            if (params.contains("reason") && params["reason"].is_string())
                reason += ": " + std::string(utf8_prefix(params["reason"].get<std::string>(), 300));
            // close_request runs outside the lock because it takes mutex_ itself.
            close_request(id, reason);
        }
    }
}

void McpManager::on_server_request(const std::shared_ptr<Server>& server, const json& id, const std::string& method,
                                   const json& params, std::function<void(json)> reply) {
    const std::string& name = server->config.name;
    // Any method other than forms and sampling is answered method-not-found at once, with no card
    // shown.
    if (method != "elicitation/create" && method != "sampling/createMessage")
        return reply(error_reply(-32601, "Method not found: " + method));
    auto request = std::make_shared<ClientRequest>();
    request->server = name;
    request->server_request_id = id;
    request->reply = std::move(reply);
    json payload;
    if (method == "elicitation/create") {
        // Only forms are offered: a server asking the user to visit an address gets an error.
        if (params.contains("mode") && params["mode"] != "form")
            return request->reply(error_reply(-32602, "Only form elicitation is supported"));
        auto schema = read_elicitation_schema(params.value("requestedSchema", json()));
        if (!schema) return request->reply(error_reply(-32602, schema.error()));
        request->kind = "elicitation";
        request->schema = *schema;
        // A non-string message becomes empty, and the message shown is cut to 4000 characters.
        const std::string message = params.value("message", json("")).is_string() ? params.value("message", "") : "";
        payload = {{"server", name}, {"message", std::string(utf8_prefix(message, 4000))}, {"schema", *schema}};
    } else {
        // Without a sample callback, sampling is answered method-not-found before the request is
        // even read.
        if (!options_.sample) return request->reply(error_reply(-32601, "Sampling is not offered"));
        auto read = read_sampling_request(params);
        if (!read) return request->reply(error_reply(-32602, read.error()));
        request->kind = "sampling";
        // The raw params are kept so that answer can read them again; the payload carries only
        // what read_sampling_request returns as shown.
        request->sampling = params;
        payload = {{"server", name}, {"messages", read->shown}, {"maxTokens", read->max_tokens}};
        if (!read->system_prompt.empty()) payload["systemPrompt"] = read->system_prompt;
        // Members from sampling_model are merged into the payload and overwrite keys of the same
        // name.
        if (options_.sampling_model) payload.update(options_.sampling_model());
    }
    bool unattended = false, sampling_off = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Holds only when no attended call is running and at least one unattended call is. With 0
        // attended and 2 unattended calls the request is refused; with 1 attended and 2 unattended
        // it asks the user.
        unattended = server->attended_calls == 0 && server->unattended_calls > 0;
        sampling_off = page_.no_sampling.count(name) > 0;
        request->conn = server->conn;
        // Only a request someone can answer gets an id and enters requests_. A request refused
        // below never appears there, so close_request and answer cannot find it.
        if (!unattended && !(request->kind == "sampling" && sampling_off)) {
            request->id = "mcp_request_" + std::to_string(++next_request_);
            requests_[request->id] = request;
        }
    }
    // Nobody watches the runs that wait on it, so nobody could answer: a form is declined, a
    // sampling request refused. The user's own switch refuses sampling without asking.
    if (unattended && request->kind == "elicitation") return request->reply({{"result", {{"action", "decline"}}}});
    // An unattended form is declined as a normal result, while other unattended requests get an
    // error reply.
    if (unattended) return request->reply(error_reply(-1, "Declined: nobody watches the run that called this tool"));
    if (sampling_off)
        return request->reply(error_reply(-1, "The user has turned off sampling for the MCP server \"" + name + "\""));
    // The id is how the page's answer finds this request in requests_ again.
    payload["id"] = request->id;
    emit(request->kind == "elicitation" ? "mcp:elicitation" : "mcp:sampling", payload);
}

// Removes the request under the lock, so of two closers only one finds it. request_stop then ends
// a model answer in progress through answer's stop callbacks, and the event tells the page to drop
// the card.
void McpManager::close_request(const std::string& id, const std::string& reason) {
    std::shared_ptr<ClientRequest> request;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = requests_.find(id);
        if (it == requests_.end()) return;
        request = it->second;
        requests_.erase(it);
    }
    request->withdrawn.request_stop();
    emit("mcp:request_closed", {{"id", id}, {"reason", reason}});
}

void McpManager::close_requests_of(const std::string& server, const std::string& reason) {
    // Ids are gathered first and closed one by one, because close_request takes mutex_ itself and
    // emits outside it.
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, r] : requests_)
            if (r->server == server) ids.push_back(id);
    }
    for (const auto& id : ids) close_request(id, reason);
}

Result<void> McpManager::answer(const std::string& id, const std::string& action, const json& content,
                                const std::stop_token& stop) {
    if (action != "accept" && action != "decline" && action != "cancel")
        return make_error("action must be \"accept\", \"decline\" or \"cancel\"");
    std::shared_ptr<ClientRequest> request;
    json reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = requests_.find(id);
        if (it == requests_.end()) return make_error("This request is no longer waiting: the server withdrew it or ended");
        request = it->second;
        // An accepted sampling request stays in requests_ with answering set. A second answer is
        // refused meanwhile, while close_request can still withdraw it.
        if (request->answering) return make_error("This request is already being answered");
        if (request->kind == "elicitation") {
            if (action == "accept") {
                // Checked while it still waits: values that do not fit leave the form open.
                auto checked = check_elicitation_content(request->schema, content.is_null() ? json::object() : content);
                if (!checked) return make_error(checked.error());
                reply = {{"result", {{"action", "accept"}, {"content", std::move(*checked)}}}};
            } else {
                reply = {{"result", {{"action", action}}}};
            }
            // Forms and refused sampling leave requests_ under the same lock as the lookup, so a
            // concurrent answer finds nothing.
            requests_.erase(it);
        } else if (action != "accept") {
            reply = error_reply(-1, "The user declined to let the model answer this request");
            requests_.erase(it);
        } else {
            request->answering = true;
        }
    }
    // reply stays null only for an accepted sampling request; every other case is answered here.
    if (!reply.is_null()) {
        request->reply(std::move(reply));
        emit("mcp:request_closed", {{"id", id}, {"reason", "Answered"}});
        return ok_result();
    }
    // Allowed: the model answers now. It stops with the caller and when the server withdraws
    // the request.
    auto read = read_sampling_request(request->sampling);
    // If re-reading the request fails, that error becomes the run's error, so the server still
    // gets a reply below.
    Result<SamplingRun> run = make_error(read ? std::string() : read.error());
    if (read) {
        // either stops when the caller's token or the withdrawal token stops. Both callbacks are
        // destroyed at the end of this block, before either itself.
        std::stop_source either;
        std::stop_callback by_caller(stop, [&] { either.request_stop(); });
        std::stop_callback by_server(request->withdrawn.get_token(), [&] { either.request_stop(); });
        run = options_.sample(*read, either.get_token());
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // If close_request removed the request meanwhile, no reply is sent and its card was
        // already closed by that withdrawal.
        if (!requests_.erase(id)) return make_error("The server withdrew its request while the model answered");
    }
    emit("mcp:request_closed", {{"id", id}, {"reason", "Answered"}});
    // A failed model answer is sent to the server as an error and also returned to the caller.
    if (!run) {
        request->reply(error_reply(-1, "The model could not answer: " + run.error()));
        return make_error("The model could not answer: " + run.error());
    }
    request->reply({{"result", sampling_result(run->text, run->model, run->hit_limit)}});
    return ok_result();
}

}  // namespace zarn::mcp
