/*
 * Tests the parsing and argument-checking helpers behind desktop automation. They cover key names
 * and combinations, the conversion of screen coordinates, mouse button names, and the byte limits
 * on typed text and app names. press_keys is only called with combinations that parse to no keys,
 * so what it returns is the parse error.
 */
#include <gtest/gtest.h>

#include <limits>

#include "desktop/automation.h"
#include "desktop/automation_commands.h"

using nlohmann::json;
using namespace zarn;

namespace {

// Turns an optional Key into comparable text: "none", "named" with its enum value, or "char" with
// its code point. A mismatch then prints readably in the test output.
std::string describe(const std::optional<Key>& key) {
    if (!key) return "none";
    if (auto named = std::get_if<NamedKey>(&*key)) return "named " + std::to_string(int(*named));
    return "char " + std::to_string(uint32_t(std::get<char32_t>(*key)));
}

}  // namespace

TEST(Automation, ParseKeyTable) {
    // Names match a fixed table regardless of case. A single character of any UTF-8 length becomes
    // its lower-case code point, so "É" gives 'é'. Anything else, including a leading space,
    // invalid UTF-8 or "f13", is nullopt.
    const std::pair<const char*, std::optional<Key>> cases[] = {
        {"alt", NamedKey::Alt},
        {"ctrl", NamedKey::Control},
        {"control", NamedKey::Control},
        {"shift", NamedKey::Shift},
        {"meta", NamedKey::Meta},
        {"cmd", NamedKey::Meta},
        {"win", NamedKey::Meta},
        {"super", NamedKey::Meta},
        {"enter", NamedKey::Return},
        {"return", NamedKey::Return},
        {"esc", NamedKey::Escape},
        {"escape", NamedKey::Escape},
        {"tab", NamedKey::Tab},
        {"space", NamedKey::Space},
        {"backspace", NamedKey::Backspace},
        {"delete", NamedKey::Delete},
        {"up", NamedKey::Up},
        {"down", NamedKey::Down},
        {"left", NamedKey::Left},
        {"right", NamedKey::Right},
        {"f1", NamedKey::F1},
        {"f2", NamedKey::F2},
        {"f3", NamedKey::F3},
        {"f4", NamedKey::F4},
        {"f5", NamedKey::F5},
        {"f6", NamedKey::F6},
        {"f7", NamedKey::F7},
        {"f8", NamedKey::F8},
        {"f9", NamedKey::F9},
        {"f10", NamedKey::F10},
        {"f11", NamedKey::F11},
        {"f12", NamedKey::F12},
        // Case does not matter.
        {"CTRL", NamedKey::Control},
        {"Shift", NamedKey::Shift},
        {"F12", NamedKey::F12},
        {"eScApE", NamedKey::Escape},
        // One character, whatever its byte length, is that character (lower-cased).
        {"a", Key{U'a'}},
        {"A", Key{U'a'}},
        {"4", Key{U'4'}},
        {"+", Key{U'+'}},
        {" ", Key{U' '}},
        {"é", Key{U'é'}},
        {"É", Key{U'é'}},
        {"✓", Key{U'✓'}},
        {"😀", Key{U'😀'}},
        // No other names.
        {"", std::nullopt},
        {"ab", std::nullopt},
        {"home", std::nullopt},
        {"end", std::nullopt},
        {"pageup", std::nullopt},
        {"option", std::nullopt},
        {"f13", std::nullopt},
        {"f0", std::nullopt},
        {" ctrl", std::nullopt},
        {"\xff", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(describe(parse_key(name)), describe(expected)) << '"' << name << '"';
    }
}

TEST(Automation, CombinationsSplitTrimAndSkip) {
    struct Case {
        const char* combination;
        std::vector<std::string> extra;
        std::vector<Key> expected;
    };
    // The combination is split on '+', each part is trimmed, and unknown parts are skipped. Extra
    // names follow untrimmed, so " alt" is dropped while "shift" is kept.
    const Case cases[] = {
        {"cmd+shift+4", {}, {NamedKey::Meta, NamedKey::Shift, Key{U'4'}}},
        {" ctrl +  c ", {}, {NamedKey::Control, Key{U'c'}}},
        {"ctrl+", {}, {NamedKey::Control}},
        {"ctrl+bogus+v", {}, {NamedKey::Control, Key{U'v'}}},
        {"+", {}, {}},
        {"bogus+nothing", {}, {}},
        {"", {}, {}},
        // Extra names follow the combination and are not trimmed.
        {"a", {"shift", " alt", "nope"}, {Key{U'a'}, NamedKey::Shift}},
        {"", {"ctrl"}, {NamedKey::Control}},
    };
    for (const auto& c : cases) {
        auto keys = parse_combination(c.combination, c.extra);
        ASSERT_EQ(keys.size(), c.expected.size()) << c.combination;
        for (size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(describe(keys[i]), describe(c.expected[i])) << c.combination << " #" << i;
        }
    }
}

TEST(Automation, NothingToPressIsAnErrorBeforeAnyInput) {
    for (const char* combination : {"+", "bogus+nothing", ""}) {
        auto r = press_keys(combination);
        ASSERT_FALSE(r) << combination;
        EXPECT_EQ(r.error(), "No valid keys parsed");
    }
}

TEST(Automation, CoordinatesTruncateAndSaturate) {
    const double big = 1e12;
    // Values truncate toward zero, so -0.5 gives 0 and -10.9 gives -10. They are then clamped to
    // the int32 range, infinities included.
    const std::pair<double, int32_t> cases[] = {
        {10.9, 10},
        {10.0, 10},
        {-10.9, -10},
        {-0.5, 0},
        {0.0, 0},
        {2147483647.0, std::numeric_limits<int32_t>::max()},
        {2147483647.9, std::numeric_limits<int32_t>::max()},
        {big, std::numeric_limits<int32_t>::max()},
        {-big, std::numeric_limits<int32_t>::min()},
        {-2147483648.9, std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max()},
        {-std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::min()},
    };
    for (auto [value, expected] : cases) EXPECT_EQ(to_screen_coordinate(value), expected) << value;
}

TEST(Automation, MouseButtons) {
    EXPECT_EQ(parse_mouse_button("middle"), MouseButton::Middle);
    EXPECT_EQ(parse_mouse_button("right"), MouseButton::Right);
    // Only lower-case "middle" and "right" are recognised. Any other spelling, an empty name or no
    // name gives Left.
    for (auto name : {std::optional<std::string>("left"), std::optional<std::string>("Right"),
                      std::optional<std::string>("MIDDLE"), std::optional<std::string>(""),
                      std::optional<std::string>()}) {
        EXPECT_EQ(parse_mouse_button(name), MouseButton::Left) << name.value_or("(none)");
    }
}

TEST(Automation, TypedTextLimitCountsBytes) {
    // "é" is two bytes: 5,000 of them are exactly the limit, one more byte is over it.
    std::string at_limit;
    for (int i = 0; i < 5000; ++i) at_limit += "é";
    ASSERT_EQ(at_limit.size(), 10000u);
    EXPECT_TRUE(typed_text_argument(json{{"text", at_limit}}));
    EXPECT_TRUE(typed_text_argument(json{{"text", std::string(10000, 'x')}}));
    for (const json& args :
         {json{{"text", at_limit + "x"}}, json{{"text", std::string(10001, 'x')}}}) {
        auto r = typed_text_argument(args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Invalid text argument");
    }
    // Missing or not a string: empty text, which is allowed.
    for (const json& args : {json::object(), json(nullptr), json{{"text", 5}}}) {
        auto r = typed_text_argument(args);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "");
    }
}

TEST(Automation, KeyboardArguments) {
    // keys must be a non-empty array; a string, null or missing value is refused.
    for (const json& args : {json::object(), json(nullptr), json{{"keys", json::array()}},
                             json{{"keys", "ctrl+c"}}, json{{"keys", nullptr}}}) {
        auto r = keyboard_arguments(args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_EQ(r.error(), "Invalid keys argument");
    }
    // Non-string entries are dropped from both arrays and the string keys are joined with '+', so
    // {"cmd", 3, "c"} gives "cmd+c".
    auto r = keyboard_arguments(json{{"keys", {"cmd", 3, "c"}}, {"modifiers", {"shift", false}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->combination, "cmd+c");
    EXPECT_EQ(r->modifiers, std::vector<std::string>{"shift"});
    // Only non-string keys: nothing to press, so the press itself reports the failure.
    auto numbers = keyboard_arguments(json{{"keys", {1, 2}}});
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->combination, "");
    auto pressed = press_keys(numbers->combination, numbers->modifiers);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error(), "No valid keys parsed");
    // Modifiers that are not an array are none.
    auto plain = keyboard_arguments(json{{"keys", {"a"}}, {"modifiers", "shift"}});
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->modifiers.empty());
}

TEST(Automation, ClickArguments) {
    // Both x and y must be numbers. A numeric string, a missing y or a null is refused.
    for (const json& args : {json::object(), json(nullptr), json{{"x", "10"}, {"y", 5}},
                             json{{"x", 10}}, json{{"x", 1}, {"y", nullptr}}}) {
        auto r = click_arguments(args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_EQ(r.error(), "Invalid coordinates");
    }
    // Coordinates truncate toward zero, so 10.9 gives 10 and -3.7 gives -3. Below, a non-string
    // button (7) gives Left.
    auto r = click_arguments(json{{"x", 10.9}, {"y", -3.7}, {"button", "right"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->x, 10);
    EXPECT_EQ(r->y, -3);
    EXPECT_EQ(r->button, MouseButton::Right);
    auto other = click_arguments(json{{"x", 1}, {"y", 2}, {"button", 7}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->button, MouseButton::Left);
}

TEST(Automation, LaunchArgumentLimitCountsBytes) {
    std::string at_limit;
    // ü is two bytes, so 256 of them reach the 512-byte limit exactly. One more byte is refused,
    // as are an empty name and a missing or non-string app.
    for (int i = 0; i < 256; ++i) at_limit += "ü";
    ASSERT_EQ(at_limit.size(), 512u);
    auto ok = launch_argument(json{{"app", at_limit}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, at_limit);
    // Spaces are kept as given.
    EXPECT_EQ(*launch_argument(json{{"app", " Files "}}), " Files ");
    for (const json& args :
         {json{{"app", at_limit + "x"}}, json{{"app", ""}}, json::object(), json{{"app", 12}}}) {
        auto r = launch_argument(args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_EQ(r.error(), "Invalid app argument");
    }
}
