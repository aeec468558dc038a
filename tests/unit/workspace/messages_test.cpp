/*
 * Checks saving and listing messages, the access rules around them and what happens to a finished
 * answer. Saving a long enough assistant answer passes it, with the latest user text, to an ingest
 * hook; the fixture installs a hook that notes each call in a shared Recorder and can be told to
 * fail. The hook may run on another thread than the test, so the Recorder is locked and can be
 * waited on. Further tests follow the citations stored with an answer and the loading of recent
 * turns.
 */
#include "workspace/messages.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "workspace/hooks.hpp"
#include "db/pool.hpp"
#include "db/migrations.hpp"
#include "workspace/projects.hpp"
#include "commands/registry.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/log.hpp"

using namespace quenza;
using quenza::testing::run_sync;

namespace {

// Records every ingest it is given; fails when `fail` is set.
struct Recorder {
  struct Call {
    std::string project, conversation, user, assistant;
  };
  // Guards calls and fail, which the hook and the test both use.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
  // Empty means that the ingest succeeds; otherwise the text becomes the message of the error
  // thrown.
  std::optional<std::string> fail;

  // Calls made before the wait count too, so no wakeup can be missed. Returns false when fewer
  // than n arrived within 20 seconds.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return calls.size() >= n; });
  }
};

class Messages : public ::testing::Test, protected quenza::testing::CommandEnv {
 protected:
  Messages() {
    // Two chats of different users in one project. Their update times lie in the year 2000, so a
    // save that moves them forward is easy to see.
    db().exec(
        "INSERT INTO projects (id, name, type) VALUES ('p', 'P', 'git_local');"
        "INSERT INTO conversations (id, project_id, title, updated_at, user_id) VALUES "
        "('c', 'p', 't', '2000-01-01T00:00:00Z', 'u1'), ('d', 'p', 't', '2000', 'u2')");
    // recorder is initialised where it is declared, before this body runs, so the captured pointer
    // is not null. The lambda is a coroutine and r lives in the lambda object, not in the
    // coroutine frame, so the installed hook has to outlive a call in progress.
    app().hooks<WorkspaceHooks>().ingest_chat_summary.install([r = recorder](App&, std::string p, std::string c, std::string u,
                                           std::string a) -> Task<IngestNotice> {
      std::optional<std::string> fail;
      {
        // The call is noted before a failure is thrown, so failed ingests count as well. fail is
        // copied under the lock and used after it, which leaves the lock free for the woken test.
        std::lock_guard lock(r->mutex);
        r->calls.push_back({p, c, u, a});
        fail = r->fail;
      }
      r->changed.notify_all();
      if (fail) throw Error(*fail);
      IngestNotice o;
      o.decision = "attached";
      o.message = "Saved to Topic";
      co_return o;
    });
  }

  // A null label leaves the key out, while an empty string is sent as a label. The creation time
  // is the same for every message, so tests that depend on the order change it in the table.
  CallOutcome save(const std::string& id, const std::string& conv, const std::string& role,
                   const std::string& content, Json label = nullptr) {
    Json m{{"id", id}, {"conversationId", conv}, {"role", role}, {"content", content},
           {"createdAt", "2020-01-01T00:00:00.000Z"}};
    if (!label.is_null()) m["modelLabel"] = label;
    return run_sync(call_command(app(), "save_message", Json{{"message", m}}));
  }
  Json list(const std::string& conv) {
    CallOutcome out = run_sync(call_command(app(), "list_messages", Json{{"conversationId", conv}}));
    EXPECT_TRUE(out.ok) << out.error;
    return out.value;
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

}  // namespace

TEST(HandOffGate, Rules) {
  // An answer needs 80 characters after trimming: 79 with spaces around them are too few. The role
  // must match in exact case.
  std::string a79(79, 'a'), a80(80, 'a');
  EXPECT_FALSE(is_substantial_answer("assistant", "  " + a79 + "\n"));
  EXPECT_TRUE(is_substantial_answer("assistant", a80));
  EXPECT_FALSE(is_substantial_answer("Assistant", a80));
  EXPECT_FALSE(is_substantial_answer("user", a80));
  EXPECT_TRUE(is_substantial_answer("assistant", std::string(80 / 2, 'x') + std::string(40, 'x')));

  std::string hi = "Hi there! " + std::string(90, 'x');  // 100 bytes
  EXPECT_TRUE(is_small_talk(hi));
  // One space in front is enough to lose the match.
  EXPECT_FALSE(is_small_talk(" " + hi));
  EXPECT_FALSE(is_small_talk(hi + std::string(20, 'x')));  // 120 bytes
  // The phrase is found inside the text and in any case; the whole is 95 bytes long.
  std::string going = "So, HOW'S IT GOING with the build? " + std::string(60, 'x');
  EXPECT_TRUE(is_small_talk(going));
  // The curly apostrophe does not match the plain one. At 97 bytes the text is shorter than the
  // greeting accepted above, so its length is not the reason.
  EXPECT_FALSE(is_small_talk("So, how\xE2\x80\x99s it going with the build? " + std::string(60, 'x')));
}

TEST_F(Messages, SaveListAndLabels) {
  ASSERT_TRUE(save("m2", "c", "assistant", "answer", "").ok);
  ASSERT_TRUE(save("m1", "c", "user", "question").ok);
  // The question was saved second and is now dated first, so the list must sort by time rather
  // than by insertion.
  db().exec("UPDATE messages SET created_at = '2019' WHERE id = 'm1'");
  Json msgs = list("c");
  ASSERT_EQ(msgs.size(), 2u);
  // The whole text is compared: without a label the key is absent, not null.
  EXPECT_EQ(dump_json(msgs[0]),
            R"({"id":"m1","conversationId":"c","role":"user","content":"question","createdAt":"2019"})");
  // An empty label is kept and differs from none.
  EXPECT_EQ(msgs[1]["modelLabel"], "");
  auto st = db().prepare("SELECT updated_at FROM conversations WHERE id = 'c'");
  st.step();
  // The message itself is dated 2020, so the chat takes the time of the save and not that of the
  // message.
  EXPECT_GT(st.text_or(0), "2026");
}

TEST_F(Messages, AccessAndOwnershipOfIds) {
  set_active_org(app(), "acme", std::nullopt, "u1", std::nullopt);
  // The chat d belongs to u2, so u1 is told that it does not exist.
  EXPECT_EQ(save("x", "d", "user", "q").error, "Conversation not found");
  ASSERT_TRUE(save("m", "c", "user", "mine").ok);

  // The id already belongs to another conversation: refused, left untouched.
  set_active_org(app(), "acme", std::nullopt, "u2", std::nullopt);
  // u2 may write to d, so the refusal comes from the id alone, which already belongs to a message
  // in c.
  EXPECT_EQ(save("m", "d", "user", "stolen").error, "Conversation not found");
  // Back to the owner of c, since u2 could not list it.
  set_active_org(app(), "acme", std::nullopt, "u1", std::nullopt);
  EXPECT_EQ(list("c")[0]["content"], "mine");

  clear_active_org(app());
  // With no active organisation the owner check does not apply, and the foreign key is what stops
  // the save. Listing the same chat gives an empty array, not an error.
  CallOutcome orphan = save("y", "no-such", "user", "q");
  EXPECT_NE(orphan.error.find("FOREIGN KEY constraint failed"), std::string::npos) << orphan.error;
  EXPECT_EQ(list("no-such"), Json::array());
}

TEST_F(Messages, AnswersAreHandedOff) {
  auto sink_stream = std::make_shared<std::ostringstream>();
  auto logger = log::get("quenza_lib::commands::context_intel");
  // Added before any answer is saved, because spdlog does not lock the list of sinks. The sink is
  // the locking kind, as the hand-off may log from another thread.
  logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(*sink_stream));
  logger->set_level(spdlog::level::info);
  // Level and text only, so whole lines can be compared without a time.
  logger->set_pattern("%l %v");

  std::string answer = std::string(79, 'a');
  // No user message yet: the user text is empty.
  ASSERT_TRUE(save("a0", "c", "assistant", answer).ok);           // 79: not handed off
  // Long enough at 81 characters, so only the capital in the role keeps it back.
  ASSERT_TRUE(save("a1", "c", "Assistant", answer + "bb").ok);    // wrong role
  ASSERT_TRUE(save("a2", "c", "assistant", answer + "b").ok);     // 80
  // The hand-off can still be running when the save returns, so the test waits for the hook.
  ASSERT_TRUE(recorder->wait_for(1));
  {
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(recorder->calls[0].assistant, answer + "b");
    EXPECT_EQ(recorder->calls[0].project, "p");
    EXPECT_EQ(recorder->calls[0].conversation, "c");
    EXPECT_EQ(recorder->calls[0].user, "");
    // Set under the lock, so the next call of the hook sees it.
    recorder->fail = "Sign in to use Context Intelligence";
  }
  ASSERT_TRUE(save("q1", "c", "user", "old question").ok);
  ASSERT_TRUE(save("q2", "c", "user", "latest question").ok);
  // Both questions were saved with the same time; the later date makes q2 clearly the latest.
  db().exec("UPDATE messages SET created_at = '2030' WHERE id = 'q2'");
  // Called directly, so the hand-off is over when run_sync returns and no wait is needed.
  run_sync(suggest_chat_context(app(), "c", answer + "c"));
  {
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->calls.size(), 2u);
    EXPECT_EQ(recorder->calls[1].user, "latest question");
  }
  // A deleted conversation ends the hand-off silently.
  db().exec("DELETE FROM conversations WHERE id = 'c'");
  run_sync(suggest_chat_context(app(), "c", answer + "d"));
  logger->flush();
  EXPECT_EQ(recorder->calls.size(), 2u);
  std::string logged = sink_stream->str();
  EXPECT_NE(logged.find("info CIE chat suggest: attached — Saved to Topic\n"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("warning CIE chat suggest failed: Sign in to use Context Intelligence\n"),
            std::string::npos)
      << logged;
  // One line for the success and one for the failure. The short answer, the wrong role and the
  // deleted chat log nothing.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2);
  // The sink refers to the local stream, so it must leave the logger before the stream goes away.
  logger->sinks().pop_back();
}

namespace {

// The score is a double, which is why a 1 comes back as 1.0 in the JSON text.
Json cited(const char* source, const char* path, const char* heading, double score) {
  return Json{{"source", source}, {"sourcePath", path}, {"heading", heading}, {"score", score}};
}

}  // namespace

TEST_F(Messages, CitationsAreKeptWithTheAnswerAndGoWithIt) {
  const Json sources = Json::array({cited("memory", "deploys.md", "Nightly deploy", 7.25),
                                    cited("web", "https://example.test/a", "", 1)});
  // Unlike save, this sends the citations key in every case, even when its value is null.
  auto save_cited = [&](const std::string& id, const std::string& conv, Json citations) {
    Json m{{"id", id}, {"conversationId", conv}, {"role", "assistant"}, {"content", "answer"},
           {"createdAt", "2020-01-01T00:00:00.000Z"}, {"citations", std::move(citations)}};
    return call("save_message", Json{{"message", std::move(m)}});
  };
  ASSERT_TRUE(save("q", "c", "user", "question").ok);
  ASSERT_TRUE(save_cited("a", "c", sources).ok);
  Json listed = list("c");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].contains("citations"));
  EXPECT_EQ(dump_json(listed[1]["citations"]),
            R"([{"source":"memory","sourcePath":"deploys.md","heading":"Nightly deploy","score":7.25},)"
            R"({"source":"web","sourcePath":"https://example.test/a","heading":"","score":1.0}])");

  // A save without the key (a later edit of the answer) keeps them; null too.
  ASSERT_TRUE(save("a", "c", "assistant", "answer, edited").ok);
  ASSERT_TRUE(save_cited("a", "c", nullptr).ok);
  // Compared with the original list, so both the order and the values survived the two edits.
  EXPECT_EQ(list("c")[1]["citations"], sources);
  // A refused citation refuses the whole save: neither the text nor the
  // sources change.
  struct Bad {
    Json citations;
    std::string error;
  };
  const std::string prefix = "invalid args `message` for command `save_message`: ";
  // A citation without a heading, a valid citation followed by a number, and a text in place of
  // the list. Where error is empty, only the start of the message is checked.
  for (const Bad& bad : {Bad{Json::array({Json{{"source", "memory"}, {"sourcePath", "x.md"}, {"score", 1}}}),
                             "missing field `heading`"},
                         Bad{Json::array({cited("memory", "x.md", "h", 1), 5}), ""},
                         Bad{Json("deploys.md"), ""}}) {
    SCOPED_TRACE(bad.citations.dump());
    Json m{{"id", "a"}, {"conversationId", "c"}, {"role", "assistant"}, {"content", "replaced"},
           {"createdAt", "2020-01-01T00:00:00.000Z"}, {"citations", bad.citations}};
    CallOutcome out = call("save_message", Json{{"message", m}});
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error.starts_with(prefix)) << out.error;
    if (!bad.error.empty()) {
      EXPECT_EQ(out.error, prefix + bad.error);
    }
  }
  // Still the first text: the edits above were saved to index 1 as "answer, edited" only if this
  // differs, so the content is read back together with the sources.
  EXPECT_EQ(list("c")[1]["content"], "answer");
  EXPECT_EQ(list("c")[1]["citations"], sources);
  // An empty list clears them.
  ASSERT_TRUE(save_cited("a", "c", Json::array()).ok);
  EXPECT_FALSE(list("c")[1].contains("citations"));
  // Counts the rows themselves, since the list alone would not show any left behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_citations"), 0);

  // Deleting the conversation, or the project of another, deletes them.
  ASSERT_TRUE(save_cited("a", "c", sources).ok);
  ASSERT_TRUE(save_cited("b", "d", sources).ok);
  // Two sources for each of the two answers.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_citations"), 4);
  ok("delete_conversation", Json{{"id", "c"}});
  // Only the answer in d keeps its sources after c is deleted.
  EXPECT_EQ(column("SELECT DISTINCT message_id FROM message_citations"), std::vector<std::string>{"b"});
  // Puts the project into the organisation made active next, so that delete_project acts on one of
  // its own projects.
  exec("UPDATE projects SET org_id = 'acme' WHERE id = 'p'");
  set_active_org(app(), "acme", std::nullopt, "u2", std::nullopt);
  ok("delete_project", Json{{"id", "p"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_citations"), 0);
}

TEST(RecentTurns, NewestRowsOldestFirst) {
  quenza::testing::CommandEnv env;
  env.exec("INSERT INTO projects (id, name, type) VALUES ('p','P','git_local')");
  env.exec("INSERT INTO conversations (id, project_id, title, created_at, updated_at) VALUES ('c','p','T','t','t')");
  for (int i = 0; i < 12; ++i) {
    // The seconds are padded to two digits because the times are compared as text, where "10"
    // would sort before "9".
    env.exec("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES ('m" + std::to_string(i) +
             "','c','user','" + std::to_string(i) + "','2026-01-01T00:00:" + (i < 10 ? "0" : "") +
             std::to_string(i) + "Z')");
  }
  auto turns = run_sync(load_recent_turns(env.app(), "c", 8));
  ASSERT_EQ(turns.size(), 8u);
  // Of the messages 0 to 11 the newest eight are 4 to 11, returned with the oldest first.
  EXPECT_EQ(turns.front().second, "4");
  EXPECT_EQ(turns.back().second, "11");
  EXPECT_TRUE(run_sync(load_recent_turns(env.app(), "none", 8)).empty());
}
