#pragma once
// A small PDF with one page per text (an empty text makes a page without any), for tests of
// what reads PDFs.
#include <string>
#include <vector>

namespace zarn::test {

std::string tiny_pdf(const std::vector<std::string>& pages, const std::string& extra_trailer = "");

}  // namespace zarn::test
