// The desktop window's file chooser under a real X server: it opens over the window and a
// cancelled choice attaches nothing; a file attached by its path goes to the model with the
// message. (Typing a path into the chooser is not driven here: the toolkit drops the keys that
// arrive while its location field is being created.)
#include <gtest/gtest.h>

#include <future>

#include "common/atomic_file.h"
#include "support/desk_process.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/test_home.h"
#include "support/x_server.h"

using nlohmann::json;
using namespace zarn;
using namespace zarn::test;

TEST(DesktopAttach, TheFileChooserOpensAndCancelAttachesNothingAndAPathGoesToTheModel) {
    XServer x;
    ASSERT_FALSE(x.display().empty()) << x.error();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_FAIL() << "run under tests/support/with-keyring.sh (the test command does)";
    TempDir home;
    FakeServer provider;
    std::filesystem::create_directories(home.path() / ".zarn");
    ASSERT_TRUE(write_file_atomically(home.path() / ".zarn" / "desk-config.json", R"({"onboardingDone": true})"));
    const auto notes = home.path() / "meeting notes.txt";
    ASSERT_TRUE(write_file_atomically(notes, "Decide on the launch date.\n"));
    DeskProcess desk({{"HOME", home.path().string()},
                      {"DISPLAY", x.display()},
                      {"ZARN_APP_ID", "dev.zarn.desk.attachtest.p" + std::to_string(getpid())},
                      {"ANTHROPIC_BASE_URL", provider.url()},
                      {"ANTHROPIC_API_KEY", "test-key"}},
                     {"--with-web"});
    EventReader events(desk.port(), desk.token());

    // Finds the chooser's window; "" while it is not shown.
    auto chooser = [&] {
        std::string found = run_with_display(x.display(), "xdotool search --onlyvisible --name '^Attach files$'");
        return found.substr(0, found.find('\n'));
    };
    auto keys = [&](const std::string& wid, const std::string& what) {
        run_with_display(x.display(), "xdotool windowactivate --sync " + wid + " " + what);
    };

    // Cancelled: nothing is attached, and the command says so with an empty list.
    auto cancelled = std::async(std::launch::async, [&] { return desk.invoke("attachment_choose"); });
    std::string wid;
    ASSERT_TRUE(eventually([&] { return !(wid = chooser()).empty(); })) << desk.stderr_text();
    keys(wid, "key --clearmodifiers Escape");
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(cancelled.get().body, (json{{"ok", true}, {"result", json::array()}}));
    // A file attached by its path (as a file dropped or copied in the window arrives) goes to
    // the model with the message.
    auto added = desk.invoke("attachment_add_path", {{"path", notes.string()}});
    ASSERT_EQ(added.body["ok"], true) << added.body.dump();
    const json record = added.body["result"];
    EXPECT_EQ(record["name"], "meeting notes.txt");
    EXPECT_EQ(record["kind"], "text");

    auto started = desk.invoke("agent_start", {{"message", "Summarise"}, {"provider", "anthropic"}, {"model", ""},
                                               {"attachments", {record["id"]}}});
    ASSERT_EQ(started.body["ok"], true) << started.body.dump();
    ASSERT_TRUE(events.wait_count(
        [](const std::string& name, const json& e) { return name == "agent:event" && e["type"] == "done"; }, 1));
    const json body = provider.requests("/v1/messages").back().json_body();
    EXPECT_EQ(body["messages"].back()["content"][0]["text"],
              "File: meeting notes.txt (text/plain)\n```\nDecide on the launch date.\n```");
}
