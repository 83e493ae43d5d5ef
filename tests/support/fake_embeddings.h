#pragma once
// The scripted fake's embeddings: deterministic vectors that carry a little meaning, so a test
// can show a search that finds a passage by what it says rather than by its words.
//
// A text's vector counts its words: each word of a listed group of synonyms (car, automobile,
// vehicle; repair, fix, mend; cost, price, expense; ...) adds one to its group's dimension, and
// every other word adds one to a dimension picked by its hash. Two texts that say the same with
// other words therefore point the same way.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.h"

namespace zarn::test {

inline constexpr size_t kFakeEmbeddingDimensions = 32;

std::vector<float> fake_embedding(std::string_view text);

// The built-in answer to an embeddings request: OpenAI's POST /v1/embeddings ({"input": text or
// [texts]}) or Gemini's POST /v1beta/models/<model>:batchEmbedContents ({"requests": [{"content":
// {"parts": [{"text"}]}}]}); nothing for any other path. A body it cannot read answers 400.
std::optional<ScriptedResponse> fake_embeddings_response(const std::string& path, const std::string& body);

}  // namespace zarn::test
