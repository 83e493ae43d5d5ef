#pragma once
// Records one agent run into the history as its events pass: the user's message at the start,
// each turn's visible answer, every tool call with its outcome, and errors. Streamed text is
// gathered in memory and written once per turn, so a run costs a few inserts, not one per piece.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace zarn {

class HistoryStore;

class RunRecorder {
public:
    // Continues `conversation_id` when the history has it, else starts a new conversation.
    // `attachments` are the records of the message's attachments (a JSON list).
    RunRecorder(std::shared_ptr<HistoryStore> store, const std::string& conversation_id, const std::string& message,
                const nlohmann::json& attachments = nlohmann::json::array());

    // The conversation this run belongs to ("" when the history is not available).
    const std::string& conversation_id() const { return id_; }

    // One agent event, as the loop emits it.
    void on_event(const std::string& type, const nlohmann::json& payload);

private:
    void flush_answer();

    std::shared_ptr<HistoryStore> store_;
    std::string id_;
    std::string answer_;
    bool started_here_ = false;  // the conversation began with this run's message
    bool answered_ = false;      // the run produced something besides an error
};

}  // namespace zarn
