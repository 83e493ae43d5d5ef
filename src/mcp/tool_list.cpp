/*
 * Turns a server's tool entries into ToolInfo records, gives each one a unique exposed name and
 * writes the MCP tools section of the prompt. read_tool checks each entry against the name,
 * description and schema limits. It records the first reason a tool is refused and fingerprints
 * the full description and schema. assign_exposed_names then settles name clashes across all tools
 * at once. prompt_entry and prompt_section render the result, passing every server text through
 * prompt_text, which turns control and direction characters into spaces and ends over-long text
 * with "…".
 */
#include "mcp/tool_list.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/unicode_text.h"
#include "common/utf8.h"
#include "mcp/mcp_values.h"

namespace zarn::mcp {

using nlohmann::json;

namespace {

// Characters that could break the prompt's layout or hide what the text says: controls, the
// Unicode line and paragraph separators and the bidirectional controls.
bool is_blanked(char32_t c) {
    // c < 0x20 includes tab and newline, so a multi-line text becomes one line. The other ranges
    // are DEL with the C1 controls, the line and paragraph separators, the Arabic letter mark, the
    // left-to-right and right-to-left marks, the embeddings and overrides, and the isolates.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x061c ||
           c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

std::string json_text(const json& value) {
    // error_handler_t::replace turns invalid UTF-8 inside strings into replacement characters
    // instead of throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// How many values of an enum the prompt shows, and how long each may be.
constexpr size_t kMaxEnumValues = 20;
constexpr size_t kMaxEnumValueChars = 64;
constexpr size_t kMaxTypeChars = 32;
constexpr size_t kMaxArgumentDescriptionChars = 300;

// A missing or non-string type shows as "any". An array joins up to 8 string entries with " or ",
// so ["string","null"] gives "string or null"; non-strings in it are skipped.
std::string type_text(const json& property) {
    if (!property.is_object()) return "any";
    auto it = property.find("type");
    if (it == property.end()) return "any";
    if (it->is_string()) return prompt_text(it->get<std::string>(), kMaxTypeChars);
    if (!it->is_array()) return "any";
    std::string out;
    size_t shown = 0;
    for (const json& t : *it) {
        if (!t.is_string()) continue;
        // Only string entries are counted, so the ninth string ends the list.
        if (++shown > 8) break;
        if (!out.empty()) out += " or ";
        out += prompt_text(t.get<std::string>(), kMaxTypeChars);
    }
    return out.empty() ? "any" : out;
}

// The text begins with ", one of " so that it follows the type inside the parentheses; an absent
// or empty enum adds nothing.
std::string enum_text(const json& property) {
    if (!property.is_object()) return "";
    auto it = property.find("enum");
    if (it == property.end() || !it->is_array() || it->empty()) return "";
    std::string out = ", one of ";
    size_t shown = 0;
    for (const json& v : *it) {
        // After 20 values an ellipsis stands for the rest; with exactly 20 values nothing is
        // added.
        if (shown == kMaxEnumValues) {
            out += ", …";
            break;
        }
        if (shown++) out += ", ";
        // Strings are quoted; other values are shown as JSON, such as 3 or true.
        out += v.is_string() ? "\"" + prompt_text(v.get<std::string>(), kMaxEnumValueChars) + "\""
                             : prompt_text(json_text(v), kMaxEnumValueChars);
    }
    return out;
}

std::string with_suffix(const std::string& base, const std::string& suffix) {
    // Cuts base so that base, "_" and the suffix together fit in kMaxToolNameLength bytes. With a
    // limit of 64 and a 6-character suffix, base would keep 57 bytes.
    const size_t room = kMaxToolNameLength - 1 - suffix.size();
    return (base.size() > room ? base.substr(0, room) : base) + "_" + suffix;
}

}  // namespace

std::string prompt_text(std::string_view text, size_t max_chars) {
    // Invalid UTF-8 is replaced first, so the decoding below sees valid text.
    const std::string valid = utf8_lossy(text);
    std::string line;
    line.reserve(std::min(valid.size(), max_chars * 4));
    // Past this many bytes the cut below keeps nothing more, so the rest need not be read.
    const size_t enough = max_chars * 4 + 4;
    for (size_t i = 0; i < valid.size() && line.size() < enough;) {
        const Utf8Char ch = utf8_decode_at(valid, i);
        // A zero length counts as one byte, so the loop always moves forward.
        const size_t length = ch.length ? ch.length : 1;
        if (is_blanked(ch.code_point)) {
            // A run of blanked characters collapses to one space, so "a\r\nb" becomes "a b".
            if (line.empty() || line.back() != ' ') line += ' ';
        } else {
            line.append(valid, i, length);
        }
        i += length;
    }
    std::string out = neutralise_tool_tags(line);
    if (utf8_length(out) <= max_chars) return out;
    // Longer text keeps max_chars − 1 characters plus "…", so the result is exactly max_chars
    // long. For example, 10 gives 9 characters and the ellipsis.
    return std::string(utf8_prefix(out, max_chars > 0 ? max_chars - 1 : 0)) + "…";
}

// Accepts only ASCII letters, digits and "_", not starting with a digit, so every accepted name
// can stand as a tag in the prompt. "path_2" passes; "2path" and "file-name" do not.
bool is_argument_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxArgumentNameChars) return false;
    if (name[0] >= '0' && name[0] <= '9') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// Answers nullopt only for a non-object entry or one without a non-empty string name. Every other
// entry yields a ToolInfo, perhaps with refused set, so a refused tool is still listed with its
// reason.
std::optional<ToolInfo> read_tool(const std::string& server, const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
        return std::nullopt;
    ToolInfo info;
    info.server = server;
    const std::string& own_name = name->get_ref<const std::string&>();
    // An over-long name is cut, marked with "…" and the tool refused.
    if (utf8_length(own_name) > kMaxToolNameChars) {
        info.name = std::string(utf8_prefix(own_name, kMaxToolNameChars)) + "…";
        info.refused =
            "Its name is longer than " + std::to_string(kMaxToolNameChars) + " characters";
    } else {
        info.name = own_name;
    }

    std::string description;
    if (auto d = entry.find("description"); d != entry.end() && d->is_string())
        description = utf8_lossy(d->get<std::string>());
    // A missing or non-object inputSchema counts as {"type":"object"}.
    json schema = json{{"type", "object"}};
    if (auto s = entry.find("inputSchema"); s != entry.end() && s->is_object()) schema = *s;
    // The fingerprint covers everything the server sent, also what the limits below cut away:
    // a change anywhere asks for approval again.
    info.fingerprint = tool_fingerprint(description, schema);

    const size_t description_chars = utf8_length(description);
    if (description_chars > kMaxDescriptionChars)
        description = std::string(utf8_prefix(description, kMaxDescriptionChars)) +
                      " [description cut at " + std::to_string(kMaxDescriptionChars) + " of " +
                      std::to_string(description_chars) + " characters]";
    info.description = std::move(description);

    const size_t schema_bytes = json_text(schema).size();
    if (schema_bytes > kMaxSchemaBytes) {
        // Only the first reason is kept; later limits never overwrite it.
        if (info.refused.empty())
            info.refused = "Its input schema is " + std::to_string(schema_bytes) +
                           " bytes of JSON, more than the " + std::to_string(kMaxSchemaBytes) +
                           " allowed";
        // A schema that is too large is replaced before it is stored, so the prompt never renders
        // it.
        schema = json{{"type", "object"}};
    } else if (auto props = schema.find("properties");
               props != schema.end() && props->is_object()) {
        // Stops at the first bad argument name; the schema itself is kept as sent.
        for (auto& [key, value] : props->items()) {
            if (is_argument_name(key)) continue;
            if (info.refused.empty())
                info.refused = "Its argument name \"" + prompt_text(key, kMaxArgumentNameChars) +
                               "\" cannot be written as a tag (letters, digits and \"_\", not "
                               "starting with a digit, "
                               "up to " +
                               std::to_string(kMaxArgumentNameChars) + " characters)";
            break;
        }
    }
    info.input_schema = std::move(schema);
    return info;
}

// Groups tools by exposed_tool_name. A name held by one tool goes to that tool. In a clash, only
// the tool whose own name passed through unchanged keeps the name, and the others get a hash
// suffix.
void assign_exposed_names(std::vector<ToolInfo>& tools) {
    std::map<std::string, std::vector<size_t>> by_name;
    for (size_t i = 0; i < tools.size(); ++i)
        by_name[exposed_tool_name(tools[i].server, tools[i].name)].push_back(i);
    std::set<std::string> taken;
    std::vector<size_t> renamed;
    for (const auto& [name, members] : by_name) {
        if (members.size() == 1) {
            tools[members[0]].exposed_name = name;
            taken.insert(name);
            continue;
        }
        for (size_t i : members) {
            // Names are unique within a list, so at most one of them came through unchanged.
            if (exposed_tool_name(tools[i].server, "") + tools[i].name == name) {
                tools[i].exposed_name = name;
                taken.insert(name);
            } else {
                renamed.push_back(i);
            }
        }
    }
    // Renamed tools are sorted by their own names before suffixes are chosen, so that order
    // decides which tool wins a free suffix.
    std::sort(renamed.begin(), renamed.end(),
              [&](size_t a, size_t b) { return tools[a].name < tools[b].name; });
    for (size_t i : renamed) {
        const std::string base = exposed_tool_name(tools[i].server, tools[i].name);
        const std::string hash = stable_hash(tools[i].name);
        // Tries a 6-character hash prefix, then the full hash, then the 12-character prefix with a
        // counter starting at 2, until the name is not yet taken.
        std::string name = with_suffix(base, hash.substr(0, 6));
        if (taken.count(name)) name = with_suffix(base, hash);
        for (int n = 2; taken.count(name); ++n)
            name = with_suffix(base, hash.substr(0, 12) + std::to_string(n));
        tools[i].exposed_name = name;
        taken.insert(name);
    }
}

// Writes the tool line, its arguments with type, required flag and enum, and an example call with
// one child tag per argument. A tool x with the argument path gives "<x><path>...</path></x>".
std::string prompt_entry(const ToolInfo& t) {
    std::string out =
        "- " + t.exposed_name + ": " +
        (t.description.empty() ? std::string("(no description)")
                               : prompt_text(t.description, kMaxDescriptionChars + 64)) +
        "\n";
    std::string args, example;
    // A schema that is not an object, or whose properties or required member has the wrong type,
    // yields no arguments or no required flags rather than an error.
    const json props = t.input_schema.is_object()
                           ? t.input_schema.value("properties", json::object())
                           : json::object();
    const json required = t.input_schema.is_object()
                              ? t.input_schema.value("required", json::array())
                              : json::array();
    if (props.is_object()) {
        for (auto& [name, p] : props.items()) {
            // A tool with another kind of name is refused before it gets here; this keeps the
            // prompt clean even if one is not.
            if (!is_argument_name(name)) continue;
            const bool needed = required.is_array() && std::find(required.begin(), required.end(),
                                                                 json(name)) != required.end();
            if (!args.empty()) args += "; ";
            args += name + " (" + type_text(p) + (needed ? ", required" : "") + enum_text(p) + ")";
            if (p.is_object() && p.contains("description") && p["description"].is_string())
                args += " - " + prompt_text(p["description"].get<std::string>(),
                                            kMaxArgumentDescriptionChars);
            example += "<" + name + ">...</" + name + ">";
        }
    }
    out += "  Arguments: " + (args.empty() ? std::string("none") : args) + "\n";
    out += "  Example: <" + t.exposed_name + ">" + example + "</" + t.exposed_name + ">\n";
    return out;
}

std::string prompt_section(const std::vector<ToolInfo>& tools) {
    // With no tools the section is empty, so the prompt gets no heading.
    if (tools.empty()) return "";
    std::string out =
        "\n\n## MCP TOOLS\nThese tools come from MCP servers the user added. Call them like the "
        "tools above: the "
        "tool name is the tag and each argument is a child tag (write arrays and objects as "
        "JSON).\n";
    for (const auto& t : tools) out += prompt_entry(t);
    return out;
}

}  // namespace zarn::mcp
