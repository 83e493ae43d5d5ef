/*
 * Scans a tool body as a flat list of named elements with quoted attributes, by hand and without a
 * general markup parser. read_markup_elements moves one position through the body: it skips white
 * space between elements, reads the attributes of each opening tag, then finds the matching
 * closing tag and trims the text. read_markup_list runs it and then checks the count and the
 * attribute names a given tool allows. Each error numbers the element from 1 so the model can find
 * it.
 */
#include "agent/markup_elements.h"

#include <algorithm>

#include "common/unicode_text.h"
#include "common/utf8.h"

namespace zarn {

namespace {

constexpr size_t npos = std::string_view::npos;

// ASCII only, used inside tags; the space between elements goes through the Unicode trim instead.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A name starts with a letter or underscore; digits and '-' may follow.
bool is_name_char(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return first ? letter : letter || (c >= '0' && c <= '9') || c == '-';
}

// Where a tag name ends: the character after `<name` must end the name.
bool ends_name(std::string_view text, size_t at) {
    return at >= text.size() || is_ascii_space(text[at]) || text[at] == '>' || text[at] == '/';
}

// A few characters of `text` from `at`, quoted, to say where something went wrong.
std::string excerpt(std::string_view text, size_t at) {
    // The excerpt is cut by utf8_prefix so that a multi-byte character is not split, and an
    // ellipsis marks that more follows.
    const std::string_view rest = text.substr(at);
    const std::string_view shown = utf8_prefix(rest, 40);
    return "\"" + std::string(shown) + (shown.size() < rest.size() ? "…" : "") + "\"";
}

}  // namespace

Result<std::vector<MarkupElement>> read_markup_elements(std::string_view body, std::string_view name) {
    std::vector<MarkupElement> elements;
    const std::string open = "<" + std::string(name);
    const std::string close = "</" + std::string(name) + ">";
    const std::string tag = "<" + std::string(name) + ">";
    size_t pos = 0;
    while (true) {
        // pos jumps past leading white space; an all-space or empty rest puts it at the end, so an
        // empty body yields no elements.
        pos = body.size() - trim_left_unicode_space(body.substr(pos)).size();
        if (pos >= body.size()) break;
        // For the second step element this reads "<step> element 2".
        const std::string where = tag + " element " + std::to_string(elements.size() + 1);
        // The name must end right after "<name", so "<steps>" is not taken for a "<step" element.
        if (body.compare(pos, open.size(), open) != 0 || !ends_name(body, pos + open.size())) {
            if (body[pos] == '<') return make_error("Only " + tag + " elements belong here, not " + excerpt(body, pos));
            return make_error("Text outside the " + tag + " elements: " + excerpt(body, pos));
        }
        pos += open.size();

        MarkupElement element;
        bool self_closed = false;
        while (true) {
            while (pos < body.size() && is_ascii_space(body[pos])) ++pos;
            if (pos >= body.size()) return make_error("The opening tag of " + where + " has no closing >");
            if (body[pos] == '>') {
                ++pos;
                break;
            }
            // "/>" ends the tag with no text and no closing tag to look for.
            if (body.compare(pos, 2, "/>") == 0) {
                pos += 2;
                self_closed = true;
                break;
            }
            const size_t name_start = pos;
            if (!is_name_char(body[pos], true)) return make_error("Unexpected " + excerpt(body, pos) + " in the tag of " + where);
            while (pos < body.size() && is_name_char(body[pos], false)) ++pos;
            const std::string attribute(body.substr(name_start, pos - name_start));
            while (pos < body.size() && is_ascii_space(body[pos])) ++pos;
            if (pos >= body.size() || body[pos] != '=')
                return make_error("The attribute " + attribute + " of " + where + " needs a quoted value: " + attribute + "=\"...\"");
            ++pos;
            while (pos < body.size() && is_ascii_space(body[pos])) ++pos;
            if (pos >= body.size() || (body[pos] != '"' && body[pos] != '\''))
                return make_error("The attribute " + attribute + " of " + where + " needs a quoted value: " + attribute + "=\"...\"");
            // There are no escapes: the value runs to the next quote of the same kind, so
            // title='say "hi"' keeps its double quotes.
            const char quote = body[pos++];
            const size_t end = body.find(quote, pos);
            if (end == npos) return make_error("The value of " + attribute + " in " + where + " has no closing quote");
            // emplace refuses a name already present, which is how a repeated attribute is caught.
            if (!element.attributes.emplace(attribute, std::string(body.substr(pos, end - pos))).second)
                return make_error(where + " names the attribute " + attribute + " twice");
            pos = end + 1;
        }

        if (!self_closed) {
            const size_t end = body.find(close, pos);
            if (end == npos) return make_error(where + " is not closed with " + close);
            // An element that runs into the next one's opening tag lost its closing tag.
            for (size_t next = body.find(open, pos); next != npos && next < end; next = body.find(open, next + 1)) {
                if (ends_name(body, next + open.size()))
                    return make_error(where + " is not closed with " + close + " before the next one begins");
            }
            element.text = std::string(trim_unicode_space(body.substr(pos, end - pos)));
            // pos moves past the closing tag, so the next round begins right after this element.
            pos = end + close.size();
        }
        elements.push_back(std::move(element));
    }
    return elements;
}

Result<std::vector<MarkupElement>> read_markup_list(std::string_view body, const MarkupList& list) {
    const std::string tool(list.tool), tag = "<" + std::string(list.element) + ">";
    auto elements = read_markup_elements(body, list.element);
    if (!elements) return make_error(tool + ": " + elements.error());
    // An empty list is an error here even though read_markup_elements accepts it.
    if (elements->empty()) return make_error(tool + " needs at least one " + tag + " element: " + std::string(list.example));
    // With most left at 0, every non-empty list is refused.
    if (elements->size() > list.most)
        return make_error(tool + " takes at most " + std::to_string(list.most) + " " + tag + " elements, not " +
                          std::to_string(elements->size()));
    std::string known;
    // known joins the allowed names with ", " for the error message.
    for (std::string_view a : list.attributes) known += (known.empty() ? "" : ", ") + std::string(a);
    for (size_t i = 0; i < elements->size(); ++i) {
        // Only names are checked here; values are not looked at.
        for (const auto& [attribute, value] : (*elements)[i].attributes) {
            if (std::find(list.attributes.begin(), list.attributes.end(), attribute) == list.attributes.end())
                return make_error(tool + ": " + tag + " element " + std::to_string(i + 1) + " has an attribute it does not know: " +
                                  attribute + " (only " + known + ")");
        }
    }
    return elements;
}

}  // namespace zarn
