#pragma once
// The five modes a run can ask for, the live context sampled at the start of a run, and the
// system prompt built from both.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zarn {

struct App;

struct Mode {
    const char* id;
    const char* label;
    const char* icon;
    const char* description;
    const char* systemPrompt;
    bool allowTools;
    bool allowFileWrites;
};

const std::vector<Mode>& all_modes();
// The mode with exactly this id; "desk" for anything else.
const Mode& get_mode(const std::string& id);
nlohmann::json mode_to_json(const Mode& mode);

struct DeskContext {
    std::string platform;
    std::string time;
    std::string window_title;
    std::string app_name;
    std::string clipboard_preview;
    std::vector<std::string> user_facts;
    std::string memory_notes;
    // The folder relative paths in tool calls resolve against ("" when it cannot be read).
    std::string working_directory;
    // Which desktop tools cannot work in this session and why ("" when all of them work).
    std::string desktop_limits;
    // Appended after the whole prompt: the tools of the MCP servers (see mcp::prompt_section).
    std::string extra_tools;
    float cpu_percent = 0;
    uint64_t mem_used_mb = 0;
    uint64_t mem_total_mb = 0;
};

// Samples the active window, the clipboard, the statistics, the OS version and the local time.
DeskContext build(const App& app, const std::vector<std::string>& user_facts);

std::string build_system_prompt(const DeskContext& ctx, const std::string& mode_prompt);

}  // namespace zarn
