/*
 * Checks the body of an update_plan call and turns it into steps, then renders those steps as text
 * for the model and as JSON. parse_plan hands element reading to read_markup_list, passing the
 * update_plan and step names, kMaxPlanSteps, status as the one attribute, and an example. It then
 * checks each step's status and flattens its text before measuring its length. plan_text and
 * plan_json only read steps that came out of that check.
 */
#include "agent/plan.h"

#include <algorithm>
#include <array>

#include "agent/markup_elements.h"
#include "common/unicode_text.h"
#include "common/utf8.h"

namespace zarn {

namespace {

// A status outside this list rejects the whole plan; the error text below names the same four
// words.
constexpr std::array<std::string_view, 4> kStatuses = {"pending", "in_progress", "done", "skipped"};

// The text on one line: every run of white space (line breaks included) becomes one space.
std::string one_line(std::string_view text) {
    std::string out;
    bool space = false;
    for (size_t i = 0; i < text.size();) {
        const Utf8Char ch = utf8_decode_at(text, i);
        const size_t length = ch.length ? ch.length : 1;
        if (ch.length && is_unicode_space(ch.code_point)) {
            space = true;
        } else {
            if (space && !out.empty()) out += ' ';
            space = false;
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace

Result<std::vector<PlanStep>> parse_plan(std::string_view body) {
    auto elements = read_markup_list(
        body, {"update_plan", "step", kMaxPlanSteps, {"status"}, "<step status=\"pending\">what to do</step>"});
    if (!elements) return make_error(elements.error());
    std::vector<PlanStep> steps;
    for (size_t i = 0; i < elements->size(); ++i) {
        const MarkupElement& e = (*elements)[i];
        // Errors number steps from 1 so the model can find the one at fault.
        const std::string which = "update_plan: step " + std::to_string(i + 1);
        PlanStep step;
        auto status = e.attributes.find("status");
        step.status = status == e.attributes.end() ? "pending" : status->second;
        if (std::find(kStatuses.begin(), kStatuses.end(), step.status) == kStatuses.end())
            return make_error(which + " has the status \"" + step.status +
                              "\"; use pending, in_progress, done or skipped");
        step.text = one_line(e.text);
        if (step.text.empty()) return make_error(which + " says nothing: write what the step does");
        // Measured after flattening and in characters, not bytes.
        if (utf8_length(step.text) > kMaxPlanStepChars)
            return make_error(which + " is longer than " + std::to_string(kMaxPlanStepChars) + " characters");
        steps.push_back(std::move(step));
    }
    return steps;
}

std::string plan_text(const std::vector<PlanStep>& steps) {
    std::string out = "Plan updated:";
    for (const auto& step : steps) out += "\n[" + step.status + "] " + step.text;
    return out;
}

nlohmann::json plan_json(const std::vector<PlanStep>& steps) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& step : steps) list.push_back({{"status", step.status}, {"text", step.text}});
    return list;
}

}  // namespace zarn
