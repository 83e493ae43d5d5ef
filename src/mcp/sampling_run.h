#pragma once
// How a sampling request a tool server sent (and the user allowed) is answered: by the
// conversation's provider and model, the ones the settings choose.
#include <nlohmann/json.hpp>
#include <stop_token>

#include "common/result.h"
#include "mcp/mcp_manager.h"

namespace zarn {

struct App;

// {"provider", "model"} that answer now.
nlohmann::json sampling_model(const App& app);

// Streams the answer and keeps its text, cut at the request's limit (the stream then stops).
Result<mcp::SamplingRun> run_sampling(const App& app, const mcp::SamplingRequest& request, const std::stop_token& stop);

}  // namespace zarn
