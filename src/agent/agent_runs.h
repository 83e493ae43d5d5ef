#pragma once
// Every agent run in progress, by its stop source. The page's newest run is the "current" one
// (agent_start stops the one before it, agent_stop stops it); workflow runs are tracked too, so
// quitting the application stops every run, not just the page's.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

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
    // told to stop. After stop_all() every new run starts already stopped. `owner` names what
    // the run belongs to (a workflow), so that it can be stopped with its owner.
    RunTicket begin(Kind kind, std::string owner = {});

    // Stops every run registered with this owner (a workflow that was deleted or switched off).
    void stop_owned(const std::string& owner);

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
    struct Live {
        std::stop_source source;
        std::string owner;
    };
    std::map<uint64_t, Live> live_;
    std::optional<std::stop_source> current_;
};

}  // namespace zarn
