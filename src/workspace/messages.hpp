#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/runtime.hpp"
#include "util/json.hpp"
#include "commands/registry.hpp"

namespace quenza {

class App;

namespace sql {
class Statement;
}

struct Message {
  std::string id;
  std::string conversation_id;
  std::string role;
  std::string content;
  std::string created_at;
  std::optional<std::string> model_label;  // left out of the JSON when absent

  // From an object already checked by the argument reader; nothing trimmed.
  static Message from_json(const Json& object);
  Json to_json() const;
};

// Columns id, conversation_id, role, content, created_at, model_label.
Message message_from_row(const sql::Statement& row);

// Oldest first. A message with stored citations carries them under the
// added key "citations" (objects {source, sourcePath, heading, score}, with
// startLine, endLine and excerpt when stored, in their order); the others
// are the plain record. Fails with "Conversation
// not found" under the access check.
Task<Json> list_messages(App& app, std::string conversation_id);

// Stores the message within its own conversation (an id that belongs to
// another conversation fails with "Conversation not found" and stays as it
// was), moves the conversation's `updated_at` to now and, for a substantial
// assistant answer, starts the hand-off to context intelligence without
// waiting for it. `citations`, an array of checked citation objects,
// replaces the message's stored ones in the same transaction; without it
// they stay as they were.
Task<void> save_message(App& app, Message message, std::optional<Json> citations = std::nullopt);

// The conversation's newest `limit` stored messages as (role, content),
// oldest first; empty when the pool, the query or a row cannot be read.
Task<std::vector<std::pair<std::string, std::string>>> load_recent_turns(App& app, std::string conversation_id,
                                                                         std::int64_t limit);

// The gate of save_message: role exactly "assistant" and at least 80
// characters once trimmed.
bool is_substantial_answer(std::string_view role, std::string_view content);
// Short greetings that are not worth keeping: lower-cased, at most 119 bytes,
// containing "how's it going" or beginning "hi ".
bool is_small_talk(std::string_view assistant_text);

// The background hand-off of a substantial reply: pairs it with the
// conversation's project and latest user message, refuses small talk, and
// gives it to `ingest_chat_summary`; every failure before the ingest ends
// silently, the outcome is only logged.
Task<void> suggest_chat_context(App& app, std::string conversation_id, std::string reply);

// The module's commands, for the dispatcher.
CommandList message_commands();

}  // namespace quenza
