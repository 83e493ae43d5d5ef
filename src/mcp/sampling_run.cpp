/*
 * Answers a tool server's sampling request with the provider and model from a settings snapshot.
 * It streams the chat and cuts the text at a character limit derived from max_tokens.
 * sampling_model reports the same pair without running anything.
 */
#include "mcp/sampling_run.h"

#include "client/zarn_client.h"
#include "common/utf8.h"
#include "config/settings_store.h"
#include "context/app.h"
#include "mcp/client_requests.h"

namespace zarn {

using nlohmann::json;

json sampling_model(const App& app) {
    const DeskConfig settings = app.settings->snapshot();
    const ZarnClient client = ZarnClient::for_app(app, settings);
    return {{"provider", settings.defaultProvider},
            {"model", client.answering_model(settings.defaultProvider, settings.defaultModel)}};
}

Result<mcp::SamplingRun> run_sampling(const App& app, const mcp::SamplingRequest& request, const std::stop_token& stop) {
    const DeskConfig settings = app.settings->snapshot();
    const ZarnClient client = ZarnClient::for_app(app, settings);
    // Only the request's messages are used; the provider and model come from the settings
    // snapshot.
    ChatRequest chat{request.messages, settings.defaultProvider, settings.defaultModel};
    const size_t limit = mcp::sampling_char_limit(request.max_tokens);
    mcp::SamplingRun run;
    run.model = client.answering_model(settings.defaultProvider, settings.defaultModel);
    // The answer's own stop: set when it reached its limit, or when the caller stops.
    std::stop_source enough;
    // Forwards the caller's stop into enough, so one token ends the stream for either reason.
    std::stop_callback by_caller(stop, [&] { enough.request_stop(); });
    auto streamed = client.stream_chat(chat, enough.get_token(), [&](std::string text) {
        // Chunks that arrive after the limit, before the stream has noticed the stop, are dropped.
        if (run.hit_limit) return;
        run.text += text;
        if (utf8_length(run.text) >= limit) {
            // The cut counts characters: with a limit of 100, text of 95 followed by a
            // 10-character chunk keeps 100 and drops the last 5.
            run.text = std::string(utf8_prefix(run.text, limit));
            run.hit_limit = true;
            enough.request_stop();
        }
    });
    if (!streamed) return make_error(streamed.error());
    // A stop by the caller ends the stream "successfully": it is no answer.
    if (stop.stop_requested()) return make_error("Stopped");
    return run;
}

}  // namespace zarn
