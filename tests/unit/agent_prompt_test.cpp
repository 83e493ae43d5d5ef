/*
 * Checks the system prompt built from a desktop context, the mode table, the error an unattended
 * run returns when its endpoint cannot be reached, and how the context is gathered from an app.
 * sample_context supplies fixed figures that the tests trace into the rendered lines, and section
 * cuts one block out of the prompt by its heading. The app-based tests build an app in a temporary
 * home, then change its settings or shell hooks before the call under test.
 */
#include <gtest/gtest.h>

#include "agent/agent_loop.h"
#include "agent/modes.h"
#include "desktop/desktop_facts.h"
#include "support/test_app.h"
#include "support/test_home.h"
#include "config/settings_store.h"
#include "desktop/clipboard_history.h"

using nlohmann::json;
using namespace zarn;

namespace {

// The figures are chosen so their rounding shows: 37.9 percent CPU prints as "37%", and 8089 MB of
// 16384 MB prints as "7.9/16GB".
DeskContext sample_context() {
    DeskContext ctx;
    ctx.platform = "linux 12";
    ctx.time = "2026-12-15 10:00:00";
    ctx.window_title = "notes.txt";
    ctx.app_name = "Editor";
    ctx.cpu_percent = 37.9f;
    ctx.mem_used_mb = 8089;
    ctx.mem_total_mb = 16384;
    ctx.working_directory = "/home/ada/project";
    return ctx;
}

// Returns the text after "heading\n" up to the next blank line, so "## MEMORY\n(empty)\n\n" gives
// "(empty)". With no blank line after the heading, end is npos and substr takes the rest of the
// prompt.
std::string section(const std::string& prompt, const std::string& heading) {
    auto start = prompt.find(heading + "\n");
    auto end = prompt.find("\n\n", start);
    return prompt.substr(start + heading.size() + 1, end - start - heading.size() - 1);
}

}  // namespace

TEST(AgentPrompt, ContextBlock) {
    DeskContext ctx = sample_context();
    std::string prompt = build_system_prompt(ctx, "MODE TEXT");
    // The mode text comes first, then a rule and the context heading. An empty clipboard shows as
    // "(empty)" in quotes, and empty preferences and memory each have their own placeholder.
    EXPECT_EQ(prompt.rfind("MODE TEXT\n\n---\n\n## CURRENT SYSTEM CONTEXT\n", 0), 0u);
    EXPECT_NE(prompt.find("- Time: 2026-12-15 10:00:00\n- Platform: linux 12\n- CPU: 37% | RAM: 7.9/16GB used\n"
                          "- Active App: [Editor] \"notes.txt\"\n- Clipboard: \"(empty)\"\n"
                          "- Working folder: /home/ada/project (relative paths"),
              std::string::npos);
    EXPECT_EQ(section(prompt, "## USER PREFERENCES"), "  (none yet)");
    EXPECT_EQ(section(prompt, "## MEMORY"), "(empty)");
    EXPECT_EQ(prompt.substr(prompt.size() - 13), "Snipping Tool");
    EXPECT_NE(prompt.find("<shell>tasklist</shell>                 \xE2\x86\x90 WRONG tag name"), std::string::npos);

    ctx.user_facts = {"likes tea", "uses vim"};
    ctx.clipboard_preview = "{title} stays as it is";
    ctx.mem_used_mb = 12000;
    ctx.mem_total_mb = 24576;
    // 0.99 percent prints as "0%", so CPU is cut rather than rounded, while 12000 MB of 24576 MB
    // gives "11.7/24GB". The braces in the clipboard preview come through unchanged.
    ctx.cpu_percent = 0.99f;
    // An empty working folder switches that line to the notice to use absolute paths.
    ctx.working_directory.clear();
    prompt = build_system_prompt(ctx, "M");
    EXPECT_NE(prompt.find("- Working folder: (unknown: use absolute paths)"), std::string::npos);
    EXPECT_EQ(section(prompt, "## USER PREFERENCES"), "  - likes tea\n  - uses vim");
    EXPECT_NE(prompt.find("- CPU: 0% | RAM: 11.7/24GB used"), std::string::npos);
    EXPECT_NE(prompt.find("- Clipboard: \"{title} stays as it is\""), std::string::npos);
}

// The model is told which desktop tools cannot work in this session, and why, so it does not try.
TEST(AgentPrompt, DesktopToolsThatCannotWorkAreNamedWithTheReason) {
    DeskContext ctx = sample_context();
    EXPECT_NE(build_system_prompt(ctx, "M").find("- Desktop: every desktop tool works in this session\n"),
              std::string::npos);

    // Only facts marked unavailable are named, each with its reason in parentheses. Input covers
    // two tools in one sentence. An available fact that carries a note, like the clipboard's, is
    // left out.
    DesktopFacts facts;
    facts.session = DesktopSession::Wayland;
    facts.screen_capture = {true, "screenshot-portal", "", true};
    facts.input = {false, "", "No virtual keyboard here", false};
    facts.global_hotkey = {true, "desktop-shortcut", "", false};
    facts.active_window = {false, "", "GNOME does not say", false};
    facts.clipboard = {true, "gtk", "only while focused", false};
    ctx.desktop_limits = desktop_limits_text(facts);
    EXPECT_EQ(ctx.desktop_limits,
              "Do not call type_text and press_keys: they cannot work in this session (No virtual keyboard "
              "here). Do not call get_active_window: it cannot work in this session (GNOME does not say).");
    EXPECT_NE(build_system_prompt(ctx, "M").find("- Desktop: " + ctx.desktop_limits + "\n"), std::string::npos);
    facts.input.available = facts.active_window.available = true;
    EXPECT_EQ(desktop_limits_text(facts), "");
}

TEST(AgentPrompt, Modes) {
    // Lookup is case-sensitive, and any unknown or empty id falls back to desk: "Voice" gives
    // desk, not voice.
    EXPECT_STREQ(get_mode("Voice").id, "desk");
    EXPECT_STREQ(get_mode("").id, "desk");
    EXPECT_STREQ(get_mode("ask").id, "ask");
    std::vector<std::string> ids;
    for (const auto& m : all_modes()) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"desk", "voice", "orchestrator", "code", "ask"}));
    EXPECT_EQ(std::string(get_mode("desk").icon), "\xF0\x9F\x96\xA5\xEF\xB8\x8F");
    EXPECT_EQ(std::string(get_mode("voice").icon), "\xF0\x9F\x8E\x99\xEF\xB8\x8F");
    EXPECT_FALSE(get_mode("voice").allowFileWrites);
    EXPECT_FALSE(get_mode("ask").allowTools);
    const std::string desk = get_mode("desk").systemPrompt;
    EXPECT_EQ(desk.rfind("You are Zarn - a brilliant personal AI assistant", 0), 0u);
    const std::string last_line = "\n- Windows: prefer PowerShell for complex tasks, cmd for simple ones";
    EXPECT_EQ(desk.substr(desk.size() - last_line.size()), last_line);
    // The desk mode tells the model how to plan and when to hand work to helpers.
    EXPECT_NE(desk.find("<update_plan><step status=\"done\">"), std::string::npos);
    EXPECT_NE(desk.find("<spawn_agents><agent name=\"tests\" tools=\""), std::string::npos);
    json j = mode_to_json(get_mode("code"));
    EXPECT_EQ(j["label"], "Code");
    EXPECT_EQ(j["allowTools"], true);
    // mode_to_json has exactly seven keys here, so a new field in the JSON must change this count.
    EXPECT_EQ(j.size(), 7u);
}

TEST(AgentPrompt, WorkflowRunWithUnreachableCoreReturnsTheReadinessText) {
    test::TempDir home;
    auto app = test::make_test_app(home.path());
    ASSERT_TRUE(app->settings->change([&](const DeskConfig&) {
        // Nothing is expected to listen on port 1, so the run returns the readiness text, naming
        // the endpoint, as an error rather than as a reply.
        return save_config(app->settings->context(), nlohmann::json{{"endpoint", "http://127.0.0.1:1"}});
    }));
    auto result = run_prompt_to_completion(*app, "hello", "desk");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "Zarn Core isn't reachable at http://127.0.0.1:1. Start it, or switch providers in Settings.");
}

TEST(AgentPrompt, ContextTakesOurFocusedWindowAndTheWatchedClipboardWithoutAskingTheDesktop) {
    test::TempDir home;
    auto app = test::make_test_app(home.path());
    int reads = 0;
    // The hook counts reads. With none of the app's own windows focused, build asks the desktop
    // clipboard once.
    app->shell.clipboard_read = [&reads]() -> std::optional<std::string> {
        ++reads;
        return "asked for";
    };
    EXPECT_EQ(build(*app, {}).clipboard_preview, "asked for");
    EXPECT_EQ(reads, 1);

    app->shell.focused_own_window = [] { return std::optional<OwnWindow>(OwnWindow{"Zarn Vezu", "Zarn-desk"}); };
    {
        std::lock_guard<std::mutex> lock(app->clipboard->last_text_mutex);
        app->clipboard->watched_text = "copied last";
    }
    // With one of the app's own windows focused, build takes the title and app name from it and
    // the clipboard from the watched text. Reads staying at 1 shows the desktop clipboard hook is
    // not called again.
    DeskContext ctx = build(*app, {});
    EXPECT_EQ(ctx.window_title, "Zarn Vezu");
    EXPECT_EQ(ctx.app_name, "Zarn-desk");
    EXPECT_EQ(ctx.clipboard_preview, "copied last");
    EXPECT_EQ(reads, 1);
}
