/*
 * Converts between MCP data and what the model and the approval step see. exposed_tool_name and
 * tool_fingerprint both rest on stable_hash. convert_arguments reads a tool's input schema through
 * property_types, convert_as and type_phrase to build the JSON arguments. render_result flattens a
 * tools/call result with describe_part and passes it through neutralise_tool_tags. Output that is
 * too long goes to a file in the OverflowStore, after which prune_saved_results trims that folder,
 * which is the only state the functions share.
 */
#include "mcp/mcp_values.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "common/random.h"
#include "common/utf8.h"
#include "tools/tool_catalogue.h"

namespace zarn::mcp {

using nlohmann::json;

// Each byte is XORed into the running value, which is then multiplied by the 64-bit FNV prime. The
// starting value is the 64-bit FNV offset basis.
std::string stable_hash(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // The buffer holds sixteen hex digits plus the terminating NUL, and "%016llx" zero-pads, so
    // the result is always exactly 16 characters.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

std::string exposed_tool_name(std::string_view server, std::string_view tool) {
    std::string name(kToolPrefix);
    // Each byte outside the allowed set becomes one "_", so a two-byte UTF-8 character turns into
    // "__" and the name's byte length is unchanged.
    auto append = [&](std::string_view part) {
        for (char c : part) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '_' || c == '-';
            name += keep ? c : '_';
        }
    };
    append(server);
    name += "__";
    append(tool);
    // Example: a 70-character name keeps its first 64 - 16 - 1 = 47 characters, then "_" and the
    // hash of all 70, which makes exactly 64 characters.
    if (name.size() <= kMaxToolNameLength) return name;
    const std::string hash = stable_hash(name);
    return name.substr(0, kMaxToolNameLength - hash.size() - 1) + "_" + hash;
}

std::string tool_fingerprint(const std::string& description, const json& input_schema) {
    // The schema is dumped compactly, and invalid UTF-8 is replaced instead of throwing.
    // nlohmann::json keeps object keys sorted, so a server that reorders its keys keeps the same
    // fingerprint. The "\n" keeps the description and the schema apart.
    return stable_hash(description + '\n' + input_schema.dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace {

// The JSON types a schema property allows, in the order we try them; empty when it says none.
std::vector<std::string> property_types(const json& property) {
    std::vector<std::string> types;
    // A property that is not an object, has no "type", or whose "type" holds no strings yields an
    // empty list. convert_arguments keeps such an argument as text. Non-string entries in a type
    // array are skipped.
    if (!property.is_object()) return types;
    auto it = property.find("type");
    if (it == property.end()) return types;
    if (it->is_string()) types.push_back(it->get<std::string>());
    if (it->is_array())
        for (const json& t : *it)
            if (t.is_string()) types.push_back(t.get<std::string>());
    return types;
}

// Answers nullopt when the text does not fit the type, so the caller can try the next one.
// Booleans accept three spellings each.
std::optional<json> convert_as(const std::string& type, const std::string& text) {
    if (type == "string") return json(text);
    if (type == "boolean") {
        if (text == "true" || text == "True" || text == "TRUE") return json(true);
        if (text == "false" || text == "False" || text == "FALSE") return json(false);
        return std::nullopt;
    }
    // Empty text counts as null too, so an element with no content passes for a null-typed
    // argument.
    if (type == "null") return text.empty() || text == "null" ? std::optional<json>(json(nullptr)) : std::nullopt;
    // Every remaining type parses the text as JSON first. A type name not handled below ends in
    // nullopt.
    auto parsed = read_json(text);
    if (!parsed) return std::nullopt;
    if (type == "number" && parsed->is_number()) return *parsed;
    if (type == "integer") {
        if (parsed->is_number_integer()) return *parsed;
        // A whole-valued float is accepted as an integer: "3.0" becomes 3. "3.5" fails the round
        // trip through long long and yields nullopt.
        if (parsed->is_number_float()) {
            const double d = parsed->get<double>();
            if (d == static_cast<double>(static_cast<long long>(d))) return json(static_cast<long long>(d));
        }
        return std::nullopt;
    }
    if (type == "array" && parsed->is_array()) return *parsed;
    if (type == "object" && parsed->is_object()) return *parsed;
    return std::nullopt;
}

// Example: {"integer", "boolean", "array"} gives "an integer, a boolean or an array written as
// JSON". "or" comes only before the last entry.
std::string type_phrase(const std::vector<std::string>& types) {
    std::string out;
    for (size_t i = 0; i < types.size(); ++i) {
        if (i) out += i + 1 == types.size() ? " or " : ", ";
        const std::string& t = types[i];
        out += t == "array" || t == "object" || t == "integer" ? "an " + t : "a " + t;
        if (t == "array" || t == "object") out += " written as JSON";
    }
    return out;
}

}  // namespace

Result<json> convert_arguments(const std::map<std::string, std::string>& params, const json& input_schema) {
    const json properties = input_schema.is_object() && input_schema.contains("properties") &&
                                    input_schema["properties"].is_object()
                                ? input_schema["properties"]
                                : json::object();
    std::map<std::string, std::string> named = params;
    // Example: with properties {query} and params {_body: "cats"}, the result is {"query":
    // "cats"}. If another element came with the body, or the schema has zero or several
    // properties, the body is dropped.
    if (auto body = named.find("_body"); body != named.end()) {
        // Bare text stands for the tool's only argument; with several it has no meaning.
        if (named.size() == 1 && properties.size() == 1) named = {{properties.begin().key(), body->second}};
        else named.erase(body);
    }
    json args = json::object();
    for (const auto& [key, text] : named) {
        // A key the schema does not list gets no types and is passed through as its text.
        const json property = properties.contains(key) ? properties[key] : json();
        std::vector<std::string> types = property_types(property);
        // When "string" is among the allowed types the text is kept as it is. A
        // ["string","number"] property therefore gets "5", not 5.
        if (types.empty() || std::find(types.begin(), types.end(), "string") != types.end()) {
            args[key] = text;
            continue;
        }
        std::optional<json> value;
        // Types are tried in the schema's order and the first that converts wins. For
        // ["integer","number"], "2.5" fails as an integer and becomes the number 2.5.
        for (const auto& type : types)
            if ((value = convert_as(type, text))) break;
        // The error quotes the text shortened by utf8_prefix to 200.
        if (!value)
            return make_error("Argument \"" + key + "\" must be " + type_phrase(types) + ", got \"" +
                              std::string(utf8_prefix(text, 200)) + "\"");
        args[key] = std::move(*value);
    }
    // Required names are checked after conversion, so an argument filled from "_body" counts.
    // Non-string entries are ignored. Example: required ["path","mode"] with neither given yields
    // "Missing required argument(s): path, mode".
    if (input_schema.is_object() && input_schema.contains("required") && input_schema["required"].is_array()) {
        std::string missing;
        for (const json& r : input_schema["required"]) {
            if (!r.is_string() || args.contains(r.get<std::string>())) continue;
            missing += (missing.empty() ? "" : ", ") + r.get<std::string>();
        }
        if (!missing.empty()) return make_error("Missing required argument(s): " + missing);
    }
    return args;
}

namespace {

bool is_our_tag_name(std::string_view word) {
    // Any word with the "mcp__" prefix matches, whether or not such a tool is exposed.
    if (word.rfind(kToolPrefix, 0) == 0) return true;
    if (is_tool_name(word) || word == COMMAND_ALIAS || word == "tool_result") return true;
    for (std::string_view alias : SHELL_ALIASES)
        if (word == alias) return true;
    return false;
}

}  // namespace

// Only the "<" itself is rewritten, and every other byte is copied. After "<", an optional "/" is
// skipped and the following run of letters, digits, "_" and "-" is taken as the tag name.
std::string neutralise_tool_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '<') {
            out += text[i];
            continue;
        }
        size_t j = i + 1;
        if (j < text.size() && text[j] == '/') ++j;
        size_t end = j;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' ||
                                     text[end] == '-'))
            ++end;
        // Example: "</tool_result>" becomes "&lt;/tool_result>". "a < b" and "<div>" keep their
        // "<", because no name follows or the name is not ours.
        if (end > j && is_our_tag_name(text.substr(j, end - j))) out += "&lt;";
        else out += '<';
    }
    return out;
}

namespace {

// Missing or non-string members read as "", so a malformed part still yields a line. A part that
// is not an object yields "".
std::string describe_part(const json& part) {
    if (!part.is_object()) return "";
    const std::string type = part.value("type", "");
    auto str = [&](const json& obj, const char* key) {
        auto it = obj.find(key);
        return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (type == "text") return str(part, "text");
    if (type == "image" || type == "audio") {
        const std::string data = str(part, "data");
        // The size is estimated from the base64 text, so 400 characters of data report 300 bytes.
        // Padding is not subtracted.
        return "[" + type + " (" + str(part, "mimeType") + ", " + std::to_string(data.size() * 3 / 4) +
               " bytes) not shown]";
    }
    if (type == "resource_link") {
        std::string line = "Resource: " + str(part, "uri");
        if (std::string name = str(part, "name"); !name.empty()) line += " (" + name + ")";
        return line;
    }
    if (type == "resource" && part.contains("resource") && part["resource"].is_object()) {
        const json& r = part["resource"];
        if (r.contains("text") && r["text"].is_string()) return r["text"].get<std::string>();
        return "[resource " + str(r, "uri") + " (" + str(r, "mimeType") + ") not shown]";
    }
    return "[" + (type.empty() ? std::string("unknown") : type) + " content not shown]";
}

}  // namespace

// Only names with the "mcp__" prefix and a ".txt" ending are considered. Entries whose type, time
// or size cannot be read are skipped, and so are never removed. A listing error ends the listing
// early.
void prune_saved_results(const OverflowStore& store) {
    struct Saved {
        std::filesystem::path path;
        std::filesystem::file_time_type written;
        uintmax_t bytes;
    };
    std::vector<Saved> saved;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(store.dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kToolPrefix, 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0)
            continue;
        std::error_code e;
        if (!it->is_regular_file(e) || e) continue;
        const auto written = it->last_write_time(e);
        if (e) continue;
        const uintmax_t bytes = it->file_size(e);
        if (e) continue;
        saved.push_back({it->path(), written, bytes});
    }
    std::sort(saved.begin(), saved.end(), [](const Saved& a, const Saved& b) { return a.written > b.written; });
    const auto oldest = std::filesystem::file_time_type::clock::now() - store.lifetime;
    uintmax_t total = 0;
    // Bytes are summed over every file, kept or not, so once the total passes max_bytes every
    // older file goes too. With 50 as max_files, the 51st newest is removed however small and
    // fresh it is. Removal errors are ignored.
    for (size_t i = 0; i < saved.size(); ++i) {
        total += saved[i].bytes;
        const bool keep = i < store.max_files && total <= store.max_bytes && saved[i].written >= oldest;
        if (!keep) std::filesystem::remove(saved[i].path, ec);
    }
}

ToolResult render_result(const json& result, std::string_view tool_name, const OverflowStore& overflow) {
    if (!result.is_object()) return err("The MCP server answered a result that is not an object");
    std::string text;
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
        for (const json& part : *content) {
            std::string piece = describe_part(part);
            // Parts are separated by a line feed even when describe_part gave "" for one.
            if (!text.empty()) text += '\n';
            text += piece;
        }
    }
    if (text.empty() && result.contains("structuredContent"))
        text = result["structuredContent"].dump(-1, ' ', false, json::error_handler_t::replace);
    // Invalid UTF-8 is repaired before tags are neutralised and characters counted, so the count
    // and the cut below work on the repaired text.
    text = neutralise_tool_tags(utf8_lossy(text));
    const size_t chars = utf8_length(text);
    if (chars > kMaxResultChars) {
        std::string note;
        std::error_code ec;
        // A failure to create the folder is not reported here. It surfaces as the write failing,
        // whose error goes into the note.
        std::filesystem::create_directories(overflow.dir, ec);
        const auto path = overflow.dir / (std::string(tool_name) + "-" + secure_random_hex(6) + ".txt");
        auto saved = write_file_atomically(path, text);
        // Pruning runs after the write whether or not it succeeded, so a new file counts toward
        // the limits.
        prune_saved_results(overflow);
        if (saved)
            note = "\n[output truncated at " + std::to_string(kMaxResultChars) + " of " + std::to_string(chars) +
                   " characters; the whole output is saved in " + path.string() + ", read it with read_file]";
        else
            note = "\n[output truncated at " + std::to_string(kMaxResultChars) + " of " + std::to_string(chars) +
                   " characters; saving the whole output failed: " + saved.error() + "]";
        // The model gets the first kMaxResultChars characters plus the note, while the saved file
        // keeps the whole neutralised text.
        text = std::string(utf8_prefix(text, kMaxResultChars)) + note;
    }
    const auto is_error = result.find("isError");
    // Only a boolean true marks a failure. The text, truncated or not, still goes along with the
    // error message.
    if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>())
        return ToolResult{text, "The MCP tool reported an error", false};
    return ok(std::move(text));
}

}  // namespace zarn::mcp
