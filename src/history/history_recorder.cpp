#include "history/history_recorder.h"

#include "common/clock.h"
#include "common/log.h"
#include "common/unicode_text.h"
#include "history/history_store.h"

namespace zarn {

RunRecorder::RunRecorder(std::shared_ptr<HistoryStore> store, const std::string& conversation_id,
                         const std::string& message, const nlohmann::json& attachments,
                         const std::vector<PriorTurn>& before)
    : store_(std::move(store)) {
    if (!store_ || !store_->ok()) return;
    if (!conversation_id.empty() && store_->exists(conversation_id)) {
        id_ = conversation_id;
    } else if (auto started = store_->start(message, unix_time_ms())) {
        id_ = *started;
        started_here_ = true;
    } else {
        log_line("could not record the conversation: " + started.error());
        return;
    }
    // Each turn goes under the one before it, the first under the conversation's leaf.
    for (const PriorTurn& turn : before) {
        HistoryMessage m;
        m.role = turn.role;
        m.content = turn.content;
        m.attachments = turn.attachments;
        m.parent_id = last_;
        if (auto saved = store_->append(id_, m)) {
            last_ = *saved;
            prior_.push_back(*saved);
        } else {
            log_line("could not record a message: " + saved.error());
        }
    }
    HistoryMessage user;
    user.role = "user";
    user.content = message;
    user.attachments = attachments;
    user.parent_id = last_;
    if (auto saved = store_->append(id_, user)) {
        last_ = user_message_ = *saved;
    } else {
        log_line("could not record a message: " + saved.error());
    }
}

RunRecorder::RunRecorder(std::shared_ptr<HistoryStore> store, const std::string& conversation_id, int64_t answering)
    : store_(std::move(store)) {
    if (!store_ || !store_->ok() || !store_->exists(conversation_id)) return;
    id_ = conversation_id;
    last_ = answering;
}

void RunRecorder::set_author(std::string provider, std::string model) {
    provider_ = std::move(provider);
    model_ = std::move(model);
}

void RunRecorder::add(HistoryMessage m) {
    m.parent_id = last_;
    if (auto saved = store_->append(id_, m)) last_ = *saved;
}

void RunRecorder::flush_answer(const nlohmann::json& usage) {
    const std::string text(trim_unicode_space(answer_));
    answer_.clear();
    if (text.empty() || id_.empty()) return;
    HistoryMessage m;
    m.role = "assistant";
    m.content = text;
    m.provider = provider_;
    m.model = model_;
    if (usage.is_object())
        m.usage = TokenUsage{usage.value("inputTokens", int64_t{0}), usage.value("outputTokens", int64_t{0})};
    add(std::move(m));
}

void RunRecorder::on_event(const std::string& type, const nlohmann::json& payload) {
    if (id_.empty()) return;
    if (type == "stream_chunk" || type == "tool_result" || type == "done") answered_ = true;
    if (type == "stream_chunk") {
        answer_ += payload.value("text", "");
    } else if (type == "tool_result") {
        // The turn's answer came before its tool calls.
        flush_answer();
        HistoryMessage m;
        m.role = "tool";
        m.tool_name = payload.value("name", "");
        m.tool_args = payload.value("args", nlohmann::json::object());
        m.tool_success = payload.value("success", true);
        m.content = payload.value("output", "");
        m.duration_ms = payload.value("durationMs", int64_t{0});
        add(std::move(m));
    } else if (type == "done") {
        // The run's tokens (all its requests together) go with its last answer.
        flush_answer(payload.contains("usage") ? payload["usage"] : nlohmann::json());
    } else if (type == "error") {
        // A model that cannot see the message's images answered nothing: the page puts the
        // message back into the input to be sent elsewhere, so it leaves the history too (with
        // the conversation it would have started), and sending it again records it once. The
        // turns recorded ahead of it stay on the page to go with it again, so they leave too.
        if (payload.value("imagesUnsupported", false) && answer_.empty() && !answered_ && user_message_) {
            if (started_here_) {
                (void)store_->remove(id_);
            } else {
                (void)store_->remove_message(id_, user_message_);
                for (auto it = prior_.rbegin(); it != prior_.rend(); ++it)
                    (void)store_->remove_message(id_, *it);
            }
            id_.clear();
            return;
        }
        flush_answer();
        HistoryMessage m;
        m.role = "error";
        m.content = payload.value("message", "");
        add(std::move(m));
    }
}

}  // namespace zarn
