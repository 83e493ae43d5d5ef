// The plan the model keeps with update_plan: what it may write, the error it reads for each
// fault, and the lines it (and the page, from a recorded call) reads back.
#include <gtest/gtest.h>

#include "agent/plan.h"
#include "tools/parser.h"

using namespace zarn;

namespace {

// Joins each step as "status:text", with " | " only between steps, so a whole parse is checked
// against one string. Done "Find" and pending "Sum" give "done:Find | pending:Sum"; no steps give
// "".
std::string steps_line(const std::vector<PlanStep>& steps) {
    std::string out;
    for (const auto& s : steps) out += (out.empty() ? "" : " | ") + s.status + ":" + s.text;
    return out;
}

}  // namespace

TEST(Plan, WellFormedBodies) {
    // The cases fix the parser's normalising. A step with no status becomes pending, and single
    // quotes and spaces around = are accepted. Newlines, tabs and runs of spaces fold to one space
    // with the ends trimmed ("\n  Ask the\n\tuser  " gives "Ask the user"). Tags, & and non-ASCII
    // text inside a step are kept as written.
    const struct {
        std::string body, steps;
    } cases[] = {
        {R"(<step status="done">Find the config files</step><step status="in_progress">Read them</step><step>Sum up</step>)",
         "done:Find the config files | in_progress:Read them | pending:Sum up"},
        {"\n  <step status='skipped'>\n  Ask the\n\tuser  </step>\n", "skipped:Ask the user"},
        {R"(<step  status = "done" >Edit <path>a.txt</path> & b</step>)", "done:Edit <path>a.txt</path> & b"},
        {"<step status=\"pending\">Schritt für Schritt 🧭</step>", "pending:Schritt für Schritt 🧭"},
    };
    for (const auto& c : cases) {
        auto steps = parse_plan(c.body);
        // Stops at the first body the parser refuses and prints its reason.
        ASSERT_TRUE(steps.ok()) << c.body << ": " << steps.error();
        EXPECT_EQ(steps_line(*steps), c.steps) << c.body;
    }
}

TEST(Plan, IllFormedBodiesAreRefusedWithAReason) {
    std::string many;
    // Fifty-one steps, one over the limit. At the end, one "<step>s</step>" is cut off the front
    // to leave exactly fifty.
    for (int i = 0; i < 51; ++i) many += "<step>s</step>";
    // Each message is what the model reads back and is matched character for character, so
    // rewording one in parse_plan means changing it here. The cases also fix which fault wins:
    // "<step>a<step>b</step>" is reported as unclosed before the next step begins.
    const struct {
        std::string body, error;
    } cases[] = {
        {"", "update_plan needs at least one <step> element: <step status=\"pending\">what to do</step>"},
        {"  just text ", "update_plan: Text outside the <step> elements: \"just text \""},
        {"<step>x</step> and more", "update_plan: Text outside the <step> elements: \"and more\""},
        {"<task>x</task>", "update_plan: Only <step> elements belong here, not \"<task>x</task>\""},
        {"<steps>x</steps>", "update_plan: Only <step> elements belong here, not \"<steps>x</steps>\""},
        {R"(<step status="finished">x</step>)",
         "update_plan: step 1 has the status \"finished\"; use pending, in_progress, done or skipped"},
        {R"(<step>a</step><step status="done">  </step>)", "update_plan: step 2 says nothing: write what the step does"},
        {"<step/>", "update_plan: step 1 says nothing: write what the step does"},
        {R"(<step status="done">x)", "update_plan: <step> element 1 is not closed with </step>"},
        {"<step>a<step>b</step>",
         "update_plan: <step> element 1 is not closed with </step> before the next one begins"},
        {"<step status=done>x</step>",
         "update_plan: The attribute status of <step> element 1 needs a quoted value: status=\"...\""},
        {"<step status>x</step>",
         "update_plan: The attribute status of <step> element 1 needs a quoted value: status=\"...\""},
        {R"(<step status="done>x</step>)", "update_plan: The value of status in <step> element 1 has no closing quote"},
        {R"(<step status="done" status="done">x</step>)", "update_plan: <step> element 1 names the attribute status twice"},
        {R"(<step owner="me">x</step>)", "update_plan: <step> element 1 has an attribute it does not know: owner (only status)"},
        {R"(<step "done">x</step>)", "update_plan: Unexpected \"\"done\">x</step>\" in the tag of <step> element 1"},
        {"<step status=\"done\"", "update_plan: The opening tag of <step> element 1 has no closing >"},
        {many, "update_plan takes at most 50 <step> elements, not 51"},
        {"<step>" + std::string(501, 'x') + "</step>", "update_plan: step 1 is longer than 500 characters"},
    };
    for (const auto& c : cases) {
        auto steps = parse_plan(c.body);
        ASSERT_FALSE(steps.ok()) << c.body;
        EXPECT_EQ(steps.error(), c.error) << c.body;
    }
    // At the limits exactly, a plan is taken.
    EXPECT_TRUE(parse_plan(many.substr(std::string("<step>s</step>").size())).ok());
    // 500 characters pass while 501 failed above, so both limits include their bound.
    EXPECT_TRUE(parse_plan("<step>" + std::string(500, 'x') + "</step>").ok());
}

TEST(Plan, TheModelAndThePageReadOneLinePerStep) {
    // The raw string holds a real line break inside the first step, which must come out as one
    // space in both renderings.
    auto steps = parse_plan(R"(<step status="done">Find
the files</step><step status="in_progress">Read them</step>)");
    ASSERT_TRUE(steps.ok());
    EXPECT_EQ(plan_text(*steps), "Plan updated:\n[done] Find the files\n[in_progress] Read them");
    EXPECT_EQ(plan_json(*steps), nlohmann::json::parse(R"([{"status":"done","text":"Find the files"},
                                                           {"status":"in_progress","text":"Read them"}])"));
}

// The call reaches the plan whole: steps are elements with attributes, and tags written inside a
// step are part of its text, not arguments of the call.
TEST(Plan, TheParserKeepsTheWholeBody) {
    // The update_plan body arrives as a single "_body" parameter with the newlines around it
    // trimmed. The <path> tag inside a step stays in the text instead of becoming a parameter, and
    // the prose before the call is not a call.
    const auto calls = parse_calls(
        "Here is the plan. <update_plan>\n<step status=\"done\">Read <path>a.txt</path></step>\n</update_plan>");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "update_plan");
    EXPECT_EQ(calls[0].params, (std::map<std::string, std::string>{
                                   {"_body", "<step status=\"done\">Read <path>a.txt</path></step>"}}));
}
