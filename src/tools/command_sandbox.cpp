/*
 * Derives a command's sandbox from the settings and words the note added when that sandbox may
 * have blocked a command. Any commandSandbox value other than "off" and "workspace" yields
 * "strict". Network is granted only under workspace, and only strict hides the secret folders;
 * these are the fields the note's clauses test.
 */
#include "tools/command_sandbox.h"

#include <filesystem>

namespace zarn {

std::optional<CommandSandbox> command_sandbox(const DeskConfig& settings, const std::string& cwd,
                                              const std::string& home, const std::string& own_data) {
    if (settings.commandSandbox == "off") return std::nullopt;
    CommandSandbox s;
    s.level = settings.commandSandbox == "workspace" ? "workspace" : "strict";
    s.policy.writable = settings.sandboxWritableFolders;
    // With no folders configured, writes go to `cwd` (when known) and the temp folder, or "/tmp"
    // when the temp folder lookup fails.
    if (s.policy.writable.empty()) {
        if (!cwd.empty()) s.policy.writable.push_back(cwd);
        std::error_code ec;
        const auto temp = std::filesystem::temp_directory_path(ec);
        s.policy.writable.push_back(ec ? "/tmp" : temp.string());
    }
    s.policy.network = s.level == "workspace" && settings.sandboxNetwork;
    if (s.level == "strict") s.policy.unreadable = secret_folders(home, own_data);
    return s;
}

std::string sandbox_blocked_note(const CommandSandbox& sandbox) {
    std::string folders;
    for (const auto& f : sandbox.policy.writable) folders += (folders.empty() ? "" : ", ") + f;
    std::string note = "The sandbox (commandSandbox \"" + sandbox.level + "\") may have blocked this: commands write only in " +
                       folders;
    if (!sandbox.policy.network) note += ", open no network connections";
    if (!sandbox.policy.unreadable.empty()) note += " and cannot read your keys, keyrings, browser profiles or ~/.zarn";
    note += ". The settings sandboxWritableFolders";
    note += sandbox.level == "workspace" ? ", sandboxNetwork" : "";
    note += " and commandSandbox allow more.";
    return note;
}

}  // namespace zarn
