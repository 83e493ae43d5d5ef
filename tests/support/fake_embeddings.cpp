/*
 * Builds fixed-length word-count vectors. Each alphanumeric run of the text is lowercased and adds
 * one to a dimension. The synonym groups own the first eight dimensions in order, and any other
 * word goes to a hashed dimension among the rest. fake_embeddings_response reads the texts out of
 * an OpenAI or Gemini embeddings request and wraps one vector per text in that service's reply
 * shape.
 */
#include "support/fake_embeddings.h"

#include <array>
#include <cctype>

namespace zarn::test {

using nlohmann::json;

namespace {

// Each group is one concept; the first dimensions belong to them, in this order.
const std::array<std::vector<std::string>, 8> kConcepts = {{
    {"car", "cars", "automobile", "automobiles", "vehicle", "vehicles"},
    {"repair", "repairs", "repaired", "fix", "fixing", "fixed", "mend", "mending", "mended"},
    {"cost", "costs", "price", "prices", "expense", "expenses", "bill"},
    {"dog", "dogs", "puppy", "puppies", "hound"},
    {"food", "feed", "feeding", "meal", "meals", "eat", "eating"},
    {"holiday", "holidays", "vacation", "vacations", "trip", "journey"},
    {"money", "budget", "funds", "savings"},
    {"house", "home", "flat", "apartment", "dwelling"},
}};

// Searches the groups in order. A word in none of them is hashed over its bytes and folded into
// dimensions 8 to 31, so with 32 dimensions an unlisted word never lands on a concept's dimension.
size_t dimension_of(const std::string& word) {
    for (size_t i = 0; i < kConcepts.size(); ++i)
        for (const std::string& w : kConcepts[i])
            if (w == word) return i;
    uint32_t h = 2166136261u;
    for (unsigned char c : word) h = (h ^ c) * 16777619u;
    return kConcepts.size() + h % (kFakeEmbeddingDimensions - kConcepts.size());
}

}  // namespace

std::vector<float> fake_embedding(std::string_view text) {
    std::vector<float> v(kFakeEmbeddingDimensions, 0.0f);
    std::string word;
    // Closes the current word; an empty one, from two separators in a row, counts nothing.
    auto flush = [&] {
        if (!word.empty()) v[dimension_of(word)] += 1.0f;
        word.clear();
    };
    // Bytes that are not alphanumeric in the current locale split words, so in the default C
    // locale every non-ASCII byte is a separator.
    for (unsigned char c : text) {
        if (std::isalnum(c)) word += static_cast<char>(std::tolower(c));
        else flush();
    }
    // A text that ends inside a word, such as "fix car", counts its last word here.
    flush();
    return v;
}

std::optional<ScriptedResponse> fake_embeddings_response(const std::string& path, const std::string& body) {
    const bool openai = path == "/v1/embeddings";
    const bool gemini = path.rfind("/v1beta/models/", 0) == 0 && path.find(":batchEmbedContents") != std::string::npos;
    if (!openai && !gemini) return std::nullopt;
    // Bad JSON gives a discarded value instead of throwing; the at() calls below then throw on it,
    // which ends in the 400 answer.
    const json request = json::parse(body, nullptr, false);
    std::vector<std::string> texts;
    try {
        if (openai) {
            const json& input = request.at("input");
            // OpenAI's input may be one string or an array; any non-string element throws and
            // becomes a 400.
            if (input.is_string()) texts.push_back(input.get<std::string>());
            else
                for (const json& t : input) texts.push_back(t.get<std::string>());
        } else {
            for (const json& r : request.at("requests")) texts.push_back(r.at("content").at("parts").at(0).at("text").get<std::string>());
        }
    } catch (const std::exception& e) {
        return json_response({{"error", {{"message", std::string("unreadable embeddings request: ") + e.what()}}}}, 400);
    }
    json out = json::array();
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::vector<float> v = fake_embedding(texts[i]);
        // Example: OpenAI texts ["a", "b"] give entries with index 0 and 1, while Gemini entries
        // are bare {"values": ...} objects in request order.
        out.push_back(openai ? json{{"object", "embedding"}, {"index", i}, {"embedding", v}} : json{{"values", v}});
    }
    // The request's model name is echoed back, or an empty string when it gave none.
    if (openai) return json_response({{"object", "list"}, {"data", out}, {"model", request.value("model", "")}});
    return json_response({{"embeddings", out}});
}

}  // namespace zarn::test
