/*
 * Keeps the registry of live runs behind one mutex: begin hands out a RunTicket whose destruction
 * or move-assignment calls end to erase its entry. The stop methods copy the matching stop sources
 * under the lock, then request stops after releasing it. A page run takes the current slot, and
 * stop_all closes the registry so later begins return an already stopped, unregistered ticket.
 */
#include "agent/agent_runs.h"

#include <utility>
#include <vector>

namespace zarn {

RunTicket& RunTicket::operator=(RunTicket&& other) noexcept {
    if (this != &other) {
        // A ticket overwritten while registered ends its own entry first, so no entry outlives
        // every ticket.
        if (runs_) runs_->end(id_);
        runs_ = std::exchange(other.runs_, nullptr);
        id_ = other.id_;
        source_ = std::move(other.source_);
    }
    return *this;
}

RunTicket::~RunTicket() {
    if (runs_) runs_->end(id_);
}

RunTicket AgentRuns::begin(Kind kind, std::string owner) {
    std::stop_source source;
    std::optional<std::stop_source> previous;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            source.request_stop();
            // With a null registry, this ticket's destructor ends nothing.
            return RunTicket(nullptr, 0, std::move(source));
        }
        id = next_id_++;
        live_.emplace(id, Live{source, std::move(owner)});
        if (kind == Kind::Page) {
            previous = std::move(current_);
            current_ = source;
        }
    }
    // Stop callbacks (the HTTP transfer, a child process) run inside request_stop: outside the
    // lock.
    if (previous) previous->request_stop();
    return RunTicket(this, id, std::move(source));
}

void AgentRuns::stop_current() {
    std::optional<std::stop_source> current;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping empties current_, so a second agent_stop stops nothing; the run stays in live_
        // until its ticket ends.
        current.swap(current_);
    }
    if (current) current->request_stop();
}

void AgentRuns::stop_all() {
    std::vector<std::stop_source> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        for (auto& [id, run] : live_) all.push_back(run.source);
        current_.reset();
    }
    for (auto& source : all) source.request_stop();
}

void AgentRuns::stop_owned(const std::string& owner) {
    if (owner.empty()) return;
    std::vector<std::stop_source> owned;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, run] : live_)
            if (run.owner == owner) owned.push_back(run.source);
    }
    for (auto& source : owned) source.request_stop();
}

size_t AgentRuns::live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
}

void AgentRuns::end(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(id);
}

}  // namespace zarn
