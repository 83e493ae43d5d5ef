// The search of KnowledgeIndex: the words as typed, ranked by BM25 with weights the index
// already knows; parts of words through the whole terms that hold them; and, when the
// passages have vectors, their nearness to the query; fused by reciprocal rank.
#include <algorithm>
#include <cctype>
#include <future>
#include <sstream>

#include "common/sqlite_statement.h"
#include "common/utf8.h"
#include "knowledge/knowledge_index.h"
#include "knowledge/knowledge_rank.h"
#include "knowledge/knowledge_vectors.h"

namespace zarn::knowledge {

using sql::Statement;

namespace {

// The words of a query, each quoted for FTS5 so nothing the user types is read as its syntax.
std::vector<std::string> query_words(const std::string& query) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) words.push_back(word);
        word.clear();
    };
    for (unsigned char c : query) {
        if (c >= 0x80 || std::isalnum(c) || c == '_') word += static_cast<char>(c);
        else flush();
    }
    flush();
    if (words.size() > 32) words.resize(32);
    return words;
}

std::string quoted(const std::string& word) { return "\"" + word + "\""; }

std::string joined(const std::vector<std::string>& words, const char* glue) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : glue) + quoted(w);
    return out;
}

std::string join_groups(const std::vector<std::string>& groups, const char* glue) {
    std::string out;
    for (const auto& g : groups) out += (out.empty() ? "" : glue) + g;
    return out;
}

// How many whole terms stand in for one part of a word, and how many phrases for one word.
constexpr size_t kTermsPerPart = 16;
constexpr size_t kPhrasesPerWord = 32;


// How many passages each ranking gives.
constexpr int kRankDepth = 100;

}  // namespace

std::vector<std::string> KnowledgeIndex::partial_groups(const std::vector<std::string>& words,
                                                        std::vector<std::vector<std::string>>& phrases_of) const {
    Statement holders(reader_, "SELECT t.term FROM term_grams g JOIN terms t ON t.id = g.rowid WHERE g.term LIKE ?1 LIMIT 2000");
    if (!holders) return {};
    std::vector<std::string> groups;
    for (const std::string& word : words) {
        // The word's parts as the index's tokenizer cuts and folds them.
        std::vector<std::vector<std::string>> choices;
        for (const std::string& part : query_tokenizer_->terms(word)) {
            if (utf8_length(part) < 3) {
                choices.push_back({part});
                continue;
            }
            std::vector<std::string> terms;
            holders.bind(1, "%" + part + "%");
            while (holders.step() == SQLITE_ROW) terms.push_back(holders.text(0));
            holders.reset();
            if (terms.empty()) {
                // No term holds this part, so the word cannot match.
                choices.clear();
                break;
            }
            // The closest terms first: the part itself when it is one, then the shortest.
            std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
            if (terms.size() > kTermsPerPart) terms.resize(kTermsPerPart);
            choices.push_back(std::move(terms));
        }
        if (choices.empty()) continue;
        std::vector<std::string> phrases{""};
        for (const auto& choice : choices) {
            std::vector<std::string> next;
            for (const auto& phrase : phrases)
                for (const auto& term : choice)
                    if (next.size() < kPhrasesPerWord) next.push_back(phrase.empty() ? term : phrase + " " + term);
            phrases = std::move(next);
        }
        groups.push_back("(" + joined(phrases, " OR ") + ")");
        phrases_of.push_back(std::move(phrases));
    }
    return groups;
}


std::vector<std::pair<double, int64_t>> KnowledgeIndex::rank_words(const std::string& match, const std::vector<double>& weights,
                                                                   const std::string& folder, bool ranked, int64_t total) const {
    // FTS5 knows the table by its name only, alias or not. The folder join is made only when a
    // folder is asked for, since it runs for every match before the sort.
    const std::string sql =
        (folder.empty() ? std::string("SELECT rowid, zarn_rank(passage_words, ?3) AS score FROM passage_words WHERE passage_words MATCH ?1")
                        : std::string("SELECT p.id, zarn_rank(passage_words, ?3) AS score FROM passage_words JOIN passages p ON p.id = "
                                      "passage_words.rowid JOIN files f ON f.id = p.file_id WHERE passage_words MATCH ?1 AND f.folder = ?2")) +
        " AND passage_words.rowid BETWEEN ?4 AND ?5" + (ranked ? " ORDER BY score" : "") + " LIMIT " + std::to_string(kRankDepth);
    auto part = [&](sqlite3* db, int64_t from, int64_t to) {
        std::vector<std::pair<double, int64_t>> out;
        Statement s(db, sql.c_str());
        if (!s) return out;
        s.bind(1, match).bind_blob(3, weights.data(), weights.size() * sizeof(double)).bind(4, from).bind(5, to);
        if (!folder.empty()) s.bind(2, folder);
        while (s.step() == SQLITE_ROW) out.emplace_back(ranked ? s.real(1) : static_cast<double>(out.size()), s.integer(0));
        return out;
    };
    int64_t low = 0, high = INT64_MAX;
    if (ranked && total > options_.split_above && !searchers_.empty()) {
        // Apart, so each is one step down the table's tree rather than a walk through it.
        Statement bounds(reader_, "SELECT (SELECT min(id) FROM passages), (SELECT max(id) FROM passages)");
        if (bounds && bounds.step() == SQLITE_ROW) {
            low = bounds.integer(0);
            high = bounds.integer(1);
        }
    }
    if (!ranked || total <= options_.split_above || searchers_.empty() || high <= low) return part(reader_, low, high);
    // Each connection ranks its share of the rowids on a thread of its own; the weights make
    // their scores comparable, so the best of all is the best of the parts.
    const int64_t parts = static_cast<int64_t>(searchers_.size()) + 1, step = (high - low) / parts + 1;
    std::vector<std::future<std::vector<std::pair<double, int64_t>>>> others;
    for (int64_t i = 1; i < parts; ++i)
        others.push_back(std::async(std::launch::async, part, searchers_[static_cast<size_t>(i - 1)], low + i * step,
                                    std::min(high, low + (i + 1) * step - 1)));
    std::vector<std::pair<double, int64_t>> all = part(reader_, low, low + step - 1);
    for (auto& other : others) {
        auto got = other.get();
        all.insert(all.end(), got.begin(), got.end());
    }
    std::sort(all.begin(), all.end());
    if (all.size() > static_cast<size_t>(kRankDepth)) all.resize(static_cast<size_t>(kRankDepth));
    return all;
}

Result<SearchResult> KnowledgeIndex::search(const std::string& query, size_t limit, const std::string& folder) const {
    const std::vector<std::string> words = query_words(query);
    if (words.empty()) return make_error("The query has no words to look for");
    limit = std::clamp<size_t>(limit, 1, 50);
    SearchResult result;
    // The query is embedded before any lock is taken: the request may take a moment.
    std::vector<float> query_vector;
    const Embedder embedder = current_embedder();
    auto failed = [](const std::string& why) { return "meaning search failed (" + why + "): words alone answered"; };
    if (!embedder.model.empty() && embedder.embed && has_vectors(embedder.model)) {
        auto embedded = embedder.embed({query}, kQueryDeadline, {});
        if (embedded && embedded->size() == 1) query_vector = unit_vector(std::move(embedded->front()));
        else result.note = failed(embedded ? "no vector" : embedded.error());
    } else if (!embedder.model.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!meaning_.error.empty()) result.note = failed(meaning_.error);
    }
    std::lock_guard<std::mutex> lock(reader_mutex_);
    if (!reader_) return make_error("The knowledge index is not open");
    const int64_t total = passage_count_.load();
    // How many passages hold a phrase: at most as many as hold the rarest of its terms, which
    // the index counts.
    std::map<std::string, int64_t> held;
    Statement holding(reader_, "SELECT docs FROM terms WHERE term = ?1");
    auto holders = [&](const std::string& phrase) -> int64_t {
        if (auto it = held.find(phrase); it != held.end()) return it->second;
        int64_t n = total;
        for (const auto& term : query_tokenizer_->terms(phrase)) {
            if (!holding) break;
            holding.bind(1, term);
            n = std::min<int64_t>(n, holding.step() == SQLITE_ROW ? holding.integer(0) : 0);
            holding.reset();
        }
        return held[phrase] = n;
    };
    // Each ranking adds 1 / (60 + rank) to a passage: reciprocal rank fusion.
    std::map<int64_t, double> fused;
    auto rank = [&](const std::string& match, const std::vector<std::string>& phrases, bool ranked) {
        std::vector<double> weights;
        for (const auto& phrase : phrases) weights.push_back(phrase_weight(holders(phrase), total));
        const std::vector<std::pair<double, int64_t>> best = rank_words(match, weights, folder, ranked, total);
        int n = 0;
        for (const auto& hit : best) fused[hit.second] += 1.0 / (60.0 + ++n);
        return n;
    };
    // Words that more than half the passages hold weigh next to nothing in BM25, yet ranking
    // every passage that holds them is what makes a search slow. Beside rarer words they are
    // left out; alone, they match in the index's own order, which is as good as a ranking that
    // cannot tell the passages apart.
    std::vector<std::string> telling;
    for (const std::string& word : words)
        if (total <= 0 || holders(word) * 2 <= total) telling.push_back(word);
    const bool ranked = !telling.empty();
    if (!ranked) telling = words;
    int exact = rank(joined(telling, " "), telling, ranked);
    if (exact == 0 && telling.size() > 1) exact = rank(joined(telling, " OR "), telling, ranked);
    // When the words as typed find too little, they are looked for as parts of words too:
    // "rend" finds "render", "ConfigFi" finds "parseConfigFile", "dle_sock" finds "handle_socket".
    if (static_cast<size_t>(exact) < limit) {
        std::vector<std::vector<std::string>> phrases;
        const std::vector<std::string> groups = partial_groups(telling, phrases);
        std::vector<std::string> all;
        for (const auto& group : phrases) all.insert(all.end(), group.begin(), group.end());
        if (!groups.empty() && rank(join_groups(groups, " AND "), all, true) == 0 && groups.size() > 1)
            rank(join_groups(groups, " OR "), all, true);
    }
    if (!query_vector.empty()) {
        auto near = nearest(embedder.model, query_vector, folder);
        if (!near) {
            result.note = failed(near.error());
        } else {
            for (size_t i = 0; i < near->size(); ++i) fused[(*near)[i]] += 1.0 / (60.0 + static_cast<double>(i + 1));
            result.meaning = true;
        }
    }
    std::vector<std::pair<int64_t, double>> order(fused.begin(), fused.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (order.size() > limit) order.resize(limit);
    Statement row(reader_, "SELECT f.path, f.folder, p.line_start, p.line_end, p.page, p.text FROM passages p JOIN files f ON f.id = p.file_id WHERE p.id = ?1");
    if (!row) return make_error("The knowledge index cannot be searched: " + row.error());
    for (const auto& [id, score] : order) {
        row.bind(1, id);
        if (row.step() == SQLITE_ROW)
            result.hits.push_back({row.text(0), row.text(1), static_cast<int>(row.integer(2)), static_cast<int>(row.integer(3)),
                                   static_cast<int>(row.integer(4)), score, row.text(5)});
        row.reset();
    }
    return result;
}

}  // namespace zarn::knowledge
