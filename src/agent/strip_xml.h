#pragma once
// Cleans a finished answer for the conversation history and for speech.
#include <span>
#include <string>
#include <string_view>

namespace zarn {

// Removes, in this order: every complete block of each suppressed tag (name by name, each block
// ending at the first closing tag of its name; an unclosed block is left alone); every remaining
// closing tag of lower-case letters, digits, '_' and '-'; every remaining opening tag of that
// alphabet, with or without attributes (the text between tags stays). Then turns three or more
// line feeds in a row into two and trims white space at both ends. Tags starting with a capital
// letter or a digit, and text such as "a < b", are left alone. Linear in the length of `text`.
// `extra_tags` are suppressed as well, after the built-in ones: the tools that exist only for a
// run (the MCP servers' "mcp__..." tools).
std::string strip_xml(std::string_view text, std::span<const std::string> extra_tags = {});

}  // namespace zarn
