#pragma once
// The passages' vectors as the knowledge index keeps them: unit length, so a dot product is the
// cosine, and stored as float32 blobs.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::knowledge {

// How long a search waits for its query's vector before the words answer alone, and how long a
// background batch may take.
inline constexpr std::chrono::milliseconds kQueryDeadline{10'000};
inline constexpr std::chrono::milliseconds kBatchDeadline{120'000};
// Passages per embeddings request, and how much of each is sent.
inline constexpr size_t kEmbedBatch = 32;
inline constexpr size_t kEmbedChars = 4000;
// How many of the nearest passages take part in the fusion, as for the word rankings.
inline constexpr size_t kNearest = 100;

// The vector scaled to unit length; a zero vector stays as it is (it is near nothing).
std::vector<float> unit_vector(std::vector<float> v);

}  // namespace zarn::knowledge
