#pragma once
// Records one agent run into the history as its events pass: the user's message at the start,
// each turn's visible answer, every tool call with its outcome, and errors. Streamed text is
// gathered in memory and written once per turn, so a run costs a few inserts, not one per piece.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zarn {

class HistoryStore;
struct HistoryMessage;

// A turn that joined the conversation on the page without a run of its own (the messages a tool
// server's prompt brings): recorded ahead of the run's message, so the conversation read back
// holds what the model was given.
struct PriorTurn {
    std::string role;  // "user" or "assistant"
    std::string content;
    nlohmann::json attachments = nlohmann::json::array();  // records, on a user's turn
};

class RunRecorder {
public:
    // Continues `conversation_id` when the history has it, else starts a new conversation.
    // `attachments` are the records of the message's attachments (a JSON list); `before` are
    // recorded first, in order, and the message after them.
    RunRecorder(std::shared_ptr<HistoryStore> store, const std::string& conversation_id,
                const std::string& message,
                const nlohmann::json& attachments = nlohmann::json::array(),
                const std::vector<PriorTurn>& before = {});
    // A run that answers a message the conversation already holds (a regenerated answer, an
    // edited message): nothing is recorded for the user, and the answer becomes a new child of
    // `answering`, beside the earlier answers.
    RunRecorder(std::shared_ptr<HistoryStore> store, const std::string& conversation_id,
                int64_t answering);

    // The provider and model that write this run's answers, recorded with each of them.
    void set_author(std::string provider, std::string model);

    // The conversation this run belongs to ("" when the history is not available).
    const std::string& conversation_id() const { return id_; }

    // One agent event, as the loop emits it.
    void on_event(const std::string& type, const nlohmann::json& payload);

private:
    // Writes the answer gathered so far (with the run's tokens when `usage` is an object).
    void flush_answer(const nlohmann::json& usage = nullptr);
    // Records `m` after the run's previous message.
    void add(HistoryMessage m);

    std::shared_ptr<HistoryStore> store_;
    std::string id_;
    std::string answer_;
    std::string provider_, model_;
    // The run's latest recorded message: the next one goes under it, so the run stays on its own
    // branch even when the page shows another meanwhile. 0: under the conversation's leaf.
    int64_t last_ = 0;
    int64_t user_message_ = 0;   // the user's message this run recorded, if it did
    std::vector<int64_t> prior_;  // the turns recorded ahead of it, in order
    bool started_here_ = false;  // the conversation began with this run's message
    bool answered_ = false;      // the run produced something besides an error
};

}  // namespace zarn
