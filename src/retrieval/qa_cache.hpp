#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/registry.hpp"
#include "db/pool.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// ---- the store ------------------------------------------------------------------

// Lower case, every character other than a letter, digit, white space, '-'
// or '_' turned into a space, runs of white space made single spaces.
std::string normalize_question(std::string_view text);

// The hash that keys a normalised question (the content hash).
std::string question_hash(std::string_view normalized);

// Ties a stored answer to the state of the project's index: the content
// hash of "{project}:{chunk count}:{latest chunk update}"; "unknown" without
// a database. Never fails.
Task<std::string> knowledge_fingerprint(App& app, std::string project_id);

// True for answers that say nothing worth serving again (errors, limits,
// "the excerpts do not contain ...").
bool is_unhelpful_cached_answer(std::string_view answer);

// Stores (or renews) the answer to a question under the current fingerprint,
// unless the question or answer is too short or the answer unhelpful.
// Throws Error with the pool's or the database's text.
Task<void> store_qa_cache(App& app, std::string project_id, std::string question, std::string answer);

// Counts one serving of the row; failures are ignored.
Task<void> bump_hit_count(DbPool pool, std::string id);

// Deletes every cached answer of the project; returns how many.
Task<std::int64_t> invalidate_qa_cache_for_project(App& app, std::string project_id);

// The module's commands, for the dispatcher.
CommandList qa_cache_commands();

}  // namespace quenza
