/*
 * Builds the text block the model reads for one tool call: an opening tag with the tool's name and
 * status, the output verbatim, an optional error line, then the closing tag.
 */
#include "tools/result_format.h"

namespace zarn {

std::string format_result(std::string_view tool_name, const ToolResult& result) {
    const std::string_view status = result.success ? "SUCCESS" : "ERROR";
    std::string text;
    // Reserves for the output, name and error, plus slack for the fixed markup.
    text.reserve(result.output.size() + tool_name.size() + 64 +
                 (result.error ? result.error->size() : 0));
    text += "<tool_result tool=\"";
    text += tool_name;
    text += "\" status=\"";
    text += status;
    text += "\">\n";
    text += result.output;
    if (result.error) {
        text += "\nError: ";
        text += *result.error;
    }
    text += "\n</tool_result>";
    return text;
}

}  // namespace zarn
