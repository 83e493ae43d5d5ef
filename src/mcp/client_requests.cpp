/*
 * Checks what an MCP server asks of the client. read_elicitation_schema turns a requested form
 * schema into a reduced, checked form with fields, required names and a display order.
 * check_elicitation_content then checks a person's answer against that reduced form, not the
 * server's raw schema. read_sampling_request turns a sampling request into messages for a provider
 * plus a copy for display, and sampling_result and sampling_char_limit shape the reply and bound
 * its length. Failures come back as readable messages in a Result.
 */
#include "mcp/client_requests.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/utf8.h"

namespace zarn::mcp {

using nlohmann::json;

namespace {

// A form with more fields than this is not a question for a person.
constexpr size_t kMaxFields = 50;
// No field's text may be longer than this, whatever the schema allows.
constexpr size_t kMaxFieldChars = 10000;
// The most values an enum, oneOf or anyOf may list.
constexpr size_t kMaxChoices = 200;

// Empty text is not digits, so a missing part of a date fails.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects digits already checked by is_digits; every caller passes two or four of them.
int number_of(std::string_view s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
}

bool valid_date(std::string_view s) {
    // Only the form YYYY-MM-DD is accepted.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (!is_digits(s.substr(0, 4)) || !is_digits(s.substr(5, 2)) || !is_digits(s.substr(8, 2))) return false;
    const int year = number_of(s.substr(0, 4)), month = number_of(s.substr(5, 2)), day = number_of(s.substr(8, 2));
    if (month < 1 || month > 12 || day < 1) return false;
    // February allows 29 here, and the leap rule below then refuses it in other years: 1900-02-29
    // fails (divisible by 100), while 2000-02-29 passes (divisible by 400).
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > kDays[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

// RFC 3339: a date, "T", hh:mm:ss with optional fractions, and "Z" or an offset.
bool valid_date_time(std::string_view s) {
    // 20 is the shortest form: 10 date characters, "T", 8 for the time and "Z".
    if (s.size() < 20 || !valid_date(s.substr(0, 10)) || (s[10] != 'T' && s[10] != 't')) return false;
    std::string_view t = s.substr(11);
    if (t.size() < 8 || t[2] != ':' || t[5] != ':' || !is_digits(t.substr(0, 2)) || !is_digits(t.substr(3, 2)) ||
        !is_digits(t.substr(6, 2)))
        return false;
    // Seconds go up to 60, allowing a leap second.
    if (number_of(t.substr(0, 2)) > 23 || number_of(t.substr(3, 2)) > 59 || number_of(t.substr(6, 2)) > 60) return false;
    t.remove_prefix(8);
    // A dot must be followed by at least one digit, so "12:00:00.Z" fails.
    if (!t.empty() && t[0] == '.') {
        size_t n = 1;
        while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
        if (n == 1) return false;
        t.remove_prefix(n);
    }
    if (t == "Z" || t == "z") return true;
    // Otherwise the rest must be exactly "+hh:mm" or "-hh:mm": "+05:30" passes, "+0530" fails.
    return t.size() == 6 && (t[0] == '+' || t[0] == '-') && t[3] == ':' && is_digits(t.substr(1, 2)) &&
           is_digits(t.substr(4, 2)) && number_of(t.substr(1, 2)) <= 23 && number_of(t.substr(4, 2)) <= 59;
}

bool valid_email(std::string_view s) {
    const size_t at = s.find('@');
    if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
    const std::string_view domain = s.substr(at + 1);
    const size_t dot = domain.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size()) return false;
    for (char c : s)
        if (static_cast<unsigned char>(c) <= ' ') return false;
    return true;
}

// An absolute URI: a scheme, ":", and no spaces or controls.
bool valid_uri(std::string_view s) {
    // The scheme is a letter followed by letters, digits, "+", "-" or ".", and something must
    // follow the colon. "mailto:x" passes; "1http:x" and "http:" fail.
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const char first = s[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const char c = s[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
    }
    if (colon + 1 == s.size()) return false;
    for (char c : s)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return true;
}

// Refuses anything that is not a number, and NaN or infinity, so limits compare as ordinary
// doubles.
std::optional<double> number_value(const json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<size_t> count_value(const json& v) {
    // Accepts only non-negative integers: a float such as 3.0 is refused, and so is -1.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return std::nullopt;
    return static_cast<size_t>(v.get<uint64_t>());
}

// The values a choice allows, with their titles: `enum` (with the older `enumNames`), or
// `oneOf`/`anyOf` of {const, title}. Empty when the field is no choice; an error when it is a
// broken one.
Result<json> read_choices(const json& field, const char* titled_key) {
    // enum wins when both it and titled_key are present. enumNames adds titles by position, and
    // only where an entry exists and is text.
    json out = json::array();
    if (auto e = field.find("enum"); e != field.end()) {
        if (!e->is_array() || e->empty() || e->size() > kMaxChoices) return make_error("its enum is not a list of values");
        const json names = field.value("enumNames", json());
        for (size_t i = 0; i < e->size(); ++i) {
            if (!(*e)[i].is_string()) return make_error("its enum holds a value that is not text");
            json choice{{"const", (*e)[i]}};
            if (names.is_array() && i < names.size() && names[i].is_string()) choice["title"] = names[i];
            out.push_back(std::move(choice));
        }
        return out;
    }
    // When neither key is present the array stays empty, which callers read as "not a choice
    // field".
    if (auto o = field.find(titled_key); o != field.end()) {
        if (!o->is_array() || o->empty() || o->size() > kMaxChoices)
            return make_error(std::string("its ") + titled_key + " is not a list of choices");
        for (const json& c : *o) {
            if (!c.is_object() || !c.contains("const") || !c["const"].is_string())
                return make_error(std::string("its ") + titled_key + " holds a choice without a text const");
            json choice{{"const", c["const"]}};
            if (c.contains("title") && c["title"].is_string()) choice["title"] = c["title"];
            out.push_back(std::move(choice));
        }
    }
    return out;
}

// Compares JSON values, so a value matches only a choice of the same type and text.
bool among(const json& choices, const json& value) {
    for (const json& c : choices)
        if (c["const"] == value) return true;
    return false;
}

void copy_text(const json& from, json& to, const char* key) {
    // Text is cut to 2000 with utf8_prefix; a value that is not text is not copied.
    if (auto it = from.find(key); it != from.end() && it->is_string()) to[key] = std::string(utf8_prefix(it->get<std::string>(), 2000));
}

// Builds a new object holding only the keys the form knows for each type; any other key from the
// server is dropped. A limit or format that is present but malformed fails the whole field.
Result<json> read_field(const std::string& name, const json& field) {
    if (!field.is_object()) return make_error("the field \"" + name + "\" is not described by an object");
    const std::string type = field.value("type", "");
    json out{{"type", type}};
    copy_text(field, out, "title");
    copy_text(field, out, "description");
    auto bad = [&](const std::string& why) -> Result<json> { return make_error("the field \"" + name + "\": " + why); };
    if (type == "string") {
        auto choices = read_choices(field, "oneOf");
        if (!choices) return bad(choices.error());
        if (!choices->empty()) out["choices"] = std::move(*choices);
        if (auto f = field.find("format"); f != field.end()) {
            if (!f->is_string()) return bad("its format is not text");
            const std::string format = f->get<std::string>();
            if (format != "email" && format != "uri" && format != "date" && format != "date-time")
                return bad("its format \"" + std::string(utf8_prefix(format, 50)) + "\" is not one of email, uri, date, date-time");
            out["format"] = format;
        }
        for (const char* key : {"minLength", "maxLength"})
            if (auto it = field.find(key); it != field.end()) {
                if (!count_value(*it)) return bad(std::string(key) + " is not a count");
                out[key] = *it;
            }
        // A default of the wrong type is left out rather than refused.
        if (auto d = field.find("default"); d != field.end() && d->is_string()) out["default"] = *d;
    } else if (type == "number" || type == "integer") {
        for (const char* key : {"minimum", "maximum"})
            if (auto it = field.find(key); it != field.end()) {
                if (!number_value(*it)) return bad(std::string(key) + " is not a number");
                out[key] = *it;
            }
        if (auto d = field.find("default"); d != field.end() && number_value(*d)) out["default"] = *d;
    } else if (type == "boolean") {
        if (auto d = field.find("default"); d != field.end() && d->is_boolean()) out["default"] = *d;
    } else if (type == "array") {
        // Only lists of choices are supported: items must be an object carrying enum or anyOf.
        const json items = field.value("items", json());
        if (!items.is_object()) return bad("a list must say what its items are");
        auto choices = read_choices(items, "anyOf");
        if (!choices) return bad(choices.error());
        if (choices->empty()) return bad("only lists of choices can be asked for");
        out["items"] = {{"choices", std::move(*choices)}};
        for (const char* key : {"minItems", "maxItems"})
            if (auto it = field.find(key); it != field.end()) {
                if (!count_value(*it)) return bad(std::string(key) + " is not a count");
                out[key] = *it;
            }
        if (auto d = field.find("default"); d != field.end() && d->is_array()) out["default"] = *d;
    } else {
        return bad("its type \"" + std::string(utf8_prefix(type, 50)) +
                   "\" is not one of string, number, integer, boolean or a list of choices");
    }
    return out;
}

}  // namespace

Result<json> read_elicitation_schema(const json& schema) {
    if (!schema.is_object() || schema.value("type", "") != "object")
        return make_error("The requested schema must be an object schema");
    const json properties = schema.value("properties", json::object());
    if (!properties.is_object()) return make_error("The requested schema's properties must be an object");
    // The count is checked before any field is read, so 51 fields fail at once.
    if (properties.size() > kMaxFields)
        return make_error("The requested schema asks for more than " + std::to_string(kMaxFields) + " fields");
    json out{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
    for (const auto& [name, field] : properties.items()) {
        auto read = read_field(name, field);
        if (!read) return make_error("The requested schema cannot be shown: " + read.error());
        out["properties"][name] = std::move(*read);
    }
    // The fields' order as the server wrote them (the connection notes it); names it does not
    // describe are dropped, and fields it left out follow in name order.
    out["order"] = json::array();
    // Names from x-field-order come first, each once and only if the field exists; the other
    // fields follow. Order ["b","z","b"] with fields a, b and c gives ["b","a","c"].
    if (auto o = schema.find("x-field-order"); o != schema.end() && o->is_array())
        for (const json& n : *o)
            if (n.is_string() && out["properties"].contains(n.get<std::string>()) &&
                std::find(out["order"].begin(), out["order"].end(), n) == out["order"].end())
                out["order"].push_back(n);
    for (const auto& [name, field] : out["properties"].items())
        if (std::find(out["order"].begin(), out["order"].end(), name) == out["order"].end()) out["order"].push_back(name);
    if (auto r = schema.find("required"); r != schema.end()) {
        if (!r->is_array()) return make_error("The requested schema's required must be a list of field names");
        // A required name the form does not describe fails the whole schema rather than being
        // dropped; a repeated name is kept as given.
        for (const json& n : *r) {
            if (!n.is_string() || !out["properties"].contains(n.get<std::string>()))
                return make_error("The requested schema requires a field it does not describe");
            out["required"].push_back(n);
        }
    }
    return out;
}

// Expects the schema as read_elicitation_schema returns it, where every field has a type and every
// required name exists, so the lookups below find their keys.
Result<json> check_elicitation_content(const json& schema, const json& content) {
    if (!content.is_object()) return make_error("The answer must be an object of field values");
    const json& properties = schema["properties"];
    // Unknown field names are refused before any value is checked.
    for (const auto& [name, value] : content.items())
        if (!properties.contains(name)) return make_error("The form has no field \"" + std::string(utf8_prefix(name, 100)) + "\"");
    for (const json& r : schema["required"])
        if (!content.contains(r.get<std::string>()) || content[r.get<std::string>()].is_null())
            return make_error("\"" + properties[r.get<std::string>()].value("title", r.get<std::string>()) + "\" is required");
    json out = json::object();
    for (const auto& [name, value] : content.items()) {
        // A null optional field is left out of the result.
        if (value.is_null()) continue;
        const json& field = properties[name];
        const std::string label = "\"" + field.value("title", name) + "\"";
        const std::string type = field["type"];
        if (type == "string") {
            if (!value.is_string()) return make_error(label + " must be text");
            const std::string text = value.get<std::string>();
            if (!utf8_valid(text)) return make_error(label + " is not valid text");
            // Length is counted in characters once the text is known to be valid UTF-8, and
            // kMaxFieldChars applies even when maxLength is larger.
            const size_t chars = utf8_length(text);
            if (chars > kMaxFieldChars) return make_error(label + " is too long");
            if (field.contains("minLength") && chars < field["minLength"].get<size_t>())
                return make_error(label + " must be at least " + field["minLength"].dump() + " characters");
            if (field.contains("maxLength") && chars > field["maxLength"].get<size_t>())
                return make_error(label + " must be at most " + field["maxLength"].dump() + " characters");
            if (field.contains("choices") && !among(field["choices"], value)) return make_error(label + " must be one of its choices");
            const std::string format = field.value("format", "");
            if ((format == "email" && !valid_email(text)) || (format == "uri" && !valid_uri(text)) ||
                (format == "date" && !valid_date(text)) || (format == "date-time" && !valid_date_time(text)))
                return make_error(label + " is not a valid " + (format == "uri" ? "address" : format));
        } else if (type == "number" || type == "integer") {
            auto n = number_value(value);
            if (!n) return make_error(label + " must be a number");
            // An integer must have no fractional part and stay within that magnitude: 2.5 fails,
            // 3.0 passes.
            if (type == "integer" && (std::floor(*n) != *n || std::fabs(*n) > 9007199254740991.0))
                return make_error(label + " must be a whole number");
            if (field.contains("minimum") && *n < field["minimum"].get<double>())
                return make_error(label + " must be at least " + field["minimum"].dump());
            if (field.contains("maximum") && *n > field["maximum"].get<double>())
                return make_error(label + " must be at most " + field["maximum"].dump());
        } else if (type == "boolean") {
            if (!value.is_boolean()) return make_error(label + " must be true or false");
        } else {
            if (!value.is_array()) return make_error(label + " must be a list of choices");
            // seen catches a choice picked twice, as in ["a","a"].
            std::set<std::string> seen;
            for (const json& v : value) {
                if (!v.is_string() || !among(field["items"]["choices"], v)) return make_error(label + " holds a value that is not one of its choices");
                if (!seen.insert(v.get<std::string>()).second) return make_error(label + " holds a choice twice");
            }
            if (field.contains("minItems") && value.size() < field["minItems"].get<size_t>())
                return make_error(label + " needs at least " + field["minItems"].dump() + " choices");
            if (field.contains("maxItems") && value.size() > field["maxItems"].get<size_t>())
                return make_error(label + " takes at most " + field["maxItems"].dump() + " choices");
        }
        // The value is copied as given, once all its checks have passed.
        out[name] = value;
    }
    return out;
}

namespace {

// One content block of a sampling message, into the parts a provider takes and the form the
// card shows.
Result<void> read_sampling_content(const json& block, json& parts, json& shown) {
    // Text goes to both outputs. For an image, the data goes only to parts, and the shown form
    // keeps just its mime type.
    if (!block.is_object()) return make_error("a message's content is not an object");
    const std::string type = block.value("type", "");
    if (type == "text") {
        if (!block.contains("text") || !block["text"].is_string()) return make_error("a text content has no text");
        parts.push_back({{"type", "text"}, {"text", block["text"]}});
        shown.push_back({{"type", "text"}, {"text", block["text"]}});
        return ok_result();
    }
    if (type == "image") {
        const std::string mime = block.value("mimeType", "");
        if (!block.contains("data") || !block["data"].is_string() || mime.rfind("image/", 0) != 0)
            return make_error("an image content needs its data and an image mimeType");
        parts.push_back({{"type", "image"}, {"mediaType", mime}, {"data", block["data"]}});
        shown.push_back({{"type", "image"}, {"mimeType", mime}});
        return ok_result();
    }
    return make_error("a message holds " + (type.empty() ? std::string("content of no type") : "\"" + std::string(utf8_prefix(type, 50)) + "\" content") +
                      ", which no model here can take (text and images only)");
}

}  // namespace

Result<SamplingRequest> read_sampling_request(const json& params) {
    if (!params.is_object()) return make_error("The sampling request has no params");
    SamplingRequest out;
    const json max = params.value("maxTokens", json());
    // maxTokens must be a JSON integer above zero; 100.5 and "100" both fail.
    if (!max.is_number_integer() || max.get<int64_t>() <= 0) return make_error("maxTokens must be a positive whole number");
    out.max_tokens = max.get<int64_t>();
    if (auto s = params.find("systemPrompt"); s != params.end() && !s->is_null()) {
        if (!s->is_string()) return make_error("systemPrompt must be text");
        out.system_prompt = s->get<std::string>();
    }
    const json messages = params.value("messages", json());
    if (!messages.is_array() || messages.empty()) return make_error("The sampling request has no messages");
    // A non-empty system prompt becomes the first message, with role "system"; it is not added to
    // shown.
    if (!out.system_prompt.empty()) out.messages.push_back({"system", out.system_prompt});
    for (const json& m : messages) {
        if (!m.is_object()) return make_error("A message is not an object");
        const std::string role = m.value("role", "");
        if (role != "user" && role != "assistant") return make_error("A message's role must be user or assistant");
        json parts = json::array(), shown = json::array();
        const json content = m.value("content", json());
        if (content.is_array()) {
            for (const json& block : content) ZARN_TRY(read_sampling_content(block, parts, shown));
        } else {
            ZARN_TRY(read_sampling_content(content, parts, shown));
        }
        // Text alone goes as plain text, which every provider takes.
        bool text_only = true;
        std::string text;
        for (const json& p : parts) {
            if (p["type"] != "text") text_only = false;
            else text += (text.empty() ? "" : "\n") + p["text"].get<std::string>();
        }
        out.messages.push_back({role, text_only ? json(text) : parts});
        out.shown.push_back({{"role", role}, {"content", std::move(shown)}});
    }
    return out;
}

// stopReason is "maxTokens" when hit_limit is set and "endTurn" otherwise; the text goes out as a
// single text block.
json sampling_result(const std::string& text, const std::string& model, bool hit_limit) {
    return {{"role", "assistant"},
            {"content", {{"type", "text"}, {"text", text}}},
            {"model", model},
            {"stopReason", hit_limit ? "maxTokens" : "endTurn"}};
}

// Allows four characters per token, with max_tokens first capped at 2^24. So 1000 tokens give 4000
// characters, and any count above 16777216 gives 67108864.
size_t sampling_char_limit(int64_t max_tokens) {
    constexpr int64_t kMost = int64_t{1} << 24;
    return static_cast<size_t>(std::min(max_tokens, kMost) * 4);
}

}  // namespace zarn::mcp
