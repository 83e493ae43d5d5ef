#pragma once
// The body of a tool that takes a list of elements with attributes: the steps of a plan
// (`<step status="done">Find the config files</step>`) and the agents to start
// (`<agent name="tests" tools="read_file">Run the tests</agent>`).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarn {

struct MarkupElement {
    std::map<std::string, std::string> attributes;
    std::string text;  // trimmed; taken literally, tags included
};

// Reads `body` as a sequence of `<name attr="value" ...>text</name>` elements with nothing but
// white space around them. Attribute values are quoted with " or ' and taken literally; an
// element ends at the first closing tag of its name. Anything else is an error that names what
// is wrong and where, written for the model to correct its call: text outside the elements, an
// element of another name, an unclosed element, a repeated or unquoted attribute. An empty body
// yields no elements. Linear in the length of the body.
Result<std::vector<MarkupElement>> read_markup_elements(std::string_view body, std::string_view name);

// What a tool's body holds: a list of elements of one name, each with some of these attributes.
struct MarkupList {
    std::string_view tool;     // the tool's name, which begins every error
    std::string_view element;  // "step", "agent"
    size_t most = 0;           // at most this many elements
    std::vector<std::string_view> attributes;
    std::string_view example;  // an element as it should be written, for the error of an empty list
};

// Reads `body` as `list` describes it: one to `list.most` elements, with no attribute but those
// listed. Errors name the tool, the element by its number and what is wrong.
Result<std::vector<MarkupElement>> read_markup_list(std::string_view body, const MarkupList& list);

}  // namespace zarn
