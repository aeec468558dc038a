#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/runtime.hpp"

namespace quenza {

class App;

using Embedding = std::vector<float>;

// The OpenAI key of the settings (trimmed; none when missing, blank or when
// the settings cannot be read). Never fails.
Task<std::optional<std::string>> openai_key(App& app);

// One embeddings request for all `texts` (none for an empty list); the
// vectors come back ordered by the reply's indexes, possibly fewer than the
// texts. Throws Error with the client's text, "OpenAI embeddings failed
// (<status>): <body>", or the reader's text for a body that is not JSON.
Task<std::vector<Embedding>> embed_texts(std::string api_key, std::vector<std::string> texts);

// The stored form of a vector: a compact JSON array, each element the
// shortest text that reads back as the same float ("1.0", "0.1", "1e-7"),
// null for a value that is not finite.
std::string embedding_json(const Embedding& vector);
// Reads the stored form: the whole text (white space around it allowed) as
// a JSON array of numbers; anything else is no embedding.
std::optional<Embedding> parse_embedding_json(std::string_view text);

}  // namespace quenza
