/*
 * Checks how chats and memory files become stored artifacts tied to topics. Tests seed topics or
 * files, run an ingest call to its end, then compare the returned outcome with the database rows
 * and the events sent. An outcome carries a decision (skipped, confirm, duplicate, created or
 * attached), a score, a message and the records involved. Within a test the signed-in
 * organisation, the rows and the list of events build up from step to step, so the order of the
 * steps matters.
 */
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "intel/context_intel.hpp"
#include "knowledge/hooks.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/intel_env.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

namespace quenza {
namespace {

using testing::IntelEnv;
using testing::run_sync;
using testing::write_file;

// The argument is the one part that varies, so a test sets through it how far the answer's words
// overlap a topic.
std::string long_answer(const std::string& topic_words) {
  return "Here is how " + topic_words + " works for the whole team, step by step, with the "
         "details that matter most to everyone involved.";
}

class Ingest : public ::testing::Test, protected IntelEnv {
 protected:
  // Project p1 and conversation conv1 are fixed here, which is why they turn up in the source
  // path, the feedback row and the event name. With both flags false the calls below end as
  // skipped, confirm or duplicate; with both true they end as created or attached.
  IngestOutcome chat(const std::string& user, const std::string& answer, bool store_always = false,
                     bool attach_best = false) {
    return run_sync(ingest_chat_summary(app(), "p1", "conv1", user, answer, store_always, attach_best));
  }
  IngestOutcome file(const std::string& name, const std::string& project = "p1") {
    return run_sync(ingest_memory_file(app(), project, name));
  }
  // Returns the message so that a test can compare it as text. A call that throws nothing gives
  // "no error", which fails the comparison, and an exception of another type passes through and
  // fails the test.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
      return "no error";
    } catch (const Error& e) {
      return e.what();
    }
  }
  // Names in sending order. Reading the events does not clear them, so the list covers the whole
  // test so far.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& [name, payload] : events()) out.push_back(name);
    return out;
  }
};

TEST_F(Ingest, ChatHandOffDecisions) {
  // No topic: skipped, nothing stored.
  IngestOutcome skipped = chat("  How do I set up the VPN?\nmore", long_answer("the vpn"));
  // The outcome still describes an artifact, but one that was never written: its id is empty and
  // its source path is null. The title is already worked out, from the first line of the user text
  // with the outer spaces trimmed and "more" left out.
  EXPECT_EQ(skipped.decision, "skipped");
  EXPECT_EQ(skipped.score, 0.0);
  EXPECT_EQ(skipped.message, "No context match for this chat");
  EXPECT_EQ(skipped.artifact.id, "");
  EXPECT_TRUE(skipped.artifact.to_json()["sourcePath"].is_null());
  EXPECT_EQ(skipped.artifact.title, "Chat \u00B7 How do I set up the VPN?");
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts"), 0);

  // Blank user text, and a long first line cut to 72 characters.
  EXPECT_EQ(chat("\n  \n", long_answer("x")).artifact.title, "Chat \u00B7 Chat exchange");
  EXPECT_EQ(chat(std::string(100, 'q'), long_answer("x")).artifact.title,
            "Chat \u00B7 " + std::string(72, 'q'));

  // A topic that scores at least 0.52: stored, suggested, two events.
  KnowledgeContext vpn = topic("VPN setup", "vpn setup tailscale office network");
  // The question and the answer both contain "vpn setup" words, and no key is in use, so the score
  // comes from word overlap alone.
  IngestOutcome confirm = chat("How do I set up the VPN?", long_answer("the vpn setup"));
  EXPECT_EQ(confirm.decision, "confirm");
  EXPECT_EQ(confirm.message, "Suggested a topic for this chat");
  EXPECT_GE(confirm.score, 0.52);
  ASSERT_TRUE(confirm.link && confirm.context);
  EXPECT_EQ(confirm.link->status, "pending");
  EXPECT_EQ(confirm.link->link_source, "chat_suggest");
  EXPECT_EQ(confirm.link->context_name, "VPN setup");
  EXPECT_EQ(confirm.link->artifact_title, confirm.artifact.title);
  // A chat has no file behind it, so its path is built from the conversation id and the artifact's
  // own id, which keeps two chats of one conversation apart.
  EXPECT_EQ(*confirm.artifact.source_path, "chat://conv1/" + confirm.artifact.id);
  // The 1 says that embedding_json is null: the chat is stored without a vector when no key is in
  // use.
  EXPECT_EQ(column("SELECT kind || ' ' || (embedding_json IS NULL) FROM artifacts"),
            std::vector<std::string>{"chat_summary 1"});
  EXPECT_EQ(column("SELECT event_type || ' ' || meta_json FROM context_feedback"),
            std::vector<std::string>{"chat_suggest {\"conversationId\":\"conv1\"}"});
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "context-match-pending");
  EXPECT_EQ(sent[1].first, "context-suggest-save-conv1");
  Json pending = {{"linkId", confirm.link->id}, {"contextId", vpn.id}, {"contextName", "VPN setup"},
                  {"artifactId", confirm.artifact.id}, {"artifactTitle", confirm.artifact.title},
                  {"score", confirm.score}};
  // Comparing the serialised text makes an extra or missing field fail as well as a wrong value.
  EXPECT_EQ(dump_json(sent[0].second), dump_json(pending));
  Json save = {{"artifactId", confirm.artifact.id}, {"contextId", vpn.id},
               {"contextName", "VPN setup"}, {"linkId", confirm.link->id}, {"score", confirm.score}};
  EXPECT_EQ(dump_json(sent[1].second), dump_json(save));

  // The same exchange again: the stored item, no event.
  IngestOutcome dup = chat("How do I set up the VPN?", long_answer("the vpn setup"));
  EXPECT_EQ(dup.decision, "duplicate");
  EXPECT_EQ(dup.score, 1.0);
  EXPECT_EQ(dup.message, "Chat already saved to knowledge");
  EXPECT_EQ(dup.artifact.id, confirm.artifact.id);
  EXPECT_EQ(events().size(), 2u);
  // In another organisation the same text is new.
  sign_in("o2");
  IngestOutcome other = chat("How do I set up the VPN?", long_answer("the vpn setup"), true, true);
  EXPECT_EQ(other.decision, "created");
  EXPECT_NE(other.artifact.id, confirm.artifact.id);

  // Without an organisation the call throws before it can give an outcome.
  set_org(std::nullopt);
  EXPECT_EQ(error_of([&] { chat("q", long_answer("x")); }), "Sign in to use Context Intelligence");
}

TEST_F(Ingest, ChatSaveToBest) {
  // No topic exists yet, so the chat gets one of its own, named after its title and scored 1.0.
  IngestOutcome created = chat("Quarterly goals", long_answer("planning"), true, true);
  EXPECT_EQ(created.decision, "created");
  EXPECT_EQ(created.score, 1.0);
  EXPECT_EQ(created.message, "Created new context \u201CChat \u00B7 Quarterly goals\u201D");
  EXPECT_EQ(created.link->link_source, "auto_create");
  // The returned topic is the record as it was before the link was counted; the row in the
  // database already says 1.
  EXPECT_EQ(created.context->artifact_count, 0);
  EXPECT_EQ(count("SELECT artifact_count FROM contexts"), 1);
  EXPECT_TRUE(events().empty());

  use_key();
  // Every text embedded from here on gets the vector [1,0], so the topics' centroids decide the
  // match.
  answer_embedding({1, 0});
  KnowledgeContext target = topic("Zeta", "", Embedding{1, 0});
  // The topic made above is given a centroid at a right angle to [1,0], for a cosine of 0. Zeta
  // has a cosine of 1, which alone is worth 0.65 of the score, and so wins whatever the words add.
  exec("UPDATE contexts SET embedding_json = '[0,1]' WHERE id = '" + created.context->id + "'");
  IngestOutcome attached = chat("Something else", long_answer("other matters"), true, true);
  EXPECT_EQ(attached.decision, "attached");
  EXPECT_EQ(attached.context->id, target.id);
  EXPECT_EQ(attached.context->artifact_count, 0);  // as read before the raise
  EXPECT_EQ(attached.message, "Saved with \u201CZeta\u201D");
  EXPECT_GE(attached.score, 0.65);
  EXPECT_EQ(attached.link->status, "active");
  EXPECT_EQ(attached.link->link_source, "chat_auto");
  EXPECT_EQ(count("SELECT artifact_count FROM contexts WHERE id = '" + target.id + "'"), 1);
  EXPECT_EQ(event_names(), std::vector<std::string>{"context-match-attached"});
  EXPECT_EQ(column("SELECT embedding_json FROM artifacts WHERE id = '" + attached.artifact.id + "'"),
            std::vector<std::string>{"[1.0,0.0]"});
}

TEST_F(Ingest, MemoryFiles) {
  // No key is in use in this test, so files are matched by words alone and the embeddings endpoint
  // must see no request.
  memory_file("first.md", "Alpha notes about nothing in particular.");
  IngestOutcome created = file("first.md");
  EXPECT_EQ(created.decision, "created");
  // A new topic takes the file name without its extension, while the artifact keeps the full name.
  EXPECT_EQ(created.context->name, "first");
  EXPECT_EQ(*created.artifact.source_path, (default_memory_dir("p1") / "first.md").string());
  EXPECT_EQ(column("SELECT (embedding_json IS NULL) || kind FROM artifacts"),
            std::vector<std::string>{"1document"});
  EXPECT_EQ(openai().request_count(), 0u);

  // The same content in another project of the organisation.
  write_file(default_memory_dir("p2") / "copy.md", "Alpha notes about nothing in particular.");
  // Content decides, not the name or the project: the outcome hands back the artifact first
  // stored, with its own project p1 and title first.md.
  IngestOutcome dup = file("copy.md", "p2");
  EXPECT_EQ(dup.decision, "duplicate");
  EXPECT_EQ(dup.message, "Already indexed \u2014 skipped duplicate content");
  EXPECT_EQ(dup.artifact.id, created.artifact.id);
  EXPECT_EQ(dup.artifact.project_id, "p1");
  EXPECT_EQ(dup.artifact.title, "first.md");

  // Unreadable text counts as empty: a second such file is a duplicate.
  memory_file("bin1.md", "\xFF\xFE");
  // The bytes C0 80 are not valid UTF-8, and they make the whole text count as empty, the readable
  // " other" included. That is why this file equals bin1.md.
  memory_file("bin2.md", "\xC0\x80 other");
  EXPECT_EQ(file("bin1.md").artifact.content_preview, "");
  EXPECT_EQ(file("bin2.md").decision, "duplicate");
  EXPECT_EQ(error_of([&] { file("nope.md"); }), "File not found in memory: nope.md");
  // A name that leads out of the project's memory directory gets the same error as a name that
  // does not exist.
  EXPECT_EQ(error_of([&] { file("../p2/copy.md"); }), "File not found in memory: ../p2/copy.md");
  // Neither creating a topic nor finding a duplicate sends an event.
  EXPECT_TRUE(events().empty());
}

TEST_F(Ingest, MemoryFileThreshold) {
  use_key();
  answer_embedding({1, 0});
  DbPool p = pool();
  // The file's vector is [1,0] and the centroid [4,3] has length 5, so the cosine is 4/5 = 0.8.
  // Name and text share no word with "Qqq", so nothing is added and the score lands exactly on the
  // threshold, which still attaches.
  KnowledgeContext exact = topic("Qqq", "", Embedding{4, 3});  // 0.65 × 0.8 = 0.52
  memory_file("a.md", "zz");
  IngestOutcome attached = file("a.md");
  EXPECT_EQ(attached.decision, "attached");
  EXPECT_EQ(attached.score, 0.52);
  EXPECT_EQ(attached.message, "Grouped with \u201CQqq\u201D");
  EXPECT_EQ(attached.link->link_source, "auto");
  EXPECT_EQ(count("SELECT artifact_count FROM contexts"), 1);
  // The centroid moves three tenths of the way to the new vector: 0.7 × 4 + 0.3 × 1 = 3.1 and 0.7
  // × 3 + 0.3 × 0 = 2.1. The empty summary is filled from the file's text.
  EXPECT_EQ(column("SELECT embedding_json || ' ' || summary FROM contexts"),
            std::vector<std::string>{"[3.1,2.1] zz"});
  EXPECT_EQ(column("SELECT event_type || ' ' || meta_json FROM context_feedback"),
            std::vector<std::string>{"auto_attach {\"score\":0.52}"});
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(dump_json(sent[0].second),
            dump_json(Json{{"linkId", attached.link->id}, {"contextId", exact.id},
                           {"contextName", "Qqq"}, {"artifactId", attached.artifact.id},
                           {"artifactTitle", "a.md"}, {"score", 0.52}}));

  sign_in("o2");
  // The slightly longer second component brings the cosine to about 0.79985 and the score to about
  // 0.5199, just under 0.52. The new organisation keeps the first Qqq, whose centroid has moved,
  // out of the match.
  run_sync(create_context(p, "o2", "Qqq", "", Embedding{4, 3.0016f}));
  memory_file("b.md", "yy");
  IngestOutcome below = file("b.md");
  EXPECT_EQ(below.decision, "created");
  // Still the one event of the attached file.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(Ingest, ImportedFilesSkipAFailure) {
  auto logger = log::get("quenza_lib::commands");
  std::ostringstream lines;
  // The sink holds a reference to the local stream, so it has to be taken off the logger before
  // the stream goes out of scope.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  // Level first, then the message, so that the level and the text can be searched for as one
  // string.
  sink->set_pattern("%l %v");
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::info);
  app().hooks<KnowledgeHooks>().ingest_memory_file.install(ingest_memory_file_notice);
  memory_file("one.md", "first text");
  memory_file("three.md", "third text");
  // The file two.md is never written. Its failure is logged and dropped, so the result is shorter
  // than the list of names and a position in it no longer tells which name it belongs to.
  auto outcomes = run_sync(ingest_imported_files(app(), "p1", {"one.md", "two.md", "three.md"}));
  logger->sinks().pop_back();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].title, "one.md");
  EXPECT_EQ(outcomes[1].title, "three.md");
  std::string log_text = lines.str();
  EXPECT_NE(log_text.find("warning CIE ingest failed for two.md: File not found in memory: two.md\n"),
            std::string::npos)
      << log_text;
  // Counts the warnings, since finding the expected line would not show that the two good files
  // logged none.
  std::size_t warnings = 0;
  for (std::size_t at = log_text.find("warning"); at != std::string::npos;
       at = log_text.find("warning", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u);
  EXPECT_NE(log_text.find("info CIE one.md: created \u2192 Created new context \u201Cone\u201D\n"),
            std::string::npos)
      << log_text;
  EXPECT_TRUE(run_sync(ingest_imported_files(app(), "p1", {})).empty());
}

// The files of one call in several batches come out as the same files
// taken in one call each: the same decisions, scores and topics.
TEST_F(Ingest, ManyFilesAsOneAfterAnother) {
  static const char* kWords[] = {"budget", "vpn", "policy", "leave", "remote", "plan", "team",
                                 "roadmap", "customer", "office", "travel", "setup"};
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) {
    // The running number keeps each name unique, while the words recur so that later files find
    // topics made by earlier ones.
    std::string name = "n" + std::to_string(i % 9) + "-" + kWords[i % 12] + std::to_string(i) + ".md";
    std::string body = std::string("# ") + kWords[(i * 7) % 12] + "\n";
    // The text depends on i only through i % 12 and i % 5, so it comes round after 60 files: file
    // 60 has the body of file 0. Duplicates therefore also occur far apart in the list.
    for (int w = 0; w < 12 + i % 5; ++w) body += std::string(kWords[(i * 31 + w * w) % 12]) + " ";
    // Every tenth file repeats an earlier one's content.
    memory_file(name, i % 10 == 9 ? "# repeated\n" + std::to_string(i / 20) : body);
    names.push_back(name);
  }
  names.push_back("missing.md");
  auto batched = run_sync(ingest_memory_files(app(), "p1", names));
  // Unlike the import call, this one keeps a result for each name at the same index, holding
  // either an outcome or an error.
  ASSERT_EQ(batched.size(), names.size());
  EXPECT_EQ(batched.back().error().what(), std::string("File not found in memory: missing.md"));
  std::size_t attached = 0;
  for (const auto& o : batched) attached += o && o->decision == "attached";
  // Guards against a set in which hardly any file attaches, where the comparison below would prove
  // little.
  EXPECT_GT(attached, 10u);
  EXPECT_EQ(events().size(), attached);

  // The same files on disk serve again, because their content is new to this organisation and its
  // topics start from none.
  sign_in("o2");
  // Stops before the last name, which is the missing file.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    ASSERT_TRUE(batched[i]) << names[i] << ": " << batched[i].error().what();
    IngestOutcome one = file(names[i]);
    EXPECT_EQ(one.decision, batched[i]->decision) << names[i];
    // Exact equality on purpose: batching may not change even the rounding of a score.
    EXPECT_EQ(one.score, batched[i]->score) << names[i];
    EXPECT_EQ(one.message, batched[i]->message) << names[i];
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM contexts WHERE org_id = 'o1'"),
            count("SELECT COUNT(*) FROM contexts WHERE org_id = 'o2'"));
  // Topic ids differ between the organisations, so the topics are compared by their item counts in
  // order of creation.
  EXPECT_EQ(column("SELECT group_concat(artifact_count) FROM (SELECT artifact_count FROM contexts "
                   "WHERE org_id = 'o1' ORDER BY rowid)"),
            column("SELECT group_concat(artifact_count) FROM (SELECT artifact_count FROM contexts "
                   "WHERE org_id = 'o2' ORDER BY rowid)"));
}

// Only content new to the organisation and to the files before it is sent
// to the embeddings endpoint.
TEST_F(Ingest, ManyFilesEmbedOnlyNewContent) {
  use_key();
  memory_file("old.md", "kept from before");
  EXPECT_EQ(file("old.md").decision, "created");
  ASSERT_EQ(openai().request_count(), 1u);
  memory_file("a.md", "the same words");
  memory_file("b.md", "the same words");
  memory_file("c.md", "other words");
  memory_file("again.md", "kept from before");
  auto outcomes = run_sync(ingest_memory_files(app(), "p1", {"a.md", "b.md", "c.md", "again.md"}));
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[1]->decision, "duplicate");
  // The artifact of a.md did not exist when the call began, so duplicates are also found among the
  // files of the same call.
  EXPECT_EQ(outcomes[1]->artifact.id, outcomes[0]->artifact.id);
  EXPECT_EQ(outcomes[3]->decision, "duplicate");
  // One request for old.md before the call, then one each for a.md and c.md.
  EXPECT_EQ(openai().request_count(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE embedding_json IS NOT NULL"), 3);
}

// A file whose rows cannot all be written leaves none of them; the files
// before and after it are taken in, and the file itself is new next time.
TEST_F(Ingest, AFailingFileLeavesNoRows) {
  struct Case {
    std::string refusing;  // the table whose insert refuses the file's row
    std::string expected_decision;
  };
  // The two tables stand for the two paths: a new topic and an existing one. The attached case has
  // to come last, because its retry sends an event and the check for no events would then fail in
  // a later round.
  for (const Case& c : {Case{"context_links", "created"}, Case{"context_feedback", "attached"}}) {
    SCOPED_TRACE(c.refusing);
    // Both rounds use one database, so the second starts by clearing the rows of the first, those
    // that refer to others before the ones they refer to.
    exec("DELETE FROM context_feedback; DELETE FROM context_links; DELETE FROM artifacts; "
         "DELETE FROM contexts");
    KnowledgeContext vpn = topic("vpn setup");
    // A marker value: any write that touches the time of the topic will show.
    exec("UPDATE contexts SET updated_at = 'before'");
    // The trigger finds the title through the artifact's id, so it fires only once the artifact
    // row is in place. The refusal thus comes midway, with rows already written that must be
    // undone.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON " + c.refusing +
         " WHEN (SELECT title FROM artifacts WHERE id = NEW.artifact_id) = 'bad.md' "
         "BEGIN SELECT RAISE(ABORT, 'row refused'); END");
    memory_file("one.md", "first text");
    // The first text shares no word with the topic and leads to a new one; the second repeats the
    // topic's name and attaches.
    memory_file("bad.md", c.refusing == "context_links" ? "nothing shared" : "vpn setup vpn setup");
    memory_file("three.md", "third text");
    auto outcomes = run_sync(ingest_memory_files(app(), "p1", {"one.md", "bad.md", "three.md"}));
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0]->decision, "created");
    ASSERT_FALSE(outcomes[1]);
    EXPECT_NE(std::string(outcomes[1].error().what()).find("row refused"), std::string::npos)
        << outcomes[1].error().what();
    EXPECT_EQ(outcomes[2]->decision, "created");
    EXPECT_EQ(column("SELECT title FROM artifacts ORDER BY rowid"),
              (std::vector<std::string>{"one.md", "three.md"}));
    // No topic named "bad" is left behind, and the existing topic keeps its count and its time.
    EXPECT_EQ(column("SELECT name FROM contexts ORDER BY rowid"),
              (std::vector<std::string>{"vpn setup", "one", "three"}));
    EXPECT_EQ(column("SELECT artifact_count || ' ' || updated_at FROM contexts WHERE id = '" + vpn.id + "'"),
              std::vector<std::string>{"0 before"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM context_links"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM context_feedback"), 2);
    EXPECT_TRUE(events().empty());

    exec("DROP TRIGGER refuse");
    // Were the artifact row still there, this would come out as a duplicate.
    EXPECT_EQ(file("bad.md").decision, c.expected_decision);
  }
}

TEST_F(Ingest, CentroidRefresh) {
  DbPool p = pool();
  KnowledgeContext t = topic("T", "", Embedding{1, 0});
  exec("UPDATE contexts SET updated_at = 'before'");
  // Without a vector there is nothing to blend in, and the row is not written at all.
  run_sync(refresh_context_centroid(std::nullopt, t.id, p));
  EXPECT_EQ(column("SELECT updated_at FROM contexts"), std::vector<std::string>{"before"});
  // A blank summary takes the latest active item's preview (280 characters).
  exec("INSERT INTO artifacts (id, org_id, kind, title, content_preview, created_at, updated_at) "
       "VALUES ('a1', 'o1', 'document', 'x', '" + std::string(300, 'p') + "', 't', 't')");
  run_sync(insert_link(p, "o1", t.id, "a1", 1.0, "auto", "active"));
  exec("UPDATE contexts SET summary = '   '");
  // 0.7 × [1,0] + 0.3 × [0,1] gives [0.7,0.3].
  run_sync(refresh_context_centroid(Embedding{0, 1}, t.id, p));
  EXPECT_EQ(column("SELECT embedding_json || ' ' || summary FROM contexts"),
            std::vector<std::string>{"[0.7,0.3] " + std::string(280, 'p')});
  // A centroid of another length cannot be blended, so the new vector replaces it whole. A summary
  // that is not blank stays as it is.
  exec("UPDATE contexts SET summary = 'kept', embedding_json = '[1,2,3]'");
  run_sync(refresh_context_centroid(Embedding{0.5f, 0.25f}, t.id, p));
  EXPECT_EQ(column("SELECT embedding_json || ' ' || summary FROM contexts"),
            std::vector<std::string>{"[0.5,0.25] kept"});
  // A long summary is cut to 400 characters at creation.
  EXPECT_EQ(topic("Long", std::string(1000, 's')).summary, std::string(400, 's'));
}

}  // namespace
}  // namespace quenza
