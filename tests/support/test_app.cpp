/*
 * Builds application handles and buses for in-process tests. Both builders start from a
 * ConfigContext rooted at the test's home with an in-memory credential store. inline_bus wraps a
 * command table around an App, and invoke turns one asynchronous dispatch into a blocking call.
 */
#include "support/test_app.h"

#include "app/make_app.h"

namespace zarn::test {

std::shared_ptr<App> make_test_app(const std::filesystem::path& home, Shell shell) {
    ConfigContext ctx;
    ctx.home = home;
    ctx.credentials = memory_credential_store();
    DeskConfig settings = load_config(ctx);
    return make_app(std::move(ctx), std::move(settings), std::move(shell));
}

ConfigContext scripted_provider_context(const std::filesystem::path& home, const std::string& provider_url) {
    ConfigContext ctx;
    ctx.home = home;
    ctx.credentials = memory_credential_store();
    auto url = std::make_shared<std::string>(provider_url);
    // The URL lives in a shared_ptr captured by the lambda, so the pointer from c_str stays valid
    // as long as any copy of getenv exists.
    ctx.getenv = [url](const char* name) -> const char* {
        if (std::string(name) == "ANTHROPIC_BASE_URL") return url->c_str();
        if (std::string(name) == "ANTHROPIC_API_KEY") return "test-key";
        // Every other name reads as unset.
        return nullptr;
    };
    return ctx;
}

}  // namespace zarn::test

#include <gtest/gtest.h>

#include <future>

namespace zarn::test {

Bus inline_bus(const CommandTable& table, const std::shared_ptr<const App>& app) {
    MainThread main;
    main.is_current = [] { return true; };
    // Posting to another thread is counted as a test failure.
    main.post = [](std::function<void()>) { ADD_FAILURE() << "nothing is posted on the caller's own thread"; };
    return Bus{&table, app, app->tasks.get(), main};
}

CommandAnswer invoke(const Bus& bus, std::string_view name, const nlohmann::json& payload) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto replies = std::make_shared<std::atomic<int>>(0);
    bus.dispatch(name, payload, [promise, replies](CommandAnswer a) {
        // The counter is atomic because the answer may come from a task-runner thread; only the
        // first answer fulfils the promise, since a second set_value would throw.
        if (++*replies == 1) promise->set_value(std::move(a));
        else ADD_FAILURE() << "a call was answered twice";
    });
    return promise->get_future().get();
}

}  // namespace zarn::test
