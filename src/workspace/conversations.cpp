/*
 * Lists, creates, renames and deletes chats in the conversations table and offers these as
 * commands. The command handlers read their arguments and pass them to the public functions, which
 * obtain the pool and run their SQL inside its callback. An active user id limits listing,
 * renaming and deleting to that owner's rows and is recorded on new ones; without it the
 * statements carry no owner condition. Listing also replaces placeholder titles before it returns.
 */
#include "workspace/conversations.hpp"

#include "workspace/projects.hpp"
#include "commands/registry.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "shell/app.hpp"

namespace quenza {

namespace {

// Used both for an id that does not exist and for one owned by somebody else, so the reply does
// not tell which.
constexpr const char* kNotFound = "Conversation not found";

Json to_json_list(const std::vector<Conversation>& list) {
  Json out = Json::array();
  for (const Conversation& c : list) out.push_back(c.to_json());
  return out;
}

Task<Json> list_conversations_command(App& app, const Args& a) {
  auto project_id = a.text("projectId");
  // Awaited before the listing, so an error thrown here ends the command before any conversation
  // is read.
  co_await check_given_project(app, project_id);
  co_return co_await list_conversations(app, std::move(project_id));
}
Task<Json> create_command(App& app, const Args& a) {
  auto project_id = a.text("projectId");
  auto title = a.text("title");
  co_return co_await create_conversation(app, std::move(project_id), std::move(title));
}
Task<Json> rename_command(App& app, const Args& a) {
  auto id = a.text("id");
  auto title = a.text("title");
  co_return co_await update_conversation_title(app, std::move(id), std::move(title));
}
Task<Json> delete_command(App& app, const Args& a) {
  auto id = a.text("id");
  co_await delete_conversation(app, std::move(id));
  co_return nullptr;
}

}  // namespace

Json Conversation::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["projectId"] = project_id;
  o["title"] = title;
  o["createdAt"] = created_at;
  o["updatedAt"] = updated_at;
  if (user_id) o["userId"] = *user_id;
  return o;
}

// Reads by position, so a query feeding it must select kConversationColumns in that order.
Conversation conversation_from_row(const sql::Statement& row) {
  Conversation c;
  c.id = row.text_or(0);
  c.project_id = row.text_or(1);
  c.title = row.text_or(2);
  c.created_at = row.text_or(3);
  c.updated_at = row.text_or(4);
  if (auto user = row.get_text(5); user && !user->empty()) c.user_id = std::move(user);
  return c;
}

Task<void> assert_conversation_access(App& app, const DbPool& pool, std::string conversation_id) {
  auto user = active_user_id(app);
  if (!user) co_return;
  // The captured references point into this coroutine's frame, which stays alive while the call is
  // awaited.
  bool allowed = co_await pool.with([&conversation_id, &user](sql::Connection& c) {
    auto st = c.prepare("SELECT user_id FROM conversations WHERE id = ?1");
    st.bind_all(conversation_id);
    if (!st.step()) return false;
    auto owner = st.get_text(0);
    // A row without an owner is refused like a foreign one; only an equal id passes.
    return owner && *owner == *user;
  });
  if (!allowed) throw Error(kNotFound);
}

Task<void> hydrate_titles(const DbPool& pool, std::vector<Conversation>& list) {
  // Looking through the titles first avoids using the pool when nothing needs a new title.
  bool any = false;
  for (const Conversation& c : list) any = any || is_placeholder_title(c.title);
  if (!any) co_return;
  auto hydrate = [&list](sql::Connection& db) {
    for (Conversation& c : list) {
      // Titles that are not placeholders are left alone, so a name chosen by the user survives
      // each listing.
      if (!is_placeholder_title(c.title)) continue;
      // The entry keeps its old title and time; the list is still returned.
      best_effort("Titling a conversation from its first question", [&] {
        auto read = db.prepare(
            "SELECT content FROM messages WHERE conversation_id = ?1 AND role = 'user' "
            "ORDER BY created_at ASC LIMIT 1");
        read.bind_all(c.id);
        // This returns from the inner lambda only: a chat without a user message keeps its
        // placeholder and the loop goes on.
        if (!read.step()) return;
        auto content = read.get_text(0);
        if (!content || text::is_blank(*content)) return;
        // A first message "Fix the login page. Thanks" gives the title "Fix the login page".
        std::string title = title_from_prompt(*content, 48);
        std::string now = rfc3339_now();
        db.prepare("UPDATE conversations SET title = ?1, updated_at = ?2 WHERE id = ?3")
            .bind_all(title, now, c.id)
            .run();
        // The entry in memory changes only after the UPDATE has succeeded, so a failed write
        // leaves it as it was read.
        c.title = std::move(title);
        c.updated_at = std::move(now);
      });
    }
  };
  // No connection: the placeholder titles stay until the next listing.
  auto hydrating = pool.with(std::move(hydrate));
  // The closure refers to the caller's list, so the work must be awaited here and not left
  // running.
  co_await best_effort("Titling the listed conversations", std::move(hydrating));
}

Task<Json> list_conversations(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  auto user = active_user_id(app);
  std::vector<Conversation> list = co_await pool.with([&project_id, &user](sql::Connection& c) {
    // Only fixed text is joined into the SQL and the values are bound. The ?2 placeholder exists
    // only with an active user, so the second bind depends on the same condition.
    std::string sql = std::string("SELECT ") + std::string(kConversationColumns) +
                      " FROM conversations WHERE project_id = ?1" +
                      (user ? " AND user_id = ?2" : "") + " ORDER BY updated_at DESC";
    auto st = c.prepare(sql);
    st.bind(1, project_id);
    if (user) st.bind(2, *user);
    std::vector<Conversation> rows;
    while (st.step()) rows.push_back(conversation_from_row(st));
    return rows;
  });
  // Runs after the rows have been collected and works on that list, so new titles appear in this
  // very answer without a second query.
  co_await hydrate_titles(pool, list);
  co_return to_json_list(list);
}

Task<Json> create_conversation(App& app, std::string project_id, std::string title) {
  DbPool pool = co_await get_pool(app);
  Conversation conv;
  conv.id = uuid_v4();
  conv.project_id = std::move(project_id);
  // The title is stored as given, even when empty; a placeholder is replaced by a later listing
  // once the chat has a user message.
  conv.title = std::move(title);
  conv.created_at = conv.updated_at = rfc3339_now();
  conv.user_id = active_user_id(app);
  co_await pool.with([&conv](sql::Connection& c) {
    c.prepare(
         "INSERT INTO conversations (id, project_id, title, created_at, updated_at, user_id) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind_all(conv.id, conv.project_id, conv.title, conv.created_at, conv.updated_at,
                  conv.user_id)
        .run();
  });
  co_return conv.to_json();
}

Task<Json> update_conversation_title(App& app, std::string id, std::string title) {
  DbPool pool = co_await get_pool(app);
  std::string trimmed(text::trim(title));
  // Thrown before any statement runs, so the stored title stays.
  if (trimmed.empty()) throw Error("Title cannot be empty");
  std::string now = rfc3339_now();
  auto user = active_user_id(app);
  Conversation stored = co_await pool.with([&](sql::Connection& c) {
    if (user) {
      auto n = c.prepare(
                    "UPDATE conversations SET title = ?1, updated_at = ?2 WHERE id = ?3 AND "
                    "user_id = ?4")
                   .bind_all(trimmed, now, id, *user)
                   .run();
      // No changed row means that the id is unknown or belongs to another user.
      if (n == 0) throw Error(kNotFound);
    } else {
      c.prepare("UPDATE conversations SET title = ?1, updated_at = ?2 WHERE id = ?3")
          .bind_all(trimmed, now, id)
          .run();
    }
    // The row is read back because the caller gets the full conversation, including the project
    // and creation time that were not passed in.
    auto st = c.prepare(std::string("SELECT ") + std::string(kConversationColumns) +
                        " FROM conversations WHERE id = ?1");
    st.bind_all(id);
    // Without an active user the UPDATE has no row check, so an unknown id is noticed only here.
    if (!st.step()) throw Error(sql::kNoRowText);
    return conversation_from_row(st);
  });
  co_return stored.to_json();
}

Task<void> delete_conversation(App& app, std::string id) {
  DbPool pool = co_await get_pool(app);
  auto user = active_user_id(app);
  co_await pool.with([&](sql::Connection& c) {
    // With an active user, deleting nothing is an error; without one, deleting an unknown id
    // succeeds quietly.
    if (user) {
      auto n = c.prepare("DELETE FROM conversations WHERE id = ?1 AND user_id = ?2")
                   .bind_all(id, *user)
                   .run();
      if (n == 0) throw Error(kNotFound);
    } else {
      c.prepare("DELETE FROM conversations WHERE id = ?1").bind_all(id).run();
    }
  });
}

// The argument names declared here must match those that the handlers read, such as "projectId"
// and "title".
CommandList conversation_commands() {
  return {
      {"list_conversations", {arg::text("projectId")}, list_conversations_command},
      {"create_conversation", {arg::text("projectId"), arg::text("title")}, create_command},
      {"update_conversation_title", {arg::text("id"), arg::text("title")}, rename_command},
      {"delete_conversation", {arg::text("id")}, delete_command},
  };
}

}  // namespace quenza
