// Which file a clicked citation may open: only documents the index reads, inside its folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "knowledge/knowledge_open.h"
#include "knowledge/knowledge_text.h"
#include "support/test_home.h"

using namespace zarn;
using namespace zarn::knowledge;
using namespace zarn::test;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders first, so nested paths such as notes/plan.md or .git/config
// can be written in one call; binary mode writes the text's bytes unchanged.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// Each case pairs a path with either the real path file_to_open must return or a piece of the
// refusal it must give. The folder holds a plain document, an executable script, a script with no
// execute bit, excluded folders and two symbolic links.
TEST(KnowledgeOpen, OpensOnlyIndexedDocumentsInsideAFolder) {
    TempDir docs, elsewhere;
    // The root is made canonical so the expected strings match the resolved real paths that
    // file_to_open returns. Without it, a temporary folder reached through a symbolic link would
    // make every success case differ.
    const fs::path root = fs::canonical(docs.path());
    write(root / "notes" / "plan.md", "plan");
    write(root / "report.pdf", "%PDF");
    write(root / "run", "#!/bin/sh\n");
    write(root / "tool.sh", "#!/bin/sh\n");
    // Only tool.sh gets the owner execute bit, so it is refused as a program. The script "run",
    // which lacks the bit, is refused for a different reason: it is not a document the index
    // reads.
    fs::permissions(root / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
    write(root / ".git" / "config", "[core]");
    write(root / "node_modules" / "dep.md", "dep");
    write(root / "drafts" / "old.md", "old");
    write(elsewhere.path() / "secret.md", "secret");
    // link.md sits inside the root but resolves to a file in another folder, so it is refused as
    // outside a knowledge folder. alias.md on the next line resolves inside the root and opens as
    // plan.md.
    fs::create_symlink(elsewhere.path() / "secret.md", root / "link.md");
    fs::create_symlink(root / "notes" / "plan.md", root / "notes" / "alias.md");
    // The default excludes cover .git and node_modules, as the refusals below show; "drafts" is
    // added for this folder only.
    std::vector<std::string> exclude = default_excludes();
    exclude.push_back("drafts");
    // An empty "include" list does not narrow the folder, since plan.md and report.pdf both open
    // under it; compare only_pdfs below.
    const nlohmann::json listed{{"folders", {{{"path", root.string()}, {"include", nlohmann::json::array()}, {"exclude", exclude}}}}};

    const struct {
        fs::path path;
        std::string opened;  // the real path, or a piece of the refusal
    } cases[] = {
        {root / "notes" / "plan.md", (root / "notes" / "plan.md").string()},
        {root / "notes" / ".." / "report.pdf", (root / "report.pdf").string()},
        {root / "notes" / "alias.md", (root / "notes" / "plan.md").string()},
        {root / "link.md", "is not in a knowledge folder"},
        {elsewhere.path() / "secret.md", "is not in a knowledge folder"},
        {root / "run", "is not one of the documents indexed"},
        {root / "tool.sh", "is a program"},
        {root / ".git" / "config", "is not one of the documents indexed"},
        {root / "node_modules" / "dep.md", "is not one of the documents indexed"},
        {root / "drafts" / "old.md", "is not one of the documents indexed"},
        {root / "notes", "is not a file"},
        {root / "gone.md", "does not exist"},
        {"notes/plan.md", "absolute path"},
        {"", "path is missing"},
    };
    for (const auto& c : cases) {
        auto file = file_to_open(listed, c.path.string());
        // Every real path here is absolute and starts with '/', while no refusal piece does, so
        // the first character tells an expected success from an expected refusal.
        if (c.opened.front() == '/') {
            ASSERT_TRUE(file) << c.path << ": " << file.error();
            EXPECT_EQ(*file, c.opened) << c.path;
        } else {
            // The streamed *file is only evaluated when the assertion fails, and then it shows the
            // path that should have been refused.
            ASSERT_FALSE(file) << c.path << " opened as " << *file;
            EXPECT_NE(file.error().find(c.opened), std::string::npos) << c.path << ": " << file.error();
        }
    }
    // A folder's include patterns narrow what it reads, and so what opens.
    const nlohmann::json only_pdfs{{"folders", {{{"path", root.string()}, {"include", {"*.pdf"}}, {"exclude", exclude}}}}};
    EXPECT_TRUE(file_to_open(only_pdfs, (root / "report.pdf").string()));
    EXPECT_FALSE(file_to_open(only_pdfs, (root / "notes" / "plan.md").string()));
    // A settings object with no "folders" key has nothing to read, so nothing opens.
    EXPECT_FALSE(file_to_open(nlohmann::json::object(), (root / "notes" / "plan.md").string()));
}

// A space, '#', '?' and '%' are percent-encoded because each would otherwise change how the URI
// splits into path, fragment and query. Non-ASCII text is encoded byte by byte as UTF-8, so each
// two-byte letter becomes two escapes; the slashes stay.
TEST(KnowledgeOpen, FileUriEncodesWhatWouldChangeThePath) {
    EXPECT_EQ(file_uri("/home/ann/notes/plan.md"), "file:///home/ann/notes/plan.md");
    EXPECT_EQ(file_uri("/a b/#1?%/été.md"), "file:///a%20b/%231%3F%25/%C3%A9t%C3%A9.md");
}
