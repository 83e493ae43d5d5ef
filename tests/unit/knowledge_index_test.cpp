// The knowledge index over real folders: what it reads and skips, how it ranks, how it follows
// changes on disk, and what it refuses.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "knowledge/knowledge_index.h"
#include "knowledge/knowledge_rank.h"
#include "knowledge/knowledge_terms.h"
#include "knowledge/knowledge_text.h"
#include "support/eventually.h"
#include "support/test_home.h"
#include "support/tiny_office.h"
#include "support/tiny_pdf.h"

using namespace zarn;
using namespace zarn::knowledge;
using namespace zarn::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is closed and flushed before write returns. Binary mode
    // keeps the bytes exact, including the NUL that broken.txt needs.
    std::ofstream(path, std::ios::binary) << text;
}

// Whether the index's own term counts agree with what FTS5 finds in its passages.
std::string term_counts_differ(const fs::path& database) {
    sqlite3* db = nullptr;
    std::string out;
    // Returns "" when both lists match; otherwise returns one " missing term=n" or " extra term=n"
    // entry for each row found in only one list.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "cannot open";
    const auto rows = [&](const char* sql) {
        std::vector<std::string> r;
        sqlite3_stmt* s = nullptr;
        // A failed prepare yields a one-element list holding SQLite's message, so the two lists
        // differ and the message appears in the result.
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return std::vector<std::string>{sqlite3_errmsg(db)};
        while (sqlite3_step(s) == SQLITE_ROW)
            r.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + "=" + std::to_string(sqlite3_column_int64(s, 1)));
        sqlite3_finalize(s);
        return r;
    };
    // Both queries order by term, so lists with equal rows compare equal with == and need no sort.
    const auto kept = rows("SELECT term, docs FROM terms ORDER BY term");
    const auto truth = rows("SELECT term, doc FROM passage_terms ORDER BY term");
    sqlite3_close(db);
    if (kept == truth) return "";
    for (const auto& t : truth)
        if (std::find(kept.begin(), kept.end(), t) == kept.end()) out += " missing " + t;
    for (const auto& k : kept)
        if (std::find(truth.begin(), truth.end(), k) == truth.end()) out += " extra " + k;
    return out;
}

// home holds knowledge.db and docs is the folder that tests index; both are TempDir members owned
// by the fixture.
struct Fixture {
    TempDir home;
    TempDir docs;
    std::unique_ptr<KnowledgeIndex> index;
    std::chrono::milliseconds settle;
    // Read only inside open(), so a test can change it, reset index and call open() again to
    // reopen the same database with the new setting.
    int64_t split_above = 20000;
    // The passes the indexer began, one "knowledge:progress" at 0 each.
    std::shared_ptr<std::atomic<int>> passes = std::make_shared<std::atomic<int>>(0);

    // settle is stored before open() runs, so the first index already gets it; 50ms keeps tests
    // quick.
    explicit Fixture(std::chrono::milliseconds settle = 50ms) : settle(settle) { open(); }
    // Always uses home/knowledge.db, so calling it again after index.reset() reopens the index
    // left on disk rather than a new one.
    void open() {
        IndexOptions options;
        options.database = home.path() / "knowledge.db";
        options.settle = settle;
        options.split_above = split_above;
        // The lambda captures its own copy of the shared pointer, so the counter stays alive while
        // the index may still send events.
        options.on_event = [passes = passes](const std::string& name, const nlohmann::json& payload) {
            // A payload without "done" reads as -1 and is not counted; only progress at zero marks
            // a new pass.
            if (name == "knowledge:progress" && payload.value("done", -1) == 0) ++*passes;
        };
        index = std::make_unique<KnowledgeIndex>(options);
        auto started = index->start();
        EXPECT_TRUE(started) << started.error();
    }
    std::vector<std::string> found(const std::string& query) {
        std::vector<std::string> out;
        auto hits = index->search(query, 10);
        EXPECT_TRUE(hits) << hits.error();
        if (hits)
            for (const auto& h : hits->hits)
                out.push_back(fs::path(h.path).filename().string() + (h.page ? "#p" + std::to_string(h.page) : ":" + std::to_string(h.line_start)));
        return out;
    }
};

TEST(KnowledgeIndex, IndexesWhatItCanReadRanksItAndSkipsTheRest) {
    Fixture f;
    std::string notes = "# Plans\n\n";
    for (int i = 0; i < 300; ++i) notes += "filler words line " + std::to_string(i) + "\n";
    notes += "The quarterly budget was approved in March.\n";
    write(f.docs.path() / "notes.md", notes);
    write(f.docs.path() / "src/config.cpp", "int parseConfigFile(const char* path);\n");
    write(f.docs.path() / "src/net.py", "def handle_socket_error(): pass\n");
    // The script's word must not be indexed, and &amp; must not stop "Paris" from being found.
    write(f.docs.path() / "page.html", "<html><script>var hidden = 'scriptword';</script>\n<p>Paris &amp; Lyon</p></html>");
    write(f.docs.path() / "report.pdf", tiny_pdf({"Cover", "Revenue grew strongly"}));
    std::vector<std::string> minutes;
    for (int i = 1; i <= 301; ++i) minutes.push_back("filler paragraph " + std::to_string(i));
    minutes.push_back("The harbour ferry timetable changes in May.");
    write(f.docs.path() / "minutes.docx", tiny_docx(minutes));
    write(f.docs.path() / "plan.odt", tiny_odt({"Garden plan", "The orchard harvest starts in September."}));
    // The embedded NUL makes this the one file reported as an error, not indexed.
    write(f.docs.path() / "broken.txt", std::string("abc\0def", 7));
    // A dependency folder, a hidden folder and a .jpg each hold "budget"; none may be counted or
    // found.
    write(f.docs.path() / "node_modules/lib/readme.md", "budget in a dependency");
    write(f.docs.path() / ".hidden/secret.md", "budget in a hidden folder");
    write(f.docs.path() / "photo.jpg", "budget");

    ASSERT_TRUE(f.index->add_folder(f.docs.path().string(), {}, {}));
    ASSERT_TRUE(f.index->wait_idle(60s));
    const auto listed = f.index->list()["folders"][0];
    EXPECT_EQ(listed["state"], "ready");
    // Seven files: notes.md, config.cpp, net.py, page.html, report.pdf, minutes.docx and plan.odt.
    EXPECT_EQ(listed["files"], 7);
    EXPECT_EQ(listed["errorCount"], 1);
    EXPECT_EQ(fs::path(listed["errors"][0]["path"].get<std::string>()).filename(), "broken.txt");

    // Words, parts of identifiers (trigrams), HTML's text without its scripts, a PDF's page.
    EXPECT_EQ(f.found("quarterly budget"), std::vector<std::string>{"notes.md:" + std::to_string(f.index->search("quarterly", 1)->hits.at(0).line_start)});
    EXPECT_GT(f.index->search("quarterly", 1)->hits.at(0).line_start, 250);
    // Fragments from the middle of identifiers are found through trigrams, not whole words.
    EXPECT_EQ(f.found("ConfigFi"), std::vector<std::string>{"config.cpp:1"});
    EXPECT_EQ(f.found("dle_sock"), std::vector<std::string>{"net.py:1"});
    EXPECT_EQ(f.found("socket_err"), std::vector<std::string>{"net.py:1"});
    EXPECT_EQ(f.found("Paris"), std::vector<std::string>{"page.html:1"});
    EXPECT_TRUE(f.found("scriptword").empty());
    // The second page of the PDF holds "Revenue grew strongly", so the hit cites page 2.
    EXPECT_EQ(f.found("revenue"), std::vector<std::string>{"report.pdf#p2"});
    // "filler" is in most passages: beside a rarer word it narrows nothing, and alone it still
    // finds its passages.
    EXPECT_EQ(f.found("filler revenue"), std::vector<std::string>{"report.pdf#p2"});
    EXPECT_GE(f.found("filler").size(), 5u);
    // Documents cite paragraphs: the ferry is the 302nd, in the passage from the 250th (83
    // paragraphs of three words fill each passage before it).
    auto ferry = f.index->search("ferry timetable", 1);
    ASSERT_TRUE(ferry && ferry->hits.size() == 1);
    EXPECT_EQ(fs::path(ferry->hits[0].path).filename(), "minutes.docx");
    EXPECT_EQ(ferry->hits[0].line_start, 250);
    EXPECT_EQ(ferry->hits[0].line_end, 302);
    EXPECT_EQ(f.found("orchard harvest"), std::vector<std::string>{"plan.odt:1"});
    // Hostile queries are words to look for, never the search's own syntax.
    for (const char* q : {"budget \"", "budget OR NOT", "a* (b", "NEAR(x y)"}) EXPECT_TRUE(f.index->search(q, 5)) << q;
    // Nothing but spaces and brackets leaves no word, and that is an error.
    EXPECT_FALSE(f.index->search("  ()  ", 5));
}

TEST(KnowledgeIndex, FollowsChangesOnDiskAndKeepsTheIndexAcrossARestart) {
    Fixture f;
    write(f.docs.path() / "a.md", "alpha words\n");
    write(f.docs.path() / "b.md", "bravo words\n");
    ASSERT_TRUE(f.index->add_folder(f.docs.path().string(), {}, {}));
    ASSERT_TRUE(f.index->wait_idle(60s));
    ASSERT_EQ(f.found("alpha"), std::vector<std::string>{"a.md:1"});

    // An edit, a new file in a new folder, a deletion: each reaches the index.
    write(f.docs.path() / "a.md", "charlie words\n");
    write(f.docs.path() / "deep/er/c.md", "delta words\n");
    fs::remove(f.docs.path() / "b.md");
    // eventually polls; the edit must bring in the new word and also drop the old one, so a.md's
    // passage is replaced, not added to.
    EXPECT_TRUE(eventually([&] { return f.found("charlie").size() == 1 && f.found("alpha").empty(); }));
    EXPECT_TRUE(eventually([&] { return f.found("delta") == std::vector<std::string>{"c.md:1"}; }));
    EXPECT_TRUE(eventually([&] { return f.found("bravo").empty(); }));

    // Each passage added, replaced or removed moved the terms' counts.
    ASSERT_TRUE(f.index->wait_idle(60s));
    EXPECT_EQ(term_counts_differ(f.home.path() / "knowledge.db"), "");

    // The folders and their index outlive the program.
    f.index.reset();
    f.open();
    // No wait_idle is needed here: the hit is already in the database that was kept.
    EXPECT_EQ(f.found("delta"), std::vector<std::string>{"c.md:1"});
    ASSERT_TRUE(f.index->remove_folder(f.docs.path().string()));
    // Removing a folder takes its passages out of search at once.
    EXPECT_TRUE(f.found("delta").empty());
    EXPECT_TRUE(f.index->list()["folders"].empty());
    ASSERT_TRUE(f.index->wait_idle(60s));
    EXPECT_EQ(term_counts_differ(f.home.path() / "knowledge.db"), "");
}

// An editor's burst of saves: 200 writes of one file cost at most a few passes (changes settle for a second, the real setting), and the last version is what is found.
TEST(KnowledgeIndex, ABurstOfSavesCostsAFewPasses) {
    // Settle of one second, twice the length of the burst below.
    Fixture f(1000ms);
    write(f.docs.path() / "notes.md", "first draft\n");
    ASSERT_TRUE(f.index->add_folder(f.docs.path().string(), {}, {}));
    ASSERT_TRUE(f.index->wait_idle(60s));
    ASSERT_EQ(f.found("draft"), std::vector<std::string>{"notes.md:1"});
    // The baseline is taken after the first indexing, so only passes caused by the burst are
    // counted.
    const int before = f.passes->load();
    // Spread over about half a second, as an editor's saves would be (pacing the writes, not
    // waiting for the index).
    for (int i = 0; i < 200; ++i) {
        write(f.docs.path() / "notes.md", "version" + std::to_string(i) + " of the notes\n");
        // 200 writes 2.5ms apart take about 0.5s, less than the settle time.
        std::this_thread::sleep_for(2500us);
    }
    EXPECT_TRUE(eventually([&] { return f.found("version199") == std::vector<std::string>{"notes.md:1"}; }));
    ASSERT_TRUE(f.index->wait_idle(60s));
    EXPECT_TRUE(f.found("draft").empty());
    EXPECT_GE(f.passes->load() - before, 1);
    // Between one and four passes: at least one must pick up the last version, and the settle must
    // fold most of the 200 writes together.
    EXPECT_LE(f.passes->load() - before, 4);
}

// An index written by an earlier version (trigrams of every passage) is brought up to date in
// place, and a damaged one is set aside and built again from the folders it named.
TEST(KnowledgeIndex, AnEarlierIndexIsUpgradedAndADamagedOneRebuilt) {
    // No Fixture: the database is built by hand before any index opens it.
    TempDir home, docs;
    write(docs.path() / "notes.md", "the harbour ferry leaves at noon\n");
    const fs::path database = home.path() / "knowledge.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
        // In this schema both FTS5 tables are external-content tables fed by triggers, with
        // trigrams kept for every passage in passage_grams.
        const std::string old_schema = R"sql(
CREATE TABLE folders(path TEXT PRIMARY KEY, include TEXT NOT NULL, exclude TEXT NOT NULL, added_at INTEGER NOT NULL,
                     updated_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE files(id INTEGER PRIMARY KEY, folder TEXT NOT NULL, path TEXT NOT NULL UNIQUE, size INTEGER NOT NULL,
                   mtime INTEGER NOT NULL, hash TEXT, error TEXT);
CREATE TABLE passages(id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL, line_start INTEGER NOT NULL, line_end INTEGER NOT NULL,
                      page INTEGER NOT NULL, text TEXT NOT NULL);
CREATE VIRTUAL TABLE passage_words USING fts5(text, content='passages', content_rowid='id', tokenize='unicode61 remove_diacritics 2');
CREATE VIRTUAL TABLE passage_grams USING fts5(text, content='passages', content_rowid='id', tokenize='trigram');
CREATE TRIGGER passages_added AFTER INSERT ON passages BEGIN
  INSERT INTO passage_words(rowid, text) VALUES (new.id, new.text);
  INSERT INTO passage_grams(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER passages_removed AFTER DELETE ON passages BEGIN
  INSERT INTO passage_words(passage_words, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO passage_grams(passage_grams, rowid, text) VALUES ('delete', old.id, old.text);
END;)sql";
        ASSERT_EQ(sqlite3_exec(db, old_schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // One folder row with empty include and exclude lists and no file rows, so the index must
        // scan the folder itself once it opens.
        const std::string folder = "INSERT INTO folders VALUES ('" + docs.path().string() + "', '[]', '[]', 1, 0)";
        ASSERT_EQ(sqlite3_exec(db, folder.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // Each call opens a new index on the same file, waits for it to finish, and reports whether
    // exactly one hit, in notes.md, is found.
    const auto open_and_find = [&](const std::string& query) {
        IndexOptions options;
        options.database = database;
        options.settle = 50ms;
        KnowledgeIndex index(options);
        auto started = index.start();
        EXPECT_TRUE(started) << started.error();
        EXPECT_TRUE(index.wait_idle(60s));
        EXPECT_EQ(index.list()["folders"].size(), 1u);
        auto hits = index.search(query, 5);
        return hits && hits->hits.size() == 1 && fs::path(hits->hits[0].path).filename() == "notes.md";
    };
    EXPECT_TRUE(open_and_find("ferry"));
    // A word fragment must still be found after the upgrade, though passage_grams is gone, as the
    // check below confirms.
    EXPECT_TRUE(open_and_find("harb"));
    EXPECT_EQ(term_counts_differ(database), "");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        // Counts schema objects named passage_grams; after the upgrade there must be none.
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = 'passage_grams'", -1, &s, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(s, 0), 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
    // Its header scribbled over, the file is no database any more: it is set aside, nothing
    // of it can be read, and the folder is added again.
    {
        std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0);
        // The first 100 bytes of an SQLite file are its header, so overwriting them leaves a file
        // SQLite cannot open as a database.
        file << std::string(100, 'x');
    }
    // The write-ahead log and shared-memory files go too, so nothing of the old database can be
    // read back from them.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(database.string() + suffix);
    IndexOptions options;
    options.database = database;
    KnowledgeIndex index(options);
    auto started = index.start();
    ASSERT_TRUE(started) << started.error();
    // The damaged file is kept beside the database under a .damaged suffix, not deleted.
    EXPECT_TRUE(fs::exists(database.string() + ".damaged"));
    // Nothing survived the damage, so the folder must be added again before it can be searched.
    EXPECT_TRUE(index.add_folder(docs.path().string(), {}, {}));
    EXPECT_TRUE(index.wait_idle(60s));
    auto hits = index.search("ferry", 5);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(hits->hits.size(), 1u);
}

// Ranking with the weights the index knows gives what FTS5's own bm25() gives, score for score.
TEST(KnowledgeRank, RanksAsBm25Does) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // Registers zarn_rank on this connection; it is used below beside FTS5's bm25().
    ASSERT_TRUE(register_rank(db));
    ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE passage_words USING fts5(text)", nullptr, nullptr, nullptr), SQLITE_OK);
    const char* words[] = {"cache", "restart", "the", "network", "socket", "handle", "garden"};
    for (int i = 0; i < 60; ++i) {
        std::string text;
        // Since i*7 is a multiple of 7, the word depends only on w*w mod 7, which is 0, 1, 2 or 4:
        // for w = 0..4 that gives cache, restart, the, socket, the. So network, handle and garden
        // never come from here, and passages range from 5 to 15 words.
        for (int w = 0; w < 5 + i % 11; ++w) text += std::string(words[(i * 7 + w * w) % 7]) + " ";
        // Seven passages (i = 0, 9, ..., 54) get this ending; unicode61 splits at the underscore,
        // so they are the ones holding the phrase "handle socket".
        if (i % 9 == 0) text += "handle_socket restart";
        const std::string insert = "INSERT INTO passage_words(text) VALUES ('" + text + "')";
        ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Runs sql with ?1 bound to the match text and ?2 to the weights as a raw blob of doubles, and
    // returns each row's rowid and second column.
    const auto column = [&](const std::string& sql, const std::string& match, const std::vector<double>& weights) {
        std::vector<std::pair<int64_t, double>> out;
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_bind_text(s, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 2, weights.data(), static_cast<int>(weights.size() * sizeof(double)), SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(sqlite3_column_int64(s, 0), sqlite3_column_double(s, 1));
        sqlite3_finalize(s);
        return out;
    };
    const auto holding = [&](const std::string& phrase) {
        // Quoting makes the words a single phrase; the result is the number of the 60 passages
        // that hold it.
        return static_cast<long long>(column("SELECT rowid, 0 FROM passage_words WHERE passage_words MATCH ?1", "\"" + phrase + "\"", {}).size());
    };
    const auto compare = [&] {
        for (const std::vector<std::string>& phrases : std::vector<std::vector<std::string>>{
                 {"cache"}, {"cache", "restart"}, {"handle socket", "restart"}, {"the", "garden"}}) {
            std::string match;
            std::vector<double> weights;
            for (const auto& p : phrases) {
                // Builds, for example, "cache" OR "restart", with one weight per phrase in the
                // same order.
                match += (match.empty() ? "\"" : " OR \"") + p + "\"";
                weights.push_back(phrase_weight(holding(p), 60));
            }
            const auto ours = column("SELECT rowid, zarn_rank(passage_words, ?2) AS s FROM passage_words WHERE passage_words MATCH ?1 "
                                     "ORDER BY s, rowid", match, weights);
            const auto theirs = column("SELECT rowid, bm25(passage_words) AS s FROM passage_words WHERE passage_words MATCH ?1 "
                                       "ORDER BY s, rowid", match, {});
            ASSERT_FALSE(ours.empty()) << match;
            ASSERT_EQ(ours.size(), theirs.size()) << match;
            for (size_t i = 0; i < ours.size(); ++i) {
                EXPECT_EQ(ours[i].first, theirs[i].first) << match << " at " << i;
                // Scores must agree to 1e-9, not merely in order.
                EXPECT_NEAR(ours[i].second, theirs[i].second, 1e-9) << match;
            }
        }
    };
    compare();
    // With the passages' lengths in memory (read from FTS5's record of them), the same again;
    // and the lengths the indexer counts for itself are FTS5's.
    PassageLengths lengths;
    lengths.load(db);
    // Registering again with the lengths table makes zarn_rank use it; the same comparison must
    // then still hold.
    ASSERT_TRUE(register_rank(db, &lengths));
    compare();
    auto tokenizer = Tokenizer::open(db);
    ASSERT_TRUE(tokenizer);
    TermCounts counts(**tokenizer);
    // The statement has no parameters, so the match text and weights are ignored and every rowid
    // is listed.
    const auto texts = column("SELECT rowid, 0 FROM passage_words", "", {});
    ASSERT_EQ(texts.size(), 60u);
    for (const auto& [rowid, unused] : texts) {
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT text FROM passage_words WHERE rowid = ?1", -1, &s, nullptr), SQLITE_OK);
        sqlite3_bind_int64(s, 1, rowid);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        const std::string text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        // The lengths table is indexed by rowid, so it must be larger than the highest rowid.
        ASSERT_LT(static_cast<size_t>(rowid), lengths.table()->size());
        // The number of tokens TermCounts gives when a passage is added must equal the length FTS5
        // stored for that passage.
        EXPECT_EQ(counts.passage(text, +1), (*lengths.table())[static_cast<size_t>(rowid)]) << text;
    }
    // A query whose weights do not fit its phrases is refused, not ranked on guesses.
    EXPECT_TRUE(column("SELECT rowid, zarn_rank(passage_words, ?2) FROM passage_words WHERE passage_words MATCH ?1", "cache", {1.0, 2.0}).empty());
    sqlite3_close(db);
}

// A search split across connections by rowid finds what one connection finds, in the same order.
TEST(KnowledgeIndex, ASplitSearchFindsWhatOneConnectionFinds) {
    Fixture f;
    for (int i = 0; i < 40; ++i) {
        std::string text;
        for (int line = 0; line < 30; ++line)
            text += "report " + std::to_string(i) + " line " + std::to_string(line) + (line % (i % 5 + 2) == 0 ? " cache restart" : " garden") +
                    (i % 7 == 0 ? " handle_socket" : "") + "\n";
        write(f.docs.path() / ("n" + std::to_string(i) + ".md"), text);
    }
    ASSERT_TRUE(f.index->add_folder(f.docs.path().string(), {}, {}));
    ASSERT_TRUE(f.index->wait_idle(60s));
    // These include a fragment ("rest") that needs trigrams and a number that is present in only
    // some files.
    const std::vector<std::string> queries = {"cache restart", "garden", "handle_socket", "rest", "report 17"};
    std::vector<std::vector<std::string>> whole;
    for (const auto& q : queries) whole.push_back(f.found(q));
    f.index.reset();
    // split_above is read in open(), so setting it to 0 before reopening makes the reopened index
    // split each search, while the indexed data stays the same.
    f.split_above = 0;
    f.open();
    for (size_t i = 0; i < queries.size(); ++i) {
        // A non-empty baseline keeps the equality from passing on two empty lists.
        EXPECT_FALSE(whole[i].empty()) << queries[i];
        EXPECT_EQ(f.found(queries[i]), whole[i]) << queries[i];
    }
}

TEST(KnowledgeIndex, RefusesFoldersItCannotOrShouldNotAdd) {
    Fixture f;
    write(f.docs.path() / "inner/x.md", "x");
    write(f.docs.path() / "file.md", "x");
    // Adding inner first makes the folder above it one that holds an indexed folder, the last case
    // below.
    ASSERT_TRUE(f.index->add_folder((f.docs.path() / "inner").string(), {}, {}));
    struct Case {
        std::string path, says;
    };
    const std::vector<Case> cases = {
        {"", "path is missing"},
        {"relative/folder", "absolute path"},
        {(f.docs.path() / "nowhere").string(), "is not a folder"},
        {(f.docs.path() / "file.md").string(), "is not a folder"},
        {(f.docs.path() / "inner").string(), "already indexed"},
        {f.docs.path().string(), "holds"},
    };
    for (const Case& c : cases) {
        auto added = f.index->add_folder(c.path, {}, {});
        ASSERT_FALSE(added) << c.path;
        // Each refusal must name its reason; the check looks for a part of the message, not the
        // whole text.
        EXPECT_NE(added.error().find(c.says), std::string::npos) << added.error();
    }
    // Removing a folder that was never added fails.
    EXPECT_FALSE(f.index->remove_folder("/not/indexed"));
}

TEST(KnowledgeText, PassagesKeepTheirLinesAndGlobsSkipWhatTheySay) {
    std::string text;
    // 100 lines of ten words are cut into four passages of 25 lines each, and each passage keeps
    // the line range it came from.
    for (int i = 1; i <= 100; ++i) text += "one two three four five six seven eight nine ten\n";
    const auto passages = cut_passages(text);
    ASSERT_EQ(passages.size(), 4u);
    EXPECT_EQ(passages[0].line_start, 1);
    EXPECT_EQ(passages[0].line_end, 25);
    EXPECT_EQ(passages[3].line_end, 100);
    // Tags and the comment are dropped and the entities are decoded, which leaves exactly the
    // expected string.
    EXPECT_EQ(html_text("<p>a&lt;b &#233;</p><!-- x\n -->c"), "a<b é \nc");
    const auto& skip = default_excludes();
    // The arguments are the path, whether it is a folder, the include patterns and the exclude
    // patterns.
    EXPECT_TRUE(excluded("a/node_modules/b.js", false, {}, skip));
    EXPECT_TRUE(excluded(".git", true, {}, skip));
    EXPECT_FALSE(excluded("docs/guide.md", false, {}, skip));
    // When include patterns are given, a file matching none of them is excluded; here a .md file
    // fails "*.txt".
    EXPECT_TRUE(excluded("docs/guide.md", false, {"*.txt"}, skip));
    EXPECT_FALSE(excluded("docs/guide.md", false, {"*.md"}, skip));
    // The user's own patterns add to the defaults.
    EXPECT_TRUE(excluded("a/node_modules/b.md", false, {}, {"drafts"}));
    EXPECT_TRUE(excluded("drafts/b.md", false, {}, {"drafts"}));
}

}  // namespace
