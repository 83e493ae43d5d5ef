#include "common/request_json.h"

#include <simdjson.h>

#include "common/json_reader.h"

namespace zarn {

using nlohmann::json;

namespace {

json to_json(simdjson::dom::element element) {
    switch (element.type()) {
        case simdjson::dom::element_type::OBJECT: {
            json out = json::object();
            // A repeated key keeps its last value, as the general reader does.
            for (auto [key, value] : simdjson::dom::object(element)) out[std::string(key)] = to_json(value);
            return out;
        }
        case simdjson::dom::element_type::ARRAY: {
            json out = json::array();
            for (simdjson::dom::element value : simdjson::dom::array(element)) out.push_back(to_json(value));
            return out;
        }
        case simdjson::dom::element_type::STRING:
            return std::string(std::string_view(element));
        case simdjson::dom::element_type::INT64: {
            // Whole numbers that are not negative read as unsigned, as with the general reader.
            const int64_t value = int64_t(element);
            return value >= 0 ? json(uint64_t(value)) : json(value);
        }
        case simdjson::dom::element_type::UINT64:
            return uint64_t(element);
        case simdjson::dom::element_type::DOUBLE:
            return double(element);
        case simdjson::dom::element_type::BOOL:
            return bool(element);
        case simdjson::dom::element_type::NULL_VALUE:
            break;
    }
    return nullptr;
}

}  // namespace

Result<json> read_request_json(std::string_view body) {
    if (json_nests_deeper_than(body, kMaxJsonDepth))
        return make_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    // One parser per call: requests are read on several threads at once.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    const simdjson::padded_string padded(body);
    if (auto error = parser.parse(padded).get(root)) return make_error(simdjson::error_message(error));
    return to_json(root);
}

}  // namespace zarn
