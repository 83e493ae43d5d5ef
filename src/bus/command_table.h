#pragma once
// The command bus: one table from command name to handler, the argument readers every command
// uses, the channel-to-command naming rule the page relies on, and dispatch, which owns the rule
// that synchronous commands run on the main thread. The bus knows nothing of the areas: handlers
// receive the application through `App`, which it only declares.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarn {

struct App;
class TaskRunner;

enum class CommandKind { Sync, Async };
enum class ReadsArgs { Yes, No };

using CommandHandler =
    std::function<Result<nlohmann::json>(const App& app, const nlohmann::json& args)>;

struct Command {
    CommandKind kind = CommandKind::Sync;
    ReadsArgs reads_args = ReadsArgs::Yes;
    CommandHandler handler;
};

class CommandTable {
  public:
    // Adds a command. A name added twice is a programming error and throws std::logic_error,
    // so two areas can never silently take each other's command.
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

// The thread that runs the main loop, as dispatch needs it: `post` always queues the function
// (it never runs it on the caller's thread), `is_current` tells whether the caller is that
// thread while the loop runs.
struct MainThread {
    std::function<void(std::function<void()>)> post;
    std::function<bool()> is_current;
};

// Everything a call needs besides its name and payload. Built once, before any shell serves a
// call; immutable afterwards and shared by every thread.
struct Bus {
    const CommandTable* table = nullptr;
    std::shared_ptr<const App> app;
    TaskRunner* tasks = nullptr;
    MainThread main;

    // Runs a call and answers it through `reply`, exactly once, also when the handler throws
    // or the command is unknown. Synchronous commands run on the main thread (at once when the
    // caller is that thread, else queued there); asynchronous ones on a task of their own. The
    // payload is taken by value so a caller can hand over a large one without a copy.
    void dispatch(std::string_view name, nlohmann::json payload,
                  std::function<void(CommandAnswer)> reply) const;
};

}  // namespace zarn
