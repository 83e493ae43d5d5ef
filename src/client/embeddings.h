#pragma once
// Embeddings: the vectors that let the knowledge folders' search weigh meaning, from the
// provider chosen in Settings when it offers them. OpenAI-compatible services (OpenAI itself, a
// local model server) answer POST {base}/v1/embeddings; Gemini answers
// models/{model}:batchEmbedContents. The other providers (and the core service) offer none.
//
// An answer is used only when it is whole: one vector per text, all of one length, every value
// a finite number. Anything else is an error that names what was wrong, never a partial result.
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "client/zarn_client.h"
#include "common/result.h"

namespace zarn {

inline constexpr const char* kOpenAIEmbeddingModel = "text-embedding-3-small";
inline constexpr const char* kGeminiEmbeddingModel = "text-embedding-004";

// Which embeddings the chosen provider offers: a model, or why there is none (a plain phrase
// such as "your provider offers no embeddings" or "no OpenAI API key").
struct EmbeddingSource {
    std::string provider;  // "openai", "gemini" or "local"; empty when none
    std::string label;     // "OpenAI", "Gemini", "local model server"
    std::string model;
    std::string why_not;   // set exactly when `model` is empty
};

// The source of the settings' default provider: its providerEmbeddingModels entry, else the
// provider's default; a key where the provider needs one.
EmbeddingSource embedding_source(const ZarnClient& client);

// The vectors of `texts`, in order, from `source` (at most 100 texts a call). The request fails
// past `deadline`.
Result<std::vector<std::vector<float>>> embed_texts(const ZarnClient& client, const EmbeddingSource& source,
                                                    const std::vector<std::string>& texts, std::chrono::milliseconds deadline,
                                                    const std::stop_token& stop = {});

}  // namespace zarn
