#pragma once
// The command bus: one table from command name to handler, the argument readers every command
// uses, and the channel-to-command naming rule the page relies on.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarn {

struct App;

enum class CommandKind { Sync, Async };
enum class ReadsArgs { Yes, No };

using CommandHandler = std::function<Result<nlohmann::json>(App& app, const nlohmann::json& args)>;

struct Command {
    CommandKind kind = CommandKind::Sync;
    ReadsArgs reads_args = ReadsArgs::Yes;
    CommandHandler handler;
};

class CommandTable {
public:
    void add(std::string name, CommandKind kind, CommandHandler handler,
             ReadsArgs reads_args = ReadsArgs::Yes);
    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Command, std::less<>> commands_;
};

// "settings:setApiKey" -> "settings_set_api_key".
std::string channel_to_command(std::string_view channel);

// The three argument readers.
std::string arg_text(const nlohmann::json& args, const char* key);
std::optional<std::string> arg_optional_text(const nlohmann::json& args, const char* key);
std::optional<double> arg_optional_number(const nlohmann::json& args, const char* key);

// How a call was answered.
struct CommandAnswer {
    enum class Status { Result, Error, UnknownCommand, BadPayload } status;
    nlohmann::json value;  // the result, or the error text as a JSON string
};

// Runs a call. Synchronous commands run on the calling thread, which the shells make the main
// thread; asynchronous ones are started on the task runner and answer from there. `reply` is
// called exactly once, also when the handler throws.
void dispatch(const CommandTable& table, App& app, std::string_view name,
              const nlohmann::json& payload, std::function<void(CommandAnswer)> reply);

// Registers every command of the program.
void register_all_commands(CommandTable& table);

}  // namespace zarn
