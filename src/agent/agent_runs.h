#pragma once
// Every agent run in progress, by its stop source. The page's newest run is the "current" one
// (agent_start stops the one before it, agent_stop stops it); workflow runs are tracked too, so
// quitting the application stops every run, not just the page's.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

namespace zarn {

class AgentRuns;

// A run's registration; it leaves the registry when destroyed.
class RunTicket {
  public:
    RunTicket() = default;
    RunTicket(AgentRuns* runs, uint64_t id, std::stop_source source)
        : runs_(runs), id_(id), source_(std::move(source)) {}
    RunTicket(RunTicket&& other) noexcept { *this = std::move(other); }
    RunTicket& operator=(RunTicket&& other) noexcept;
    RunTicket(const RunTicket&) = delete;
    RunTicket& operator=(const RunTicket&) = delete;
    ~RunTicket();

    std::stop_token token() const { return source_.get_token(); }

  private:
    AgentRuns* runs_ = nullptr;
    uint64_t id_ = 0;
    std::stop_source source_;
};

class AgentRuns {
  public:
    enum class Kind { Page, Background };

    // Registers a new run. A page run becomes the current one, and the previous current run is
    // told to stop. After stop_all() every new run starts already stopped.
    RunTicket begin(Kind kind);

    // agent_stop: stops the current page run, if any, and forgets it.
    void stop_current();

    // Quit: stops every run and refuses new ones.
    void stop_all();

    // Runs registered and not finished.
    size_t live() const;

  private:
    friend class RunTicket;
    void end(uint64_t id);

    mutable std::mutex mutex_;
    uint64_t next_id_ = 1;
    bool closed_ = false;
    std::map<uint64_t, std::stop_source> live_;
    std::optional<std::stop_source> current_;
};

}  // namespace zarn
