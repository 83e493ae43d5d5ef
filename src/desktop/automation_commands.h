#pragma once
// The argument rules of the automation commands, apart from the commands so they can be checked
// without producing input. An error here is the command's rejection text.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/input.h"

namespace zarn {

// `text`, at most 10,000 bytes: else "Invalid text argument".
Result<std::string> typed_text_argument(const nlohmann::json& args);

struct KeyboardArguments {
    std::string combination;             // the string elements of `keys` joined with "+"
    std::vector<std::string> modifiers;  // the string elements of `modifiers`
};
// `keys` must be a non-empty array: else "Invalid keys argument".
Result<KeyboardArguments> keyboard_arguments(const nlohmann::json& args);

struct ClickArguments {
    int32_t x = 0;
    int32_t y = 0;
    MouseButton button = MouseButton::Left;
};
// `x` and `y` must be JSON numbers: else "Invalid coordinates".
Result<ClickArguments> click_arguments(const nlohmann::json& args);

// `app`, 1 to 512 bytes: else "Invalid app argument".
Result<std::string> launch_argument(const nlohmann::json& args);

}  // namespace zarn
