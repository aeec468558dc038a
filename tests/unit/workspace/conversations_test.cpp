/*
 * Checks how chats get their titles and who may see or change them. Two plain tests cover turning
 * a prompt into a title and telling a placeholder from a real title; the list command joins both
 * by retitling placeholder chats from their first user message. The fixture tests run the commands
 * against a real database, writing rows directly where an owner or a time has to be chosen. The
 * active user set through as_user decides which rows a command can reach.
 */
#include "workspace/conversations.hpp"

#include <gtest/gtest.h>

#include "db/migrations.hpp"
#include "workspace/projects.hpp"
#include "commands/registry.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"

using namespace quenza;
using quenza::testing::run_sync;

TEST(TitleFromPrompt, Examples) {
  struct Case {
    std::string in, want;
  };
  // The title is the first sentence without its markup, at most 48 characters before the ellipsis.
  // The first prompt is cut after 45, since " mobile" would bring it to 52; a single long word is
  // cut at 48 exactly. In the link example the first dot of the address ends the sentence. A bare
  // address or an empty heading gives "Untitled chat".
  const Case cases[] = {
      {"How do I configure the build pipeline for the mobile app() in production?",
       "How do I configure the build pipeline for the…"},
      {"Why? Because.", "Why"},
      {"https://example.com/a/b", "Untitled chat"},
      {"...", "..."},
      {std::string(102, 'x'), std::string(48, 'x') + "…"},
      {"**Explain** the _release_ process for [mobile] builds, with examples and common "
       "pitfalls for beginners",
       "Explain the release process for mobile builds,…"},
      {"Compare Q3 and Q4 revenue!! Then draft an email", "Compare Q3 and Q4 revenue"},
      {"See [the docs](https://docs.example.com/x) now", "See the docs (https://docs"},
      {"  # \t ", "Untitled chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(title_from_prompt(c.in, 48), c.want);
  }
}

TEST(PlaceholderTitle, Cases) {
  // Spaces around the title and its case do not matter, and "Chat" counts when a spaced separator
  // follows. Without the spaces, as in "chat-1", it is a real title, and so is "Untitled chat",
  // the fallback of title_from_prompt.
  for (const char* yes : {" New Chat ", "untitled", "Chat · 12:30", "Chat • 3", "Chat - draft",
                          "Empty chat", "", "NEW CONVERSATION"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(is_placeholder_title(yes));
  }
  for (const char* no : {"Untitled chat", "New conversation 2", "chat-1", "Chat·x"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(is_placeholder_title(no));
  }
}

namespace {

class Conversations : public ::testing::Test, protected quenza::testing::CommandEnv {
 protected:
  Conversations() {
    // Conversations refer to a project by foreign key, so 'p' must exist before a row can be
    // added.
    db().exec("INSERT INTO projects (id, name, type) VALUES ('p', 'P', 'git_local')");
  }
  // Without a user the organisation stays active, but the commands no longer filter by owner.
  void as_user(std::optional<std::string> user) {
    set_active_org(app(), "acme", std::nullopt, std::move(user), std::nullopt);
  }
  // Writes past the commands, which would not allow a chosen time or a foreign owner. The one time
  // given fills both created_at and updated_at.
  void row(const char* id, const char* title, const char* updated, const char* user) {
    auto st = db().prepare(
        "INSERT INTO conversations (id, project_id, title, created_at, updated_at, user_id) "
        "VALUES (?1, 'p', ?2, ?3, ?3, ?4)");
    st.bind(1, id).bind(2, title).bind(3, updated);
    // A null pointer is stored as SQL NULL, which keeps it apart from an empty owner.
    user ? st.bind(4, user) : st.bind(4, nullptr);
    st.run();
  }
  // Keeps the order of the list, so comparing the result checks the sorting as well.
  std::vector<std::string> titles(const Json& list) {
    std::vector<std::string> out;
    for (const Json& c : list) out.push_back(c["id"].get<std::string>() + ":" + c["title"].get<std::string>());
    return out;
  }

};

}  // namespace

TEST_F(Conversations, PlaceholdersAreRetitledInPlace) {
  row("a", "Plan", "2026-01-03T00:00:00+00:00", nullptr);
  row("b", "New chat", "2026-01-02T00:00:00+00:00", nullptr);
  row("c", "Older", "2026-01-01T00:00:00+00:00", nullptr);
  // Newest change first. The placeholder keeps its title because the chat has no user message yet.
  EXPECT_EQ(titles(ok("list_conversations", Json{{"projectId", "p"}})),
            (std::vector<std::string>{"a:Plan", "b:New chat", "c:Older"}));
  auto updated = [&] {
    auto st = db().prepare("SELECT updated_at FROM conversations WHERE id = 'b'");
    st.step();
    return st.text_or(0);
  };
  EXPECT_EQ(updated(), "2026-01-02T00:00:00+00:00");

  // The later message is inserted first, so the title can only come out right if the messages are
  // ordered by time.
  db().exec(
      "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES "
      "('m2', 'b', 'user', 'Second question?', '2026-01-02T00:00:02Z'),"
      "('m1', 'b', 'user', 'Where are the logs? Thanks', '2026-01-02T00:00:01Z')");
  Json list = ok("list_conversations", Json{{"projectId", "p"}});
  // The new title is in the answer at once, yet b keeps its place: the order still follows the
  // times from before the retitling.
  EXPECT_EQ(titles(list), (std::vector<std::string>{"a:Plan", "b:Where are the logs", "c:Older"}));
  EXPECT_EQ(list[1]["updatedAt"], updated());
  // The times start with the year, so comparing them as text compares them by date.
  EXPECT_GT(updated(), "2026-01-03");
}

TEST_F(Conversations, ScopedByUser) {
  as_user("u1");
  Json mine = ok("create_conversation", Json{{"projectId", "p"}, {"title", "  Mine  "}});
  // Creating keeps the spaces of a title, while renaming below trims them.
  EXPECT_EQ(mine["title"], "  Mine  ");
  EXPECT_EQ(mine["userId"], "u1");
  // Three rows that u1 must not reach: one of another user, one without an owner and one with an
  // empty owner.
  row("theirs", "T", "2026-01-01T00:00:00+00:00", "u2");
  row("ownerless", "O", "2026-01-01T00:00:00+00:00", nullptr);
  row("empty-owner", "E", "2026-01-01T00:00:00+00:00", "");

  Json list = ok("list_conversations", Json{{"projectId", "p"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], mine["id"]);
  // A row of someone else gives the same error as an id that does not exist, so the answer does
  // not reveal which ids are taken.
  for (const char* id : {"theirs", "ownerless", "empty-owner", "missing"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call("update_conversation_title", Json{{"id", id}, {"title", "x"}}).error,
              "Conversation not found");
    EXPECT_EQ(call("delete_conversation", Json{{"id", id}}).error, "Conversation not found");
    EXPECT_EQ(call("list_messages", Json{{"conversationId", id}}).error, "Conversation not found");
  }
  Json renamed = ok("update_conversation_title", Json{{"id", mine["id"]}, {"title", "  Plan  "}});
  EXPECT_EQ(renamed["title"], "Plan");
  EXPECT_EQ(call("update_conversation_title", Json{{"id", mine["id"]}, {"title", " \t"}}).error,
            "Title cannot be empty");

  // Without a user id everything is listed and missing ids are no error.
  as_user(std::nullopt);
  Json all = ok("list_conversations", Json{{"projectId", "p"}});
  // The created chat and the three rows written directly.
  EXPECT_EQ(all.size(), 4u);
  for (const Json& c : all) {
    // A missing and an empty owner look the same in the answer: the key is left out.
    if (c["id"] == "ownerless" || c["id"] == "empty-owner") {
      EXPECT_FALSE(c.contains("userId"));
    }
  }
  EXPECT_EQ(ok("delete_conversation", Json{{"id", "missing"}}), nullptr);
  // Deleting a missing id answers null, but renaming needs the changed row back and so ends with
  // the database's own text.
  EXPECT_EQ(call("update_conversation_title", Json{{"id", "missing"}, {"title", "x"}}).error,
            "no rows returned by a query that expected to return at least one row");
  Json created = ok("create_conversation", Json{{"projectId", "p"}, {"title", ""}});
  EXPECT_FALSE(created.contains("userId"));
}

TEST_F(Conversations, UnknownProjectFailsWithTheForeignKeyText) {
  CallOutcome out = call("create_conversation", Json{{"projectId", "nope"}, {"title", "t"}});
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("FOREIGN KEY constraint failed"), std::string::npos) << out.error;
  // The failed insert must leave no row behind.
  auto st = db().prepare("SELECT COUNT(*) FROM conversations");
  st.step();
  EXPECT_EQ(st.get_int(0), 0);
}
