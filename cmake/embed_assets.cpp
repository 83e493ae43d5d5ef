// Build-time helper: turns every file below a folder into one C++ source holding the bytes,
// their paths and their MIME types, so the program serves its page from memory.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Exact, case-sensitive match on the extension, so ".HTML" or any unlisted extension gets
// application/octet-stream.
static std::string mime_for(const fs::path& p) {
    const std::string ext = p.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    if (ext == ".ttf") return "font/ttf";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

int main(int argc, char** argv) {
    // Needs exactly the folder and the output path; otherwise it exits with 2.
    if (argc != 3) {
        std::cerr << "usage: embed_assets <folder> <output.cpp>\n";
        return 2;
    }
    const fs::path root = argv[1];
    std::vector<fs::path> files;
    // Regular files at any depth; folders and other entries are skipped.
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // A fixed order makes the generated text identical for unchanged input, which the comparison
    // before writing relies on.
    std::sort(files.begin(), files.end());
    std::ostringstream out;
    out << "#include \"shell/embedded_assets.h\"\n#include <cstring>\nnamespace zarn {\nnamespace {\n";
    for (size_t i = 0; i < files.size(); ++i) {
        std::ifstream in(files[i], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Each file becomes kData<i>, its bytes as decimal numbers 24 per line, ending in an extra
        // 0 so an empty file still gives a non-empty array; that 0 is left out of the size.
        out << "const unsigned char kData" << i << "[] = {";
        for (size_t k = 0; k < bytes.size(); ++k) {
            if (k % 24 == 0) out << "\n";
            out << static_cast<int>(static_cast<unsigned char>(bytes[k])) << ",";
        }
        out << "0};\n";
    }
    out << "const EmbeddedAsset kAssets[] = {\n";
    for (size_t i = 0; i < files.size(); ++i) {
        // Relative path with forward slashes, e.g. <folder>/css/app.css becomes "css/app.css", the
        // key find_embedded_asset matches.
        const std::string rel = fs::relative(files[i], root).generic_string();
        const auto size = fs::file_size(files[i]);
        out << "  {\"" << rel << "\", \"" << mime_for(files[i])
            << "\", std::string_view(reinterpret_cast<const char*>(kData" << i << "), " << size
            << ")},\n";
    }
    // The generated lookup walks all assets in order, compares paths exactly and returns nullptr
    // when none matches.
    out << "};\n}  // namespace\n"
        << "const EmbeddedAsset* find_embedded_asset(std::string_view path) {\n"
        << "  for (const auto& a : kAssets) if (a.path == path) return &a;\n"
        << "  return nullptr;\n}\n}  // namespace zarn\n";
    const std::string text = out.str();
    // Leave the output alone when nothing changed, so the build does not recompile it.
    std::ifstream old(argv[2], std::ios::binary);
    // A missing output file reads as empty, so it is always written.
    std::string previous((std::istreambuf_iterator<char>(old)), {});
    if (previous != text) std::ofstream(argv[2], std::ios::binary) << text;
    return 0;
}
