// The workflow file reader on arbitrary text: never a crash, and a list it accepts renders to a
// file that reads back as the same list.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "workflow/workflow_record.h"
#include "workflow/workflow_store.h"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto list = read_workflow_list(text);
    if (!list) return 0;
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& w : *list) array.push_back(workflow_to_json(w));
    const std::string rendered = array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    auto again = read_workflow_list(rendered);
    fuzz::check(again.has_value(), "a rendered list reads back");
    fuzz::check(again->size() == list->size(), "with every record");
    for (size_t i = 0; i < list->size(); ++i)
        fuzz::check(workflow_to_json((*again)[i]) == workflow_to_json((*list)[i]), "unchanged");
    return 0;
}
