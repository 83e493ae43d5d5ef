#include "support/test_app.h"

namespace zarn::test {

std::shared_ptr<App> make_test_app(const std::filesystem::path& home) {
    ConfigContext ctx;
    ctx.home = home;
    ctx.credentials = memory_credential_store();
    auto app = std::make_shared<App>();
    app->state = std::make_shared<AppState>(ctx);
    app->tasks = std::make_shared<TaskRunner>();
    return app;
}

}  // namespace zarn::test
