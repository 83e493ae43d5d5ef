#pragma once
// The knowledge index's embeddings: those of the provider chosen in Settings, when it offers any.
#include "client/zarn_client.h"
#include "knowledge/knowledge_index.h"

namespace zarn::knowledge {

// An embedder over `client` (its settings snapshot decides the provider, model and key). The
// client's HTTP client and health cache must outlive the embedder.
Embedder embedder_from(const ZarnClient& client);

}  // namespace zarn::knowledge
