// Questions about a small project's own documents, through the chat turn on
// a real database with the fake claude runner: each question cites the
// document that holds its answer, and the model is asked about it.
#include <algorithm>

#include <gtest/gtest.h>

#include "app/hooks.hpp"
#include "chat/memory_context.hpp"
#include "fakes/fake_runner.hpp"
#include "retrieval/qa_cache.hpp"
#include "retrieval/rag.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::run_sync;
using testing::write_file;

// A long prose manual that holds every frame word of the questions many
// times ("which", "city", "work", "according", "staff", "sheet", "count")
// beside the short files that hold their answers.
std::string documents_manual() {
  std::string text = "# Operations manual\n\n";
  for (int i = 0; i < 12; ++i)
    text +=
        "According to this manual, staff in every city work from the main office. Which sheet a team keeps, how "
        "many staff work in a city and how much each one costs is recorded according to the staff sheet rules "
        "of the office. The old sheet format is kept for staff who work in another city. This setting "
        "changes the colour of the sheet when the count of staff is updated.\n\n";
  return text;
}

// A project with no knowledge yet, chatting through the fake claude runner.
class ChatOnDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    install_hooks(env.app());
    env.app().manage(std::make_shared<RecentImportsState>());
    testing::install_fake_runners(bin());
    fs::remove(bin() / "gemini");
    fs::remove(bin() / "ollama");
    vars.set("FAKE_RUNNER_DIR", root.path().string());
    vars.set("QUENZA_RUNNER_IDLE_MS", "20000");
    vars.set("QUENZA_PROBE_TIMEOUT_MS", "20000");
    env.add_project("p1");
    env.exec("INSERT INTO conversations (id, project_id, title) VALUES ('c1', 'p1', 'Documents')");
  }

  Json args(const std::string& prompt) {
    return Json{{"projectId", "p1"}, {"conversationId", "c1"}, {"prompt", prompt}};
  }

  // One turn to its last event; the events and the prompt it gave the runner.
  void turn(const std::string& prompt) {
    events.clear();
    CallOutcome outcome = env.call("chat_with_claude", args(prompt));
    ASSERT_TRUE(outcome.ok) << outcome.error;
    ASSERT_TRUE(events.wait_for("claude-done-c1"));
  }
  // The cited paths of the turn, in rank order.
  std::vector<std::string> cited() {
    std::vector<std::string> out;
    for (const auto& e : events.events())
      if (e.name == "rag-citations-c1")
        for (const auto& c : e.payload) out.push_back(c["sourcePath"].get<std::string>());
    return out;
  }
  std::string runner_prompt() {
    auto argv = testing::recorded_argv(root.path(), "claude");
    return argv && argv->size() > 1 ? (*argv)[1] : std::string("<not run>");
  }

  testing::KnowledgeEnv env;
  testing::TempDir root;
  fs::path bin() const { return root.path() / "bin"; }
  testing::RunnerSearchEnv search{root.path(), root.path() / "bin"};
  testing::ScopedEnv vars;
  testing::EventRecorder events{env.app()};
};

class DocumentQuestions : public ChatOnDocuments {
 protected:
  void SetUp() override {
    ChatOnDocuments::SetUp();
    const fs::path memory = env.default_memory_dir("p1");
    write_file(memory / "operations-manual.pdf.md", documents_manual());
    write_file(memory / "staff-sheet.xlsx.md",
               "# Staff\n\n| Name | Age | City | Role |\n|---|---|---|---|\n| Bob Marsh | 42 | Leeds | Engineer |\n"
               "| Chlo\xC3\xA9 Dubois | 35 | Lyon | Designer |\n| Ana Silva | 29 | Porto | Analyst |\n");
    write_file(memory / "inventory.csv.md",
               "# Inventory\n\n| Item | Price | Stock |\n|---|---|---|\n| Widget | 4.50 EUR | 120 |\n"
               "| Gadget | 12.00 EUR | 8 |\n");
    write_file(memory / "field-guide.md",
               "# Seabird survey\n\nOn the June survey 311 puffins were counted on the north cliffs, and 40 "
               "razorbills.\n");
    write_file(memory / "meeting-notes.md",
               "# Weekly sync\n\nAttendees: Priya Raman, Tom Okafor and Lena Fischer. Decisions: move the "
               "release to Friday.\n");
    write_file(memory / "file-safety.md",
               "# Untrusted files\n\nAn application should treat a file from the web as untrusted when its "
               "extension is missing: check its content type first.\n");
  }
};

// Short factual questions are no social chat when their words stand in the
// project's chunks: they get the knowledge intent and cite the document;
// a greeting, thanks or "what can you do?" stays chat-only.
TEST_F(DocumentQuestions, ShortQuestionsCiteTheDocumentThatAnswersThem) {
  struct Case {
    std::string prompt, document, answer;
  };
  for (const Case& c : {Case{"How old is Bob?", "staff-sheet.xlsx.md", "Bob Marsh | 42"},
                        Case{"In which city does Chlo\xC3\xA9 work?", "staff-sheet.xlsx.md", "Lyon"},
                        Case{"How much does a widget cost?", "inventory.csv.md", "4.50 EUR"},
                        Case{"How many puffins were counted?", "field-guide.md", "311 puffins"},
                        Case{"In which city does Chlo\xC3\xA9 work, according to the staff sheet?",
                             "staff-sheet.xlsx.md", "Lyon"}}) {
    SCOPED_TRACE(c.prompt);
    turn(c.prompt);
    const std::vector<std::string> paths = cited();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), c.document);
    const std::string prompt = runner_prompt();
    EXPECT_NE(prompt.find(c.answer), std::string::npos);
    EXPECT_EQ(prompt.find("- Intent: \"casual\""), std::string::npos);
    EXPECT_EQ(prompt.find("Knowledge stage skipped"), std::string::npos);
  }
  for (const std::string prompt : {"hi", "thanks!", "what can you do?", "how are you today?"}) {
    SCOPED_TRACE(prompt);
    turn(prompt);
    EXPECT_TRUE(cited().empty());
    EXPECT_NE(runner_prompt().find("Knowledge stage skipped"), std::string::npos);
  }
}

// A request with "please" after another question, with no offer of a web
// search before it, is a new question asked as typed.
TEST_F(DocumentQuestions, APoliteRequestIsANewQuestion) {
  env.exec("INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES "
           "('m1', 'c1', 'user', 'How many puffins were counted?', '2026-01-01T00:00:00Z'), "
           "('m2', 'c1', 'assistant', 'The survey counted 311 puffins.', '2026-01-01T00:00:01Z')");
  turn("Please list the attendees of the weekly sync");
  ASSERT_FALSE(cited().empty());
  EXPECT_EQ(cited().front(), "meeting-notes.md");
  const std::string prompt = runner_prompt();
  EXPECT_NE(prompt.find("Priya Raman, Tom Okafor and Lena Fischer"), std::string::npos);
  EXPECT_NE(prompt.find("# User Question\n\nPlease list the attendees of the weekly sync"), std::string::npos);
  EXPECT_EQ(prompt.find("(User follow-up:"), std::string::npos);
}

// A quoted phrase that holds "this" and "just" is about its own words, not
// about the files imported last: no fresh-import citation, the manual first.
TEST_F(DocumentQuestions, AQuotedPhraseIsNotAFollowUpOnTheNewestFiles) {
  record_recent_imports(env.app(), "p1", {"meeting-notes.md", "inventory.csv.md"});
  turn("What does the manual say about \"this setting just changes the colour of the sheet\"?");
  const std::vector<std::string> paths = cited();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "operations-manual.pdf.md");
  for (const auto& e : events.events()) {
    if (e.name != "rag-citations-c1") continue;
    for (const auto& c : e.payload) EXPECT_NE(c["heading"], "Fresh import");
  }
}

// The cached answer of a question is not served for its negation.
TEST_F(DocumentQuestions, ANegatedQuestionReachesTheModel) {
  const std::string question =
      "Should an application trust a file from the web when the extension is missing and the type is unknown?";
  const std::string negated =
      "Should an application not trust a file from the web when the extension is missing and the type is unknown?";
  // The project's index first: the cached answer is stored under its fingerprint.
  run_sync(retrieve_rag_context(env.app(), "p1", question));
  run_sync(store_qa_cache(env.app(), "p1", question, "Yes: trust it once its content type has been checked."));
  ASSERT_TRUE(run_sync(lookup_qa_cache(env.app(), "p1", question)));
  turn(negated);
  for (const auto& e : events.events()) EXPECT_NE(e.name, "qa-cache-hit-c1");
  EXPECT_NE(runner_prompt().find("# User Question\n\n" + negated), std::string::npos);
  EXPECT_EQ(cited().front(), "file-safety.md");
}

// The nine documents of a small office, imported through the converters as
// a user imports them: each question about one of them cites it among the
// first three, though the two manuals are long and use the questions' words.
class RealDocuments : public ChatOnDocuments {
 protected:
  void SetUp() override {
    ChatOnDocuments::SetUp();
    const fs::path fixtures = fs::path(QUENZA_SOURCE_DIR) / "tests" / "fixtures" / "documents";
    Json paths = Json::array();
    for (const char* name : {"operations-manual.pdf", "compressor-manual.pdf", "greenhouse-proposal.docx",
                             "staff.xlsx", "budget-2026.ods", "suppliers.xls", "inventory.csv",
                             "meeting-notes.md", "launch-checklist.md"})
      paths.push_back((fixtures / name).string());
    Json imported = env.ok("import_knowledge_files", {{"projectId", "p1"}, {"sourcePaths", paths}});
    ASSERT_EQ(imported.size(), 9u) << dump_json(imported);
    // Questions are asked long after the import, as follow-ups on nothing.
    env.app().state<RecentImportsState>().by_project.clear();
  }
};

TEST_F(RealDocuments, EachQuestionCitesItsDocumentInTheFirstThree) {
  struct Case {
    std::string prompt, document;
  };
  const Case cases[] = {
      {"Which city does Chlo\xC3\xA9 Dubois work in, according to the staff sheet?", "staff.xlsx"},
      {"How old is Bob Marsh?", "staff.xlsx"},
      {"Who is our analyst in Porto?", "staff.xlsx"},
      {"When did Kenji Mori start?", "staff.xlsx"},
      {"How much does a widget cost?", "inventory.csv"},
      {"How many gadgets are in stock?", "inventory.csv"},
      {"What is the lead time of Nordic Fasteners?", "suppliers.xls"},
      {"Which supplier is based in Portugal?", "suppliers.xls"},
      {"What is the travel budget for Q3?", "budget-2026.ods"},
      {"How much is planned for software licences in Q4?", "budget-2026.ods"},
      {"Who attended the weekly sync on 3 March?", "meeting-notes.md"},
      {"What was decided about the office move?", "meeting-notes.md"},
      {"Is the press kit on the launch checklist done?", "launch-checklist.md"},
      {"When should the announcement e-mail be scheduled?", "launch-checklist.md"},
      {"What does error code E4 on the compressor mean?", "compressor-manual.pdf"},
      {"How often should the condenser coils be cleaned?", "compressor-manual.pdf"},
      {"How do visitors sign in at reception?", "operations-manual.pdf"},
      {"Who is called when the fire alarm sounds out of hours?", "operations-manual.pdf"},
      {"What is the total budget of the greenhouse proposal?", "greenhouse-proposal.docx"},
      {"Who is the sponsor of the riverside greenhouse?", "greenhouse-proposal.docx"},
      {"When does phase two of the greenhouse start?", "greenhouse-proposal.docx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    turn(c.prompt);
    std::vector<std::string> paths = cited();
    if (paths.size() > 3) paths.resize(3);
    EXPECT_NE(std::find(paths.begin(), paths.end(), c.document), paths.end()) << ::testing::PrintToString(paths);
  }
}

}  // namespace
}  // namespace quenza
