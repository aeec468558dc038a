#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "util/json.hpp"
#include "commands/registry.hpp"

namespace quenza {

class App;

struct Conversation {
  std::string id;
  std::string project_id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> user_id;  // left out of the JSON when absent

  Json to_json() const;
};

// The six columns id, project_id, title, created_at, updated_at, user_id in
// that order; NULL texts become empty, a NULL or empty user id absent.
inline constexpr std::string_view kConversationColumns =
    "id, project_id, title, created_at, updated_at, user_id";
Conversation conversation_from_row(const sql::Statement& row);

// With an active user id the conversation must be stored with exactly that
// owner, else "Conversation not found"; without one every id passes and the
// database is not read.
Task<void> assert_conversation_access(App& app, const DbPool& pool, std::string conversation_id);

// A short title from the first sentence of a prompt (Markdown marks and
// links dropped), cut at `max` characters with "…"; "Untitled chat" when
// nothing is left.
std::string title_from_prompt(std::string_view text, std::size_t max);
// Titles the page gives new chats ("New chat", "Chat · 12:30", "" ...).
bool is_placeholder_title(std::string_view title);
// Retitles placeholder entries from their first user message, in place.
// Nothing here fails: an entry whose step fails keeps its values.
Task<void> hydrate_titles(const DbPool& pool, std::vector<Conversation>& list);

Task<Json> list_conversations(App& app, std::string project_id);
Task<Json> create_conversation(App& app, std::string project_id, std::string title);
Task<Json> update_conversation_title(App& app, std::string id, std::string title);
Task<void> delete_conversation(App& app, std::string id);

// The module's commands, for the dispatcher.
CommandList conversation_commands();

}  // namespace quenza
