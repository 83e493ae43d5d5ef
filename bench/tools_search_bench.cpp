// search_files against ripgrep and list_files against find, on one generated source tree, in one
// run, with the result sets compared. Prints wall-clock medians and their ratios.
//   build-bench/bench/tools_search_bench [files=4000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/file_tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a shell command and returns all it writes to standard output, read in 64 KiB chunks until
// fread returns zero; the exit status from pclose is dropped.
std::string run(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[65536];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// Splits text on newlines into a sorted set and skips empty lines, so duplicates collapse and the
// comparisons below ignore order and repetition.
std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.insert(l);
    return out;
}

// Calls f `runs` times (seven by default) and returns the middle time after sorting; with seven
// runs that is the fourth, so one slow outlier such as a cold first run does not move the figure.
template <class F>
double median_ms(F&& f, int runs = 7) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Tree size from the first argument, else 4000 files.
    const int files = argc > 1 ? std::atoi(argv[1]) : 4000;
    // The process id in the folder name keeps simultaneous runs from sharing a tree.
    const fs::path root = fs::temp_directory_path() / ("zarn-search-bench-" + std::to_string(getpid()));
    // A fixed seed on std::mt19937 gives the same extensions and contents on every run.
    std::mt19937 rng(7);
    const char* exts[] = {"ts", "js", "py", "md", "tsx", "jsx", "json", "txt", "TS", "cpp"};
    for (int i = 0; i < files; ++i) {
        // Files spread over 40 pkg folders of 7 mod folders each; file 123 goes to pkg3/mod4.
        fs::path dir = root / ("pkg" + std::to_string(i % 40)) / ("mod" + std::to_string(i % 7));
        if (i % 50 == 0) dir = root / "node_modules" / ("dep" + std::to_string(i));
        // Checked after node_modules, so dist wins when both apply: files 0 and 3050 (50 × 61)
        // land in dist.
        if (i % 61 == 0) dir = root / "dist";
        fs::create_directories(dir);
        // Besides the seven searched extensions, "TS", "txt" and "cpp" fall outside the
        // case-sensitive rg globs below.
        std::ofstream out(dir / ("file" + std::to_string(i) + "." + exts[rng() % 10]));
        for (int l = 0; l < 120; ++l) {
            out << "const value" << l << " = compute(" << rng() % 1000 << ");";
            // A rare needle, so the result stays under the 100-line limit for a fair comparison.
            if (rng() % 9000 == 0) out << " // TODO NeedleMarker here";
            out << "\n";
        }
    }
    const std::string cwd = root.string();
    // ripgrep with the same rules: literal, case-insensitive, the seven extensions (case-sensitive
    // globs), the same ignored folders, hidden files included, no .gitignore handling.
    const std::string rg = "cd " + cwd + " && rg -i -F --no-ignore --hidden -n --no-heading "
                           "-g '*.ts' -g '*.js' -g '*.py' -g '*.md' -g '*.tsx' -g '*.jsx' -g '*.json' "
                           "-g '!node_modules' -g '!.git' -g '!dist' needlemarker . | sed 's|^\\./||'";
    std::set<std::string> ours_found, rg_found;
    for (auto& l : lines(zarn::search_files(cwd, "needlemarker").output)) {
        // "path:line: trimmed text" against ripgrep's "path:line:text".
        auto second = l.find(':', l.find(':') + 1);
        // Keeps the text up to the second colon, e.g. "pkg3/mod4/file123.ts:57: const …" becomes
        // "pkg3/mod4/file123.ts:57"; with no second colon find gives npos and the whole line is
        // kept.
        ours_found.insert(l.substr(0, second));
    }
    // ripgrep's lines with the leading "./" already removed by sed, cut to the same path:line key.
    for (auto& l : lines(run(rg))) {
        auto second = l.find(':', l.find(':') + 1);
        rg_found.insert(l.substr(0, second));
    }
    // Timed only after the result sets are taken, so each timed call repeats the full search.
    const double ours_search = median_ms([&] { zarn::search_files(cwd, "needlemarker"); });
    const double rg_search = median_ms([&] { run(rg); });

    // Paths of every regular file outside node_modules, .git, dist and build, with "./" removed
    // and sorted.
    const std::string find = "cd " + cwd + " && find . -type f -not -path '*node_modules*' -not -path '*/.git/*' "
                             "-not -path '*/dist/*' -not -path '*/build/*' | sed 's|^\\./||' | sort";
    auto ours_list = lines(zarn::list_files(cwd, ".", "").output);
    const double ours_listing = median_ms([&] { zarn::list_files(cwd, ".", ""); });
    const double find_listing = median_ms([&] { run(find); });

    std::printf("tree: %d files\n", files);
    // "NO" marks differing path:line sets; the count shown is of this program's matches.
    std::printf("search_files %.1f ms, rg %.1f ms, ratio %.2f, same results: %s (%zu lines)\n", ours_search,
                rg_search, ours_search / rg_search, ours_found == rg_found ? "yes" : "NO", ours_found.size());
    // find's count comes from one more run of the command.
    std::printf("list_files   %.1f ms, find %.1f ms, ratio %.2f (list_files stops at 300 entries; find lists %zu)\n",
                ours_listing, find_listing, ours_listing / find_listing, lines(run(find)).size());
    fs::remove_all(root);
    // A nonzero exit when the two result sets differ.
    return ours_found == rg_found ? 0 : 1;
}
