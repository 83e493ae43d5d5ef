/*
 * Keeps the name-to-handler table and routes each call. dispatch looks the command up, pulls
 * "args" out of the payload, and runs the handler through run_handler, which turns both error
 * results and exceptions into a CommandAnswer. Synchronous commands run on, or are posted to, the
 * main thread; asynchronous ones are spawned on the task runner. Every answer goes out through
 * deliver, which swallows exceptions thrown by the reply.
 */
#include "bus/command_table.h"

#include <cctype>
#include <memory>
#include <stdexcept>

#include "common/task_runner.h"

namespace zarn {

using nlohmann::json;

void CommandTable::add(std::string name, CommandKind kind, CommandHandler handler,
                       ReadsArgs reads_args) {
    if (commands_.count(name)) throw std::logic_error("command registered twice: " + name);
    commands_.emplace(std::move(name), Command{kind, reads_args, std::move(handler)});
}

const Command* CommandTable::find(std::string_view name) const {
    // The std::less<> comparator lets a string_view be looked up without building a string. Map
    // nodes do not move, so the returned pointer stays valid while the table lives.
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    // Names come out in sorted order, as the map keeps them.
    for (const auto& [name, command] : commands_) out.push_back(name);
    return out;
}

std::string channel_to_command(std::string_view channel) {
    std::string out;
    out.reserve(channel.size() + 8);
    for (size_t i = 0; i < channel.size(); ++i) {
        const char c = channel[i];
        if (c == ':') {
            out.push_back('_');
            continue;
        }
        const bool upper = c >= 'A' && c <= 'Z';
        // An underscore goes before a capital only after a lower-case letter or a digit: "getURL"
        // gives "get_url" and "v2Beta" gives "v2_beta".
        if (upper && i > 0) {
            const char prev = channel[i - 1];
            if ((prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9')) out.push_back('_');
        }
        out.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

std::string arg_text(const json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    // A missing key, a non-string value and a non-object args all give the empty string, which
    // cannot be told apart from an empty value.
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<std::string> arg_optional_text(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<double> arg_optional_number(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    // An integer value is returned converted to double.
    return it->get<double>();
}

namespace {

CommandAnswer run_handler(const Command& command, const App& app, const json& args) {
    try {
        auto result = command.handler(app, args);
        if (result) return {CommandAnswer::Status::Result, std::move(*result)};
        return {CommandAnswer::Status::Error, json(result.error())};
    } catch (const std::exception& e) {
        return {CommandAnswer::Status::Error, json(std::string("internal error: ") + e.what())};
    } catch (...) {
        return {CommandAnswer::Status::Error, json("internal error")};
    }
}

// A reply that throws (a closed transport) must not take the calling thread with it.
void deliver(const std::function<void(CommandAnswer)>& reply, CommandAnswer answer) {
    try {
        reply(std::move(answer));
    } catch (...) {
    }
}

}  // namespace

void Bus::dispatch(std::string_view name, json payload,
                   std::function<void(CommandAnswer)> reply) const {
    const Command* command = table->find(name);
    if (!command) {
        deliver(reply, {CommandAnswer::Status::UnknownCommand,
                        json("unknown command: " + std::string(name))});
        return;
    }
    json args;
    if (payload.is_object() && payload.contains("args")) {
        // When the payload has "args", even commands that ignore them receive them. Without it, a
        // command that reads no arguments gets null.
        args = std::move(payload["args"]);
    } else if (command->reads_args == ReadsArgs::Yes) {
        deliver(reply, {CommandAnswer::Status::BadPayload,
                        json("invalid payload: expected an object with the member \"args\"")});
        return;
    }
    // Each queued or spawned job holds its own copy of the shared pointer, so App stays alive
    // until the job finishes.
    auto shared_app = app;
    if (command->kind == CommandKind::Sync) {
        // An unset is_current counts as not being on the main thread, so the call is posted.
        if (main.is_current && main.is_current()) {
            deliver(reply, run_handler(*command, *shared_app, args));
            return;
        }
        main.post([command, shared_app, args = std::move(args), reply = std::move(reply)] {
            deliver(reply, run_handler(*command, *shared_app, args));
        });
        return;
    }
    // The reply is kept behind a shared pointer so it can still be called below if spawn refuses
    // the task.
    auto shared_reply = std::make_shared<std::function<void(CommandAnswer)>>(std::move(reply));
    const bool started = tasks->spawn(
        std::string(name), [command, shared_app, args = std::move(args), shared_reply] {
            deliver(*shared_reply, run_handler(*command, *shared_app, args));
        });
    if (!started)
        deliver(*shared_reply,
                {CommandAnswer::Status::Error, json("the application is shutting down")});
}

}  // namespace zarn
