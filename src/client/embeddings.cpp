/*
 * Turns the settings' provider into an embeddings source and fetches vectors for a batch of texts.
 * embedding_source settles the model, or the reason there is none; embed_texts builds the
 * provider's request (Gemini's batchEmbedContents with the key in a header, else an OpenAI-style
 * /v1/embeddings), sends it with a size cap and a deadline, and hands the parsed body to
 * read_vectors. read_vectors lines the vectors up with the inputs and checks each one through
 * vector_of. Every failure comes back as an error prefixed with the source's label.
 */
#include "client/embeddings.h"

#include <algorithm>
#include <cmath>

#include "client/hosts.h"
#include "common/json_reader.h"
#include "common/utf8.h"

namespace zarn {

using nlohmann::json;

namespace {

// An answer of thousands of vectors is a few megabytes; more is not an answer.
constexpr size_t kMaxAnswerBytes = size_t{64} << 20;
// The longest vector accepted; a longer list is refused as too long.
constexpr size_t kMaxDimensions = 16384;

// A vector from a JSON list of numbers, refused when any value is not a finite number.
Result<std::vector<float>> vector_of(const json* values, size_t index) {
    const std::string which = "vector " + std::to_string(index + 1);
    if (!values || !values->is_array() || values->empty()) return make_error("the answer's " + which + " is missing");
    if (values->size() > kMaxDimensions) return make_error("the answer's " + which + " is too long");
    std::vector<float> out;
    out.reserve(values->size());
    for (const json& v : *values) {
        if (!v.is_number()) return make_error("the answer's " + which + " holds a value that is not a number");
        const double d = v.get<double>();
        // A double above float's range would become infinity in the cast below; the 1e30 bound
        // keeps every stored value finite.
        if (!std::isfinite(d) || std::fabs(d) > 1e30) return make_error("the answer's " + which + " holds a value that is not a finite number");
        out.push_back(static_cast<float>(d));
    }
    return out;
}

// The vectors of an answer body, checked whole against the number of texts asked for.
Result<std::vector<std::vector<float>>> read_vectors(const json& answer, const std::string& provider, size_t expected) {
    std::vector<const json*> found;
    // Gemini lists vectors in input order, each under "values"; an entry without them leaves a
    // null that vector_of reports as missing.
    if (provider == "gemini") {
        const auto it = answer.is_object() ? answer.find("embeddings") : answer.end();
        if (!answer.is_object() || it == answer.end() || !it->is_array()) return make_error("the answer holds no embeddings");
        for (const json& e : *it) found.push_back(e.is_object() && e.contains("values") ? &e["values"] : nullptr);
    } else {
        const auto it = answer.is_object() ? answer.find("data") : answer.end();
        if (!answer.is_object() || it == answer.end() || !it->is_array()) return make_error("the answer holds no embeddings");
        // The slots are sized to the answer's list. An item without "index" fills its own
        // position, and a non-object item leaves its slot null. For example, items with index 1
        // then 0 put the second item's vector first.
        found.assign(it->size(), nullptr);
        // Each item says which input it belongs to; an answer that repeats or skips one is refused.
        for (size_t i = 0; i < it->size(); ++i) {
            const json& item = (*it)[i];
            if (!item.is_object()) continue;
            size_t at = i;
            if (auto index = item.find("index"); index != item.end()) {
                // A negative, fractional or out-of-range index, or one whose slot is already
                // filled, is refused.
                if (!index->is_number_unsigned() || index->get<size_t>() >= it->size() || found[index->get<size_t>()])
                    return make_error("the answer's vectors are numbered wrongly");
                at = index->get<size_t>();
            }
            found[at] = item.contains("embedding") ? &item["embedding"] : nullptr;
        }
    }
    // Counted after the items are placed: three texts answered with two vectors give "the answer
    // holds 2 vectors for 3 texts".
    if (found.size() != expected)
        return make_error("the answer holds " + std::to_string(found.size()) + " vectors for " + std::to_string(expected) + " texts");
    std::vector<std::vector<float>> out;
    for (size_t i = 0; i < found.size(); ++i) {
        auto v = vector_of(found[i], i);
        if (!v) return make_error(v.error());
        // Each vector is compared with the first, so all must share its length.
        if (!out.empty() && v->size() != out.front().size()) return make_error("the answer's vectors differ in length");
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace

// `named` reads providerEmbeddingModels by provider name, and an empty entry counts as absent.
// OpenAI and Gemini need a key and have a default model. The local server needs no key but has no
// default, so it is usable only when a model is named.
EmbeddingSource embedding_source(const ZarnClient& client) {
    const std::string& provider = client.config.defaultProvider;
    auto named = [&](const char* fallback) {
        auto it = client.config.providerEmbeddingModels.find(provider);
        return it != client.config.providerEmbeddingModels.end() && !it->second.empty() ? it->second : std::string(fallback);
    };
    EmbeddingSource source;
    if (provider == "openai" || provider == "gemini") {
        const bool openai = provider == "openai";
        source.label = openai ? "OpenAI" : "Gemini";
        if (client.resolve_api_key(provider).empty()) {
            source.why_not = "no " + source.label + " API key";
            return source;
        }
        source.provider = provider;
        source.model = named(openai ? kOpenAIEmbeddingModel : kGeminiEmbeddingModel);
        return source;
    }
    if (provider == "local") {
        source.label = "local model server";
        source.model = named("");
        if (source.model.empty()) source.why_not = "name an embeddings model for the local model server";
        else source.provider = provider;
        return source;
    }
    source.why_not = "your provider offers no embeddings";
    return source;
}

Result<std::vector<std::vector<float>>> embed_texts(const ZarnClient& client, const EmbeddingSource& source,
                                                    const std::vector<std::string>& texts, std::chrono::milliseconds deadline,
                                                    const std::stop_token& stop) {
    // An empty model marks an unusable source; its why_not becomes the error.
    if (source.model.empty()) return make_error(source.why_not.empty() ? "no embeddings" : source.why_not);
    // No texts gives an empty result without a request; more than 100 are refused before anything
    // is sent.
    if (texts.empty()) return std::vector<std::vector<float>>{};
    if (texts.size() > 100) return make_error("too many texts for one embeddings request");
    const std::string key = client.resolve_api_key(source.provider);
    const auto& bases = client.config.providerBaseUrls;
    http::Request req;
    req.method = "POST";
    req.timeout = deadline;
    json body;
    if (source.provider == "gemini") {
        // The key goes in a header, never in the address, so no error text or log can carry it.
        req.url = api_url(ApiHost::Gemini, "/v1beta/models/" + http::percent_encode(source.model) + ":batchEmbedContents",
                          client.getenv, bases);
        req.headers.emplace_back("x-goog-api-key", key);
        json requests = json::array();
        for (const std::string& t : texts)
            requests.push_back({{"model", "models/" + source.model}, {"content", {{"parts", json::array({{{"text", t}}})}}}});
        body = {{"requests", std::move(requests)}};
    } else {
        // "local" reaches its own host (Ollama's usual address unless overridden); every other
        // source here uses the OpenAI host.
        req.url = api_url(source.provider == "local" ? ApiHost::Local : ApiHost::OpenAI, "/v1/embeddings", client.getenv, bases);
        // A local server usually needs no key; one that does gets it as OpenAI would.
        if (!key.empty()) http::set_bearer(req, key);
        body = {{"model", source.model}, {"input", texts}};
    }
    http::set_json_body(req, body);
    // The answer is capped at kMaxAnswerBytes; a larger one ends as an error, not a truncated
    // body.
    auto response = client.http.send(req, stop, kMaxAnswerBytes);
    if (!response) return make_error(source.label + " embeddings: " + response.error());
    if (!http::is_success(response->status)) return make_error(source.label + " embeddings error " + http::status_text(response->status));
    auto parsed = read_json(response->body);
    // The parser's own text is replaced by a fixed phrase, so the error carries no fragment of the
    // body.
    if (!parsed) return make_error(source.label + " embeddings: the answer is not JSON");
    auto vectors = read_vectors(*parsed, source.provider, texts.size());
    if (!vectors) return make_error(source.label + " embeddings: " + vectors.error());
    return vectors;
}

}  // namespace zarn
