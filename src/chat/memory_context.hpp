#pragma once
#include <string>

#include "retrieval/ranking.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// The scored excerpts of the project's index for the question, within the
// budgets of the context profile (light questions get the light limits and
// no semantic re-rank). An index without rows is rebuilt once first. Throws
// Error with the pool's or the database's text.
Task<RagRetrieval> retrieve_rag_context(App& app, std::string project_id, std::string question);

// Whether one of the question's topic words (`topic_words`) stands in the
// project's chunks, exactly or as its plural or singular. An index without
// rows is rebuilt once first; false when the knowledge cannot be read.
Task<bool> names_project_knowledge(App& app, std::string project_id, std::string question);

// The project knowledge of one question: the living context pack joined
// with the retrieved excerpts and their citations, or, when retrieval gives
// nothing and the question is not a light one, capped whole files of the
// company knowledge folder and the memory folder (without citations).
// Never fails: every failure shrinks the text.
Task<RagRetrieval> load_memory_context(App& app, std::string project_id, std::string question);

}  // namespace quenza
