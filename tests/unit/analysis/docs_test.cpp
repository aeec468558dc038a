// The generated knowledge documents with fake runners and a real memory
// folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "analysis/analysis.hpp"
#include "analysis/pipeline.hpp"
#include "fakes/fake_runner.hpp"
#include "providers/models.hpp"
#include "shell/path_env.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::run_sync;
using Names = std::vector<std::string>;

// Splits on newlines without adding an empty entry for a final one: "1\n1\n" gives two entries,
// empty text gives none, and a blank line in the middle stays as an empty entry.
Names lines_of(const std::string& text) {
  Names out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // On a last line without a newline, end is npos; the huge count that results is cut by substr
    // to what is left, and the loop then breaks.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Gives each test its own temporary root. Environment variables tell the fake runner how to
// answer, generate() runs the seven documents for project "p1", and the tests then read the
// recorded events, the memory folder and the logs that the runner leaves in the root.
class KnowledgeDocs : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_fake_runners(bin());
    // The models of use_models() all name ollama as provider, so the other two fakes are taken out
    // of the folder.
    fs::remove(bin() / "claude");
    fs::remove(bin() / "gemini");
    env.set("FAKE_RUNNER_DIR", records().string());
    env.set("FAKE_RUNNER_OLLAMA", "doc");
    env.set("QUENZA_CHILD_EXIT_GRACE_MS", "200");
    env.set("QUENZA_PROBE_TIMEOUT_MS", "10000");
    fix_path_env();
    commands.app().manage(std::make_shared<AnalysisState>());
    // The id must be the one generate() passes, and the one the cancel test sends to the cancel
    // command.
    analysis::register_analysis_cancel_flag(commands.app(), "p1");
  }

  // Builds the JSON array by hand. A count of 2 stores o1 and o2, named "Model 1" and "Model 2",
  // with the model ids m1 and m2.
  void use_models(int count) {
    std::string list = "[";
    for (int i = 1; i <= count; ++i) {
      if (i > 1) list += ",";
      list += R"({"id":"o)" + std::to_string(i) + R"(","name":"Model )" + std::to_string(i) +
              R"(","provider":"ollama","modelId":"m)" + std::to_string(i) + R"("})";
    }
    commands.set_setting("custom_models", list + "]");
  }

  // Returns how many documents were written and blocks until the run ends. The round-robin counter
  // lives outside the fixture, so it is reset here; otherwise the model a run starts with would
  // depend on the runs before it.
  std::size_t generate(std::string tree = "\U0001F4C1 repo/", std::string key_files = "") {
    AUTO_MODE_RR.store(0);
    return run_sync(analysis::generate_knowledge_docs(commands.app(), "p1", memory(), std::move(tree),
                                                      std::move(key_files), ""));
  }
  std::string failure() {
    try {
      generate();
    } catch (const Error& e) {
      return e.what();
    }
    return "(no failure)";
  }
  // Keeps only the messages of the seven-document run, in the order sent. A full run gives eight:
  // the opening line, then one for each document written or skipped.
  Names progress() {
    Names out;
    for (const auto& e : events.events())
      if (e.name == "analysis-progress-p1" && e.payload["total"] == 7)
        out.push_back(e.payload["message"].get<std::string>());
    return out;
  }
  Names routes() {
    Names out;
    for (const auto& e : events.events())
      if (e.name == "analysis-log-p1" && e.payload.get<std::string>().starts_with("Auto/Agent route"))
        out.push_back(e.payload.get<std::string>());
    return out;
  }

  fs::path bin() const { return root.path() / "bin"; }
  fs::path records() const { return root.path(); }
  // Only names the folder. SetUp does not create it, so each test does so before generating.
  fs::path memory() const { return root.path() / "memory"; }

  testing::CommandEnv commands;
  // Must stay above search, whose initialiser reads root both directly and through bin(). In the
  // same way, events needs commands to exist first.
  testing::TempDir root;
  testing::RunnerSearchEnv search{root.path(), bin()};
  testing::ScopedEnv env;
  testing::EventRecorder events{commands.app()};
};

TEST_F(KnowledgeDocs, OneModelWritesTheSevenOneAfterAnother) {
  use_models(1);
  fs::create_directories(memory());
  EXPECT_EQ(generate(), 7u);
  Names got = progress();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], "Generating 7 docs in parallel across 1 Auto Mode model slot(s)...");
  // The number counts finished documents, so it has to rise from 1 to 7 whichever document each
  // line is about.
  for (int n = 1; n <= 7; ++n) EXPECT_TRUE(got[n].ends_with("(" + std::to_string(n) + "/7)")) << got[n];
  for (const auto& doc : analysis::kKnowledgeDocs) {
    SCOPED_TRACE(doc.file_name);
    EXPECT_EQ(testing::read_file(memory() / std::string(doc.file_name)),
              "# " + std::string(doc.title) + "\n\nNotes on " + std::string(doc.file_name) + " from the code.");
  }
  // One log line for each run, and each must say 1: with a single model no two runs overlap.
  EXPECT_EQ(lines_of(testing::read_file(records() / "overlap.log")), Names(7, "1"));
}

TEST_F(KnowledgeDocs, ThreeModelsRunThreeAtOnceEachJobOnItsSlot) {
  use_models(3);
  env.set("FAKE_RUNNER_HOLD", "0.2");
  fs::create_directories(memory());
  EXPECT_EQ(generate(), 7u);
  // Only an upper bound is checked, so a slow machine on which fewer runs overlap still passes.
  for (const std::string& n : lines_of(testing::read_file(records() / "overlap.log"))) EXPECT_LE(std::stoi(n), 3);
  // Each job passes its own slot; the runner starts its (rotated) list there.
  Names slots;
  // The last parenthesis is the one that opens the slot, so earlier ones in the line do no harm.
  for (const std::string& route : routes()) slots.push_back(route.substr(route.rfind('(')));
  // Jobs run side by side and log in no fixed order. Sorting as text is enough because the slots
  // have one digit. They go up to 6 with only three models, so a job's slot is not reduced to the
  // model count.
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (Names{"(slot 0)", "(slot 1)", "(slot 2)", "(slot 3)", "(slot 4)", "(slot 5)", "(slot 6)"}));
}

TEST_F(KnowledgeDocs, AnswersAreCleanedAndStalledOnesRetriedOnce) {
  use_models(1);
  fs::create_directories(memory());
  env.set("FAKE_RUNNER_OLLAMA", "answer");
  // The answers carry a backslash followed by n, two characters that the fake runner turns into a
  // line break, while stored holds real line breaks. A stored value of nullopt means that no file
  // may appear, and retries is counted per document.
  struct Case {
    std::string answer;
    std::string retry;
    std::optional<std::string> stored;
    int retries;
  };
  // The first row loses its outer blanks and its fence. An answer that begins with the stall error
  // is asked for once more, and a second stall leaves no file. The same words after "Partly: " are
  // ordinary text and are kept. An empty fence leaves nothing to store, yet causes no retry.
  const Case cases[] = {
      {"  ```markdown\\n# Glossary\\n\\nTerms.\\n```  \\n", "", "# Glossary\n\nTerms.", 0},
      {"API Error: Response stalled mid-stream\\n", "# Short\\n", "# Short", 1},
      {"API Error: Response stalled mid-stream\\n", "API Error: Response stalled again\\n", std::nullopt, 1},
      {"Partly: API Error: Response stalled\\n", "", "Partly: API Error: Response stalled", 0},
      {"```\\n```\\n", "", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The cases share one folder and one retry log. A glossary left by the case before would break
    // the "no file" rows, and old log lines would add to the count.
    fs::remove_all(memory());
    fs::create_directories(memory());
    fs::remove(records() / "retry-runs.log");
    env.set("FAKE_RUNNER_ANSWER", c.answer);
    env.set("FAKE_RUNNER_RETRY_ANSWER", c.retry);
    generate();
    auto glossary = memory() / "glossary.md";
    if (c.stored)
      EXPECT_EQ(testing::read_file(glossary), *c.stored);
    else
      EXPECT_FALSE(fs::exists(glossary));
    // A case without retries writes no log, so a missing file counts as zero.
    auto retries = fs::exists(records() / "retry-runs.log")
                       ? lines_of(testing::read_file(records() / "retry-runs.log")).size()
                       : 0u;
    // Every document gets the same answer, so one retry each makes seven lines in all.
    EXPECT_EQ(retries, static_cast<std::size_t>(c.retries * 7));
  }
}

// The script below still answers --version with success and fails on every other call, so the
// model looks present but can write nothing. The run must then return 0 instead of throwing, with
// a skip line for each document.
TEST_F(KnowledgeDocs, FailingModelsSkipEveryDocument) {
  use_models(1);
  env.set("FAKE_RUNNER_OLLAMA", "answer");
  // A model error that merely mentions "cancelled" skips its document only.
  testing::write_file(bin() / "ollama", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho 'request cancelled upstream' >&2\nexit 1\n");
  ::chmod((bin() / "ollama").c_str(), 0755);
  fs::create_directories(memory());
  EXPECT_EQ(generate(), 0u);
  Names got = progress();
  ASSERT_EQ(got.size(), 8u);
  for (int n = 1; n <= 7; ++n) EXPECT_TRUE(got[n].starts_with("Skipped ")) << got[n];
}

// A model that writes 50 MB for one document: that document is refused
// with a progress line and never written, the others are.
TEST_F(KnowledgeDocs, AnAnswerPastTheDocumentLimitIsRefused) {
  use_models(1);
  // The script finds the prompt in its arguments. The one asking for glossary.md gets 50,000,000
  // bytes, about 48,828 KiB against a limit of 1024; the other six get a short document.
  testing::write_file(bin() / "ollama",
                      "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\n"
                      "case \"$*\" in\n"
                      "  *'Generate ONLY the `glossary.md`'*) head -c 50000000 /dev/zero | tr '\\0' x; printf '\\n' ;;\n"
                      "  *) printf '# Doc\\n\\nNotes.\\n' ;;\n"
                      "esac\n");
  ::chmod((bin() / "ollama").c_str(), 0755);
  fs::create_directories(memory());
  EXPECT_EQ(generate(), 6u);
  EXPECT_FALSE(fs::exists(memory() / "glossary.md"));
  EXPECT_EQ(testing::read_file(memory() / "architecture.md"), "# Doc\n\nNotes.");
  const std::string refused = "Model 1 wrote more than the 1024 KiB a document may have: its answer is refused";
  Names messages;
  std::size_t logged = 0;
  // Unlike progress(), this takes the messages whatever their total, so the refusal is found even
  // if it carries another one.
  for (const auto& e : events.events()) {
    if (e.name == "analysis-progress-p1") messages.push_back(e.payload["message"].get<std::string>());
    if (e.name == "analysis-log-p1") {
      // The huge answer must not reach the listeners through the log either.
      EXPECT_LT(e.payload.get<std::string>().size(), analysis::kMaxDocumentBytes);
      logged += e.payload.get<std::string>() == "[error] " + refused ? 1 : 0;
    }
  }
  EXPECT_EQ(logged, 1u);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), refused), 1);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Skipped glossary.md ("); }),
            1);
}

TEST_F(KnowledgeDocs, ACancelWhileJobsWaitForSlotsEndsTheGeneration) {
  use_models(1);
  auto gate = root.path() / "gate";
  // Opening a FIFO for reading blocks until something opens it for writing. Nothing in this test
  // does, so the runner cannot finish by itself.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  env.set("FAKE_RUNNER_GATE", gate.string());
  env.set("FAKE_RUNNER_OLLAMA", "wait-gate");
  fs::create_directories(memory());
  // generate() would block this thread, which has to send the cancel, so the run is started by
  // hand and the counter reset here.
  AUTO_MODE_RR.store(0);
  std::promise<std::string> done;
  Runtime::get().start_workers();
  asio::co_spawn(Runtime::get().io(),
                 analysis::generate_knowledge_docs(commands.app(), "p1", memory(), "tree", "", ""),
                 [&](std::exception_ptr ep, std::size_t) {
                   try {
                     // A cancelled run arrives as an exception; "(done)" would show that it ended
                     // normally and fail the comparison below.
                     if (ep) std::rethrow_exception(ep);
                     done.set_value("(done)");
                   } catch (const std::exception& e) {
                     done.set_value(e.what());
                   }
                 });
  while (testing::recorded_pid(records(), "ollama") <= 0) std::this_thread::yield();
  // The pid shows that the first job holds the only slot, so the cancel arrives while six others
  // wait. It also names the process group in the loop below, where signal 0 only asks whether the
  // group still exists.
  int pid = testing::recorded_pid(records(), "ollama");
  commands.ok("cancel_project_analysis", {{"projectId", "p1"}});
  EXPECT_EQ(done.get_future().get(), "Analysis cancelled by user.");
  // The runner ended with the cancel, never let through its gate.
  while (::kill(-pid, 0) == 0) std::this_thread::yield();
  // Only the first job ever reached a model.
  EXPECT_EQ(testing::recorded_pid(records(), "ollama"), pid);
  EXPECT_EQ(routes().size(), 1u);
}

TEST_F(KnowledgeDocs, PromptsAreExactAndBounded) {
  // Chosen by position: this entry has to stay the one that the fixture text was written for.
  const auto& entities = analysis::kKnowledgeDocs[4];
  std::string prompt = analysis::build_doc_prompt(entities, "\U0001F4C1 shop/\n  main.rs",
                                                  "### Cargo.toml\n```\n[package]\nname = \"shop\"\n```\n\n",
                                                  "# Code Map\n\nrows");
  EXPECT_EQ(prompt, testing::read_file(fs::path(QUENZA_SOURCE_DIR) / "tests/fixtures/analysis/entities_prompt.txt"));

  // A block is 3029 bytes long, so the loop below stops after 102 of them, at 308,958 bytes.
  std::string block = "### a/package.json\n```\n" + std::string(3000, 'x') + "\n```\n\n";
  std::string key_files;
  while (key_files.size() < 300 * 1024) key_files += block;
  std::string bounded = analysis::build_doc_prompt(entities, "tree", key_files, "");
  // The upper bound is 131,072 bytes, which on Linux with 4 KiB pages is also the length a single
  // program argument must stay below. The lower bound shows that no more is cut than needed.
  EXPECT_LT(bounded.size(), 128u * 1024u);
  EXPECT_GT(bounded.size(), 120u * 1024u);
  // The key files must end with a closed fence. A cut inside a block would leave the fence open
  // and turn the task text into part of the code.
  EXPECT_NE(bounded.find("```\n\n\n\nYour task"), std::string::npos);

  use_models(1);
  fs::create_directories(memory());
  EXPECT_EQ(generate("tree", key_files), 7u);
}

}  // namespace
}  // namespace quenza
