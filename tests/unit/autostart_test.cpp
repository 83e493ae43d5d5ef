// Starting at login: the autostart entry follows the setting, names this program with --hidden,
// and a file of that name the user wrote is never removed or replaced.
#include <gtest/gtest.h>

#include <fstream>

#include "common/atomic_file.h"
#include "config/autostart.h"
#include "config/settings_commands.h"
#include "support/test_app.h"
#include "support/test_home.h"

using namespace zarn;
using namespace zarn::test;
namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& path) {
    auto text = read_text_file(path);
    return text ? *text : "(missing)";
}

}  // namespace

TEST(Autostart, TheEntryFollowsTheSettingThroughSettingsSave) {
    TempDir home;
    auto app = make_test_app(home.path());
    CommandTable table;
    register_settings_commands(table);
    const fs::path entry = home.path() / ".config" / "autostart" / "zarn-desk.desktop";
    const auto save = [&](const nlohmann::json& patch) {
        return invoke(inline_bus(table, app), "settings_save", nlohmann::json{{"args", patch}});
    };
    EXPECT_EQ(save({{"startAtLogin", true}}).status, CommandAnswer::Status::Result);
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_NE(contents(entry).find("Exec=\"" + own_program_path() + "\" --hidden\n"), std::string::npos) << contents(entry);
    EXPECT_TRUE(app->settings->snapshot().startAtLogin);
    EXPECT_EQ(save({{"startAtLogin", false}}).status, CommandAnswer::Status::Result);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(app->settings->snapshot().startAtLogin);
    EXPECT_EQ(save({{"startAtLogin", "yes"}}).status, CommandAnswer::Status::Error);

    // A file of that name the user wrote: turning the setting on is refused and saves nothing,
    // and turning it off leaves the file alone.
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\nExec=my-own-thing\n";
    const auto refused = save({{"startAtLogin", true}});
    EXPECT_EQ(refused.status, CommandAnswer::Status::Error);
    EXPECT_NE(refused.value.get<std::string>().find("was not written by Zarn Vezu"), std::string::npos);
    EXPECT_FALSE(app->settings->snapshot().startAtLogin);
    EXPECT_EQ(save({{"startAtLogin", false}}).status, CommandAnswer::Status::Result);
    EXPECT_EQ(contents(entry), "[Desktop Entry]\nExec=my-own-thing\n");
}

TEST(Autostart, QuotesTheProgramAndFollowsItWhenItMoves) {
    TempDir home;
    ConfigContext ctx;
    ctx.home = home.path();
    const fs::path config = home.path() / "elsewhere";
    ctx.getenv = [&](const char* name) -> const char* {
        static std::string value;
        value = config.string();
        return std::string(name) == "XDG_CONFIG_HOME" ? value.c_str() : nullptr;
    };
    const fs::path entry = config / "autostart" / "zarn-desk.desktop";
    ASSERT_TRUE(apply_start_at_login(ctx, true, "/opt/my apps/zarn \"desk\"$1"));
    EXPECT_NE(contents(entry).find("Exec=\"/opt/my apps/zarn \\\"desk\\\"\\$1\" --hidden\n"), std::string::npos)
        << contents(entry);
    // A new place of the program (a package installed since) rewrites the entry.
    ASSERT_TRUE(apply_start_at_login(ctx, true, "/usr/bin/zarn-desk"));
    EXPECT_NE(contents(entry).find("Exec=\"/usr/bin/zarn-desk\" --hidden\n"), std::string::npos) << contents(entry);
    ASSERT_TRUE(apply_start_at_login(ctx, false, "/usr/bin/zarn-desk"));
    EXPECT_FALSE(fs::exists(entry));
}
