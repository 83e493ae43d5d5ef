#include "agent/modes.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <future>
#include <optional>
#include <unistd.h>

#include "agent/prompt_texts.h"
#include "context/app.h"
#include "common/utf8.h"
#include "desktop/clipboard.h"
#include "desktop/desktop_facts.h"
#include "desktop/system_info.h"
#include "platform/sysinfo.h"
#include "tools/dispatcher.h"

namespace zarn {

const std::vector<Mode>& all_modes() {
    static const std::vector<Mode> modes = {
        {"desk", "Vezu", "\xF0\x9F\x96\xA5\xEF\xB8\x8F",
         "Desktop assistant - system automation, app control, screen awareness", kDeskPrompt, true,
         true},
        {"voice", "Voice", "\xF0\x9F\x8E\x99\xEF\xB8\x8F", "Voice-first mode - concise spoken responses",
         kVoicePrompt, true, false},
        {"orchestrator", "Orchestrator", "\xF0\x9F\x8E\xAF", "Complex multi-step task decomposition",
         kOrchestratorPrompt, true, true},
        {"code", "Code", "\xE2\x9A\xA1", "Full agentic coding - reads, writes, runs commands",
         kCodePrompt, true, true},
        {"ask", "Ask", "\xF0\x9F\x92\xAC", "Chat only - no tools, pure Q&A", kAskPrompt, false, false},
    };
    return modes;
}

const Mode& get_mode(const std::string& id) {
    for (const auto& mode : all_modes())
        if (id == mode.id) return mode;
    return all_modes().front();
}

nlohmann::json mode_to_json(const Mode& m) {
    return {{"id", m.id},
            {"label", m.label},
            {"icon", m.icon},
            {"description", m.description},
            {"systemPrompt", m.systemPrompt},
            {"allowTools", m.allowTools},
            {"allowFileWrites", m.allowFileWrites}};
}

DeskContext build(const App& app, const std::vector<std::string>& user_facts) {
    DeskContext ctx;
    // The window in front and the clipboard are each a few round trips to the display server,
    // which is busy at that moment drawing the message just sent: asked side by side, the run
    // waits for the slower one only. While our own window has the focus (a message typed into
    // it), it is the one in front, and nobody need be asked.
    std::optional<OwnWindow> own = app.shell.focused_own_window ? app.shell.focused_own_window() : std::nullopt;
    std::future<Result<ActiveWindowInfo>> asked;
    if (!own) asked = std::async(std::launch::async, get_active_window);
    ctx.clipboard_preview = std::string(utf8_prefix(clipboard_text_now(app), 500));
    // Where the desktop does not say which window is in front, the prompt says it does not know.
    ActiveWindowInfo window{"Unknown", "Unknown", 0};
    if (own) {
        window = ActiveWindowInfo{own->title, own->app, static_cast<uint32_t>(getpid())};
    } else if (auto active = asked.get()) {
        window = *active;
    }
    ctx.window_title = window.title;
    ctx.app_name = window.app;
    ctx.desktop_limits = desktop_limits_text(desktop_facts());
    SystemStats stats = app.stats_sampler->get_stats();
    ctx.cpu_percent = stats.cpu_percent;
    ctx.mem_used_mb = stats.mem_used_mb;
    ctx.mem_total_mb = stats.mem_total_mb;
    ctx.platform = std::string(platform_name()) + " " + stats.os_release;
    ctx.user_facts = user_facts;
    ctx.working_directory = current_working_directory();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char time_text[64];
    std::strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &local);
    ctx.time = time_text;
    return ctx;
}

std::string build_system_prompt(const DeskContext& ctx, const std::string& mode_prompt) {
    // A whole number by dropping the fraction; a sample that is not a number reads as 0.
    long long cpu = std::isfinite(ctx.cpu_percent) ? static_cast<long long>(ctx.cpu_percent) : 0;
    char ram[96];
    std::snprintf(ram, sizeof ram, "%.1f/%.0fGB", static_cast<double>(ctx.mem_used_mb) / 1024.0,
                  static_cast<double>(ctx.mem_total_mb) / 1024.0);
    std::string preferences;
    for (const auto& fact : ctx.user_facts) {
        if (!preferences.empty()) preferences += "\n";
        preferences += "  - " + fact;
    }
    if (preferences.empty()) preferences = "  (none yet)";

    const std::pair<std::string_view, std::string> values[] = {
        {"{mode prompt}", mode_prompt},
        {"{time}", ctx.time},
        {"{platform}", ctx.platform},
        {"{cpu}", std::to_string(cpu)},
        {"{ram}", ram},
        {"{app}", ctx.app_name},
        {"{title}", ctx.window_title},
        {"{clipboard}", ctx.clipboard_preview.empty() ? "(empty)" : ctx.clipboard_preview},
        {"{cwd}", ctx.working_directory.empty() ? "(unknown: use absolute paths)" : ctx.working_directory},
        {"{desktop}", ctx.desktop_limits.empty() ? "every desktop tool works in this session"
                                                 : ctx.desktop_limits},
        {"{preferences}", preferences},
        {"{memory}", ctx.memory_notes.empty() ? "(empty)" : ctx.memory_notes},
    };
    // One pass over the template: values are inserted as they are, so braces inside a window
    // title or a fact are never taken for placeholders.
    std::string_view tmpl = kPromptTemplate;
    std::string out;
    out.reserve(tmpl.size() + mode_prompt.size() + 1024);
    size_t i = 0;
    while (i < tmpl.size()) {
        size_t brace = tmpl.find('{', i);
        if (brace == std::string_view::npos) {
            out.append(tmpl.substr(i));
            break;
        }
        out.append(tmpl.substr(i, brace - i));
        bool replaced = false;
        for (const auto& [name, value] : values) {
            if (tmpl.substr(brace, name.size()) == name) {
                out += value;
                i = brace + name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out.push_back('{');
            i = brace + 1;
        }
    }
    out += ctx.extra_tools;
    return out;
}

}  // namespace zarn
