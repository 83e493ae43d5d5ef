#include "knowledge/knowledge_embedder.h"

#include "client/embeddings.h"

namespace zarn::knowledge {

Embedder embedder_from(const ZarnClient& client) {
    const EmbeddingSource source = embedding_source(client);
    Embedder embedder;
    embedder.label = source.label;
    embedder.why_not = source.why_not;
    if (source.model.empty()) return embedder;
    // Vectors of one model on one provider are comparable only with each other.
    embedder.model = source.provider + ":" + source.model;
    embedder.name = source.model;
    embedder.embed = [client, source](const std::vector<std::string>& texts, std::chrono::milliseconds deadline,
                                      const std::stop_token& stop) { return embed_texts(client, source, texts, deadline, stop); };
    return embedder;
}

}  // namespace zarn::knowledge
