// A conversation as a tree: editing a message adds a sibling, the leaf moves along the children
// chosen last, a model answering again is given the path from the root, and a message taken back
// leaves again.
#include "history/history_store.h"

#include <algorithm>
#include <limits>
#include <map>

#include "common/json_reader.h"
#include "history/history_sql.h"

namespace zarn {

using namespace history_sql;

// Adds the new text as another user message under the edited message's parent, so the old and new
// versions remain siblings. The attachments are copied from the original, and the result is the
// new message's id from append_locked.
Result<int64_t> HistoryStore::edit_message(const std::string& conversation_id, int64_t message_id,
                                           const std::string& text, int64_t at) {
    if (!ensure_open()) return unavailable();
    // The work runs in a lambda that holds mutex_, so the lock is released before the outcome goes
    // to noted.
    Result<int64_t> outcome = [&]() -> Result<int64_t> {
        std::lock_guard<std::mutex> lock(mutex_);
        if (read_only_) return make_error(read_only_reason_);
        Statement find(db_, "SELECT role, parent_id, attachments FROM messages WHERE id = ?1 AND conversation_id = ?2");
        if (!find) return make_error(find.error());
        if (find.bind(1, message_id).bind(2, conversation_id).step() != SQLITE_ROW)
            return make_error(no_message(conversation_id, message_id));
        // Only messages with the role "user" can be edited; any other role fails here.
        if (find.text(0) != "user") return make_error("Only your own messages can be edited.");
        HistoryMessage sibling;
        sibling.role = "user";
        sibling.content = text;
        sibling.created_at = at;
        // A first message has a NULL parent, which is kept as 0.
        sibling.parent_id = find.null(1) ? 0 : find.integer(1);
        // The attachments are copied only when read_json gives an array; otherwise the new sibling
        // has none.
        if (auto attached = read_json(find.text(2)); attached && attached->is_array()) sibling.attachments = std::move(*attached);
        return append_locked(conversation_id, sibling, false);
    }();
    return noted(std::move(outcome));
}

// Goes down one child at a time until it reaches a message with no children, and returns that
// message's id; if the start has no children, its own id comes back.
Result<int64_t> HistoryStore::descend_locked(int64_t id) {
    // The child chosen last when it is still there, else the newest one. A child's id is always
    // above its parent's, so the walk ends.
    Statement next(db_, "SELECT coalesce((SELECT c.id FROM messages c JOIN messages p ON c.id = p.chosen_child "
                        "WHERE p.id = ?1 AND c.parent_id = ?1), (SELECT max(id) FROM messages WHERE parent_id = ?1))");
    if (!next) return make_error(next.error());
    for (;;) {
        // The statement is reset before each rebind, because a stepped statement cannot take new
        // bindings.
        next.reset();
        if (next.bind(1, id).step() != SQLITE_ROW) return make_error(sqlite3_errmsg(db_));
        // coalesce yields NULL only when the message has no children at all, which ends the walk.
        if (next.null(0)) return id;
        id = next.integer(0);
    }
}

// Climbs from id to the root, setting each parent's chosen_child to the child that lies on this
// path.
Result<void> HistoryStore::choose_path_locked(int64_t id) {
    // Every message on the way up remembers the child this branch goes through, so coming back
    // to any of them later shows this branch again.
    Statement up(db_, "SELECT parent_id FROM messages WHERE id = ?1");
    Statement choose(db_, "UPDATE messages SET chosen_child = ?2 WHERE id = ?1");
    if (!up || !choose) return make_error(sqlite3_errmsg(db_));
    for (;;) {
        up.reset();
        if (up.bind(1, id).step() != SQLITE_ROW) return make_error(sqlite3_errmsg(db_));
        // A NULL parent means the root has been reached, and it has no parent row to update.
        if (up.null(0)) return ok_result();
        const int64_t parent = up.integer(0);
        choose.reset();
        if (choose.bind(1, parent).bind(2, id).step() != SQLITE_DONE) return make_error(sqlite3_errmsg(db_));
        id = parent;
    }
}

// Makes the branch through message_id the visible one. It descends to the deepest message, marks
// the path from the root to that leaf as chosen, and stores the leaf on the conversation, all in
// one transaction. The returned leaf id may lie below message_id.
Result<int64_t> HistoryStore::set_leaf(const std::string& conversation_id, int64_t message_id) {
    if (!ensure_open()) return unavailable();
    Result<int64_t> outcome = [&]() -> Result<int64_t> {
        std::lock_guard<std::mutex> lock(mutex_);
        if (read_only_) return make_error(read_only_reason_);
        Statement find(db_, "SELECT 1 FROM messages WHERE id = ?1 AND conversation_id = ?2");
        if (!find) return make_error(find.error());
        if (find.bind(1, message_id).bind(2, conversation_id).step() != SQLITE_ROW)
            return make_error(no_message(conversation_id, message_id));
        // IMMEDIATE takes the write lock at once, so the descent and the updates see and write a
        // single state.
        ZARN_TRY(exec_locked("BEGIN IMMEDIATE"));
        auto leaf = descend_locked(message_id);
        // A failed descent becomes a failed chosen, so the one rollback below handles both cases.
        Result<void> chosen = leaf ? choose_path_locked(*leaf) : Result<void>(make_error(leaf.error()));
        Statement show(db_, "UPDATE conversations SET leaf_id = ?2 WHERE id = ?1");
        // The conversation's update runs only when the path was chosen, which also guarantees that
        // *leaf holds a value.
        if (chosen && (!show || show.bind(1, conversation_id).bind(2, *leaf).step() != SQLITE_DONE))
            chosen = make_error(sqlite3_errmsg(db_));
        if (!chosen) {
            (void)exec_locked("ROLLBACK");
            return make_error(chosen.error());
        }
        ZARN_TRY(exec_locked("COMMIT"));
        return *leaf;
    }();
    return noted(std::move(outcome));
}

// The recursive query climbs parent links from message_id, and ordering by id puts the root first
// because parents have smaller ids. Only the starting message is checked against conversation_id.
// The read goes through reader_ under read_mutex_, not the writer's lock.
Result<std::vector<HistoryMessage>> HistoryStore::path_to(const std::string& conversation_id, int64_t message_id) {
    if (!ensure_open()) return unavailable();
    std::lock_guard<std::mutex> lock(read_mutex_);
    Statement rows(reader_, (std::string("WITH RECURSIVE up(id) AS (SELECT id FROM messages WHERE id = ?1 AND "
                                         "conversation_id = ?2 UNION ALL SELECT m.parent_id FROM messages m JOIN up "
                                         "ON m.id = up.id WHERE m.parent_id IS NOT NULL) SELECT ") +
                                 kMessageColumns + " FROM messages WHERE id IN up ORDER BY id")
                                    .c_str());
    if (!rows) return make_error(rows.error());
    rows.bind(1, message_id).bind(2, conversation_id);
    std::vector<HistoryMessage> out;
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) out.push_back(message_from(rows));
    if (rc != SQLITE_DONE) return make_error(rows.error());
    // No rows means the message is not in that conversation.
    if (out.empty()) return make_error(no_message(conversation_id, message_id));
    return out;
}

// Removes only a message without children. The deletion, the clearing of chosen_child references
// to it, and the conversation's count and leaf update commit together or roll back together.
Result<void> HistoryStore::remove_message(const std::string& conversation_id, int64_t message_id) {
    if (!ensure_open()) return unavailable();
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_only_) return make_error(read_only_reason_);
    Statement find(db_, "SELECT parent_id, (SELECT count(*) FROM messages c WHERE c.parent_id = m.id) FROM messages m "
                        "WHERE id = ?1 AND conversation_id = ?2");
    if (!find) return make_error(find.error());
    if (find.bind(1, message_id).bind(2, conversation_id).step() != SQLITE_ROW)
        return make_error(no_message(conversation_id, message_id));
    // A message that has answers would leave them without a parent, so it is refused.
    if (find.integer(1) != 0) return make_error("The message already has answers.");
    const int64_t parent = find.integer(0);
    ZARN_TRY(exec_locked("BEGIN IMMEDIATE"));
    Statement del(db_, "DELETE FROM messages WHERE id = ?1");
    // Parents that had chosen this message forget it, so descend_locked falls back to their newest
    // remaining child.
    Statement forget(db_, "UPDATE messages SET chosen_child = NULL WHERE chosen_child = ?1");
    // The leaf goes back to the parent (a first message's leaf to the newest message left).
    Statement count(db_, "UPDATE conversations SET message_count = max(message_count - 1, 0), leaf_id = CASE WHEN "
                         "leaf_id = ?2 THEN coalesce(?3, (SELECT max(id) FROM messages WHERE conversation_id = ?1)) "
                         "ELSE leaf_id END WHERE id = ?1");
    // Each step runs only if everything before it succeeded, so a failed prepare or step skips the
    // rest and goes to the rollback.
    const bool done = del && forget && count && del.bind(1, message_id).step() == SQLITE_DONE &&
                      forget.bind(1, message_id).step() == SQLITE_DONE &&
                      count.bind(1, conversation_id).bind(2, message_id).bind_id(3, parent).step() == SQLITE_DONE;
    if (!done) {
        // The error text is read before ROLLBACK, because that statement would replace what
        // sqlite3_errmsg reports.
        const std::string error = sqlite3_errmsg(db_);
        (void)exec_locked("ROLLBACK");
        return make_error(error);
    }
    return exec_locked("COMMIT");
}

// Works on an already loaded list: it indexes the messages by id, walks parent links up from the
// leaf, and reverses the result so the root comes first.
std::vector<HistoryMessage> branch_to(const std::vector<HistoryMessage>& messages, int64_t leaf_id) {
    std::map<int64_t, const HistoryMessage*> by_id;
    for (const auto& m : messages) by_id[m.id] = &m;
    // A conversation that has no leaf shows its newest message's branch.
    auto at = by_id.find(leaf_id);
    // This fallback also applies when leaf_id names a message that is not in the list.
    if (at == by_id.end() && !messages.empty()) at = by_id.find(messages.back().id);
    std::vector<HistoryMessage> out;
    // Parents have smaller ids, so the walk up ends even in a damaged file.
    for (int64_t below = std::numeric_limits<int64_t>::max(); at != by_id.end() && at->first < below;) {
        out.push_back(*at->second);
        below = at->first;
        // A parent_id of 0 means there is no parent, which ends the walk.
        at = at->second->parent_id ? by_id.find(at->second->parent_id) : by_id.end();
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace zarn
