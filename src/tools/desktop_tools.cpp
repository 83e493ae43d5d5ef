/*
 * Implements the desktop, settings and core-service tools. Each one runs a single action and turns
 * its Result into a ToolResult, passing the error text through unchanged on failure. Long user or
 * page text is shortened with utf8_prefix before it is echoed. The three tools that reach the core
 * service build a ZarnClient from the app and settings, and pass the run's stop token so a stopped
 * run can end the call.
 */
#include "tools/desktop_tools.h"
#include "tools/file_tools.h"

#include <cstdio>

#include "client/zarn_client.h"
#include "common/case_fold.h"
#include "common/unicode_text.h"
#include "common/utf8.h"
#include "config/settings_commands.h"
#include "desktop/automation.h"
#include "desktop/clipboard.h"
#include "desktop/screen_capture.h"
#include "desktop/system_info.h"

namespace zarn {

using nlohmann::json;

namespace {

// Echoes user text back briefly: the utf8_prefix of `text` for `chars`, in double quotes.
std::string quoted_prefix(const std::string& text, size_t chars) {
    return "\"" + std::string(utf8_prefix(text, chars)) + "\"";
}

// Answers "" when `object` is not an object, the key is missing, or its value is not a string, so
// a malformed reply yields empty fields rather than an exception from get.
std::string json_text(const json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

ToolResult take_screenshot_tool(const ToolContext&) {
    auto shot = capture_screen();
    if (!shot) return err(shot.error());
    // Only a 32-character prefix of the base64 image is echoed, which keeps the result short.
    return ok("Screenshot captured: " + std::to_string(shot->width) + "\xC3\x97" +
              std::to_string(shot->height) + "px\n[image:" +
              std::string(utf8_prefix(shot->image_base64, 32)) + "...]");
}

ToolResult analyze_screen_tool(const ToolContext& ctx, const std::string& prompt) {
    auto shot = capture_screen();
    if (!shot) return err(shot.error());
    std::string provider = ctx.settings.defaultProvider;
    // "zarn-auto" is mapped to "anthropic" before the key lookup. A missing or empty key fails
    // before the client is built.
    if (provider == "zarn-auto") provider = "anthropic";
    auto key = ctx.settings.apiKeys.find(provider);
    if (key == ctx.settings.apiKeys.end() || key->second.empty())
        return err("No API key configured for provider: " + provider);
    auto client = ZarnClient::for_app(*ctx.app, ctx.settings);
    auto text = client.analyze_image(provider, key->second, shot->image_base64, prompt,
                                     ctx.settings.defaultModel, ctx.stop);
    if (!text) return err(text.error());
    return ok(*text);
}

ToolResult read_clipboard_tool(const ToolContext& ctx) {
    auto text = read_clipboard(*ctx.app);
    if (!text) return err(text.error());
    // An empty clipboard is still a success, with a placeholder, so the model does not get a blank
    // result.
    return ok(text->empty() ? "(clipboard is empty)" : *text);
}

ToolResult write_clipboard_tool(const ToolContext& ctx, const std::string& text) {
    if (auto written = write_text(*ctx.app, *ctx.app->clipboard, text); !written)
        return err(written.error());
    return ok("Written to clipboard: " + quoted_prefix(text, 100));
}

ToolResult launch_app_tool(const ToolContext&, const std::string& app) {
    // Trimming first means a name of only Unicode space counts as no app. An embedded NUL is
    // refused before launch_app sees it.
    std::string name(trim_unicode_space(app));
    if (name.empty()) return err("No app provided");
    if (auto checked = refuse_nul("App name", name); !checked) return err(checked.error());
    auto launched = launch_app(name);
    if (!launched) return err(launched.error());
    return ok("Launched: " + name);
}

ToolResult get_active_window_tool(const ToolContext&) {
    auto window = get_active_window();
    if (!window) return err(window.error());
    const ActiveWindowInfo& w = *window;
    return ok("App: " + w.app + "\nTitle: \"" + w.title + "\"\nPID: " + std::to_string(w.pid));
}

ToolResult list_processes_tool(const ToolContext& ctx, const std::string& filter) {
    const std::string wanted = fold_case(filter);
    std::string out;
    size_t lines = 0;
    // Only processes whose case-folded name contains the folded filter are kept; an empty filter
    // keeps all of them. At most 30 lines are written, so 50 matches give the first 30 in the
    // sampler's order, with no count of the rest.
    for (const auto& p : ctx.app->stats_sampler->get_processes()) {
        if (!wanted.empty() && fold_case(p.name).find(wanted) == std::string::npos)
            continue;
        if (lines == 30) break;
        char cpu[32];
        std::snprintf(cpu, sizeof cpu, "%.1f", static_cast<double>(p.cpu));
        // `lines++` is 0 only for the first entry, so line feeds go between entries and never
        // before the first.
        if (lines++) out.push_back('\n');
        out += "[" + std::to_string(p.pid) + "] " + p.name + " CPU:" + cpu + "%";
    }
    return ok(lines ? out : "No processes found");
}

ToolResult type_text_tool(const ToolContext&, const std::string& text) {
    if (text.empty()) return err("No text provided");
    auto typed = type_text(text);
    if (!typed) return err(typed.error());
    return ok("Typed: " + quoted_prefix(text, 50));
}

ToolResult press_keys_tool(const ToolContext&, const std::string& keys) {
    if (keys.empty()) return err("No keys provided");
    auto pressed = press_keys(keys);
    if (!pressed) return err(pressed.error());
    return ok("Pressed: " + keys);
}

ToolResult show_notification_tool(const ToolContext& ctx, const std::string& title_in,
                                  const std::string& body) {
    const std::string title = title_in.empty() ? "Zarn Vezu" : title_in;
    // Whether the desktop showed it is not checked: a missing notification service must not
    // turn a harmless notice into a failed step.
    if (ctx.app->shell.notify) (void)ctx.app->shell.notify(title, body);
    return ok("Notification shown: \"" + title + "\" - " + body);
}

ToolResult remember_fact_tool(const ToolContext& ctx, const std::string& fact) {
    if (fact.empty()) return err("No fact provided");
    auto remembered = remember_user_fact(*ctx.app->settings, fact);
    if (!remembered) return err(remembered.error());
    return ok("Remembered: \"" + fact + "\"");
}

ToolResult web_search_tool(const ToolContext& ctx, const std::string& query) {
    auto client = ZarnClient::for_app(*ctx.app, ctx.settings);
    // The query goes to the client's search_files. Each result becomes one "file: content" line,
    // with absent fields empty.
    auto results = client.search_files(query, ctx.stop);
    if (!results) return err(results.error());
    std::string out;
    for (size_t i = 0; i < results->size(); ++i) {
        if (i) out.push_back('\n');
        out += json_text((*results)[i], "file") + ": " + json_text((*results)[i], "content");
    }
    // An empty result set names the query instead of answering an empty output.
    return ok(results->empty() ? "No results for: " + query : out);
}

ToolResult browser_navigate_tool(const ToolContext& ctx, const std::string& url) {
    auto client = ZarnClient::for_app(*ctx.app, ctx.settings);
    auto page = client.browser_navigate(url, ctx.stop);
    if (!page) return err(page.error());
    // The page content is cut with utf8_prefix at 4000, which bounds what reaches the model.
    return ok("Title: " + json_text(*page, "title") + "\n\n" +
              std::string(utf8_prefix(json_text(*page, "content"), 4000)));
}

}  // namespace zarn
