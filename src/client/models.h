#pragma once
// Which models there are: the model servers running on this machine, and the models a
// configured provider offers.
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus/command_table.h"
#include "client/http/http_client.h"
#include "common/result.h"

namespace zarn {

struct LocalServer {
    std::string url;                  // the base URL, e.g. "http://127.0.0.1:11434"
    std::vector<std::string> models;  // as the server names them
};

// The model names of a listing in the shapes servers answer with: OpenAI's and llama.cpp's
// {"data": [{"id"}]}, Ollama's {"models": [{"name"}]} (also "model" or "id"), or a plain array of
// names or of such objects. Unknown shapes give an empty list.
std::vector<std::string> parse_model_list(const nlohmann::json& body);

// Asks every loopback URL for "/v1/models" at once, each within `per_server`, and answers the
// servers that answered with a listing, in the order given. Other hosts are never asked.
std::vector<LocalServer> detect_local_servers(const http::HttpClient& http, const std::vector<std::string>& urls,
                                              std::chrono::milliseconds per_server);

// The models each provider offered, kept for the session (a listing rarely changes while the
// application runs, and asking again costs a round trip per Settings visit).
class ModelCache {
public:
    std::optional<std::vector<std::string>> find(const std::string& key) const;
    void store(const std::string& key, std::vector<std::string> models);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> lists_;
};

// models_detect_local, models_list.
void register_model_commands(CommandTable& table);

}  // namespace zarn
