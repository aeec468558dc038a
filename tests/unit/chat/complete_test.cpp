// The one-call answer over fake runners and a loopback fake OpenAI on a real
// database; the citation labels; the Confluence page ingest with a fetcher
// installed by the test.
#include <gtest/gtest.h>

#include "chat/agent.hpp"
#include "chat/agent_links.hpp"
#include "chat/complete.hpp"
#include "chat/hooks.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_runner.hpp"
#include "named_blocks.hpp"
#include "net/endpoints.hpp"
#include "providers/models.hpp"
#include "retrieval/qa_cache.hpp"
#include "retrieval/rag.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/fake_provider_suite.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::run_sync;
using Names = std::vector<std::string>;

const std::string kCompleteQuestion = "When does the nightly deploy run?";

// Tests the call that returns its answer as a value, with no events to wait for. Without an
// agent_mode setting an API model is tried only if openai() has stored a key, and otherwise the
// fake claude answers.
class Complete : public quenza::testing::FakeProviderSuite {
 protected:
  static void SetUpTestSuite() { start_fake_providers({"QUENZA_OPENAI_BASE_URL", "QUENZA_MARKET_BASE_URL"}); }
  void SetUp() override {
    FakeProviderSuite::SetUp();
    env.app().manage(std::make_shared<RecentImportsState>());
    testing::install_fake_runners(bin());
    fs::remove(bin() / "gemini");
    fs::remove(bin() / "ollama");
    vars.set("FAKE_RUNNER_DIR", root.path().string());
    vars.set("QUENZA_RUNNER_IDLE_MS", "20000");
    vars.set("QUENZA_PROBE_TIMEOUT_MS", "20000");
    env.add_project("p1");
    // Lives outside the fixture, so it is reset to keep one test from shifting the model order of
    // the next.
    AUTO_MODE_RR = 0;
  }
  fs::path bin() const { return root.path() / "bin"; }

  // The answer, or the error text prefixed with "error: ".
  std::string complete(std::string question = kCompleteQuestion) {
    // Turning an exception into text lets one table hold answers and failures side by side.
    try {
      return run_sync(complete_chat_response_inner(env.app(), "p1", std::move(question)));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  // The content is used for status 200 only. Any other status sends an error body whose message is
  // "boom".
  void openai(unsigned status, std::string content) {
    env.set_setting("openai_api_key", "sk-test");
    Json body = {{"choices", Json::array({{{"message", {{"content", content}}}}})}};
    s_server->on("POST", "/v1/chat/completions",
                 FakeAnswer{.status = status, .body = status == 200 ? body.dump() : R"({"error":{"message":"boom"}})"});
  }

  testing::KnowledgeEnv env;
  testing::TempDir root;
  testing::RunnerSearchEnv search{root.path(), root.path() / "bin"};
  testing::ScopedEnv vars;
};

TEST_F(Complete, CacheHitsAndFollowUps) {
  const std::string stored = "Stored: the nightly deploy runs at two in the morning.";
  // Puts the answer into the cache directly, so the first call has something to find without a
  // model having run.
  run_sync(store_qa_cache(env.app(), "p1", kCompleteQuestion, stored));
  testing::LogCapture logs({"quenza_lib::commands::chat"});
  EXPECT_EQ(complete(), stored);
  // No recorded arguments means that the fake claude was never started for this question.
  EXPECT_EQ(testing::recorded_argv(root.path(), "claude"), std::nullopt);
  EXPECT_EQ(logs.matching("Q&A cache hit for agent response: ").size(), 1u);

  // A follow-up is never served from the cache, yet its answer is offered
  // to the store, which replaces the old entry.
  run_sync(store_qa_cache(env.app(), "p1", "explain this file", stored));
  // The caller gets the text with its final newline, while the cached row below lacks it.
  EXPECT_EQ(complete("explain this file"), "Line one from claude about the nightly deploy\nLine two\n");
  EXPECT_EQ(env.column("SELECT answer FROM qa_cache WHERE question = 'explain this file'"),
            Names{"Line one from claude about the nightly deploy\nLine two"});
}

TEST_F(Complete, CandidatesAndTheirFailures) {
  struct Case {
    std::string name;
    // An empty mode writes no agent_mode row, which is how the cases ask for the automatic choice.
    // It differs from " auto", which is taken as a model name that does not exist.
    std::optional<std::string> mode;
    std::optional<std::string> custom;
    unsigned api_status;  // 0: no key
    std::string runner;
    std::string expected;
  };
  const std::string lines = "Line one from claude about the nightly deploy\nLine two\n";
  vars.set("FAKE_RUNNER_KEY", "sk-test");
  // In the automatic cases a failing candidate is passed over, and only when none is left does the
  // call fail, with the last reason. Output with nothing but white space counts as a failure,
  // while text that merely mentions a rate limit is an answer.
  const Case cases[] = {
      {"auto skips a failing API model", std::nullopt, std::nullopt, 500, "lines", lines},
      {"a spaced auto names no model", " auto", std::nullopt, 0, "lines",
       "error: No AI models available. Add provider API keys in Settings or install Claude/Gemini/Ollama CLI."},
      {"malformed custom models are none", std::nullopt, "[{", 0, "lines", lines},
      {"blank output fails", std::nullopt, std::nullopt, 0, "blank",
       "error: All AI models failed. Last error (Claude Opus 4): no answer"},
      {"the last failure says why, without the key", std::nullopt, std::nullopt, 0, "stderr-fail",
       "error: All AI models failed. Last error (Claude Opus 4): Error: API key [redacted] rejected (key=[redacted])"},
      {"a rate-limit mention is an answer", std::nullopt, std::nullopt, 0, "mentions-rate-limit",
       "Mind the rate limit of the API.\n"},
      {"an API answer keeps its white space", "gpt-4o-mini", std::nullopt, 200, "lines", "  The answer.  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.exec("DELETE FROM settings");
    // The cases ask the same question, so an answer cached by one would be replayed in the next
    // and hide its models.
    env.exec("DELETE FROM qa_cache");
    if (c.mode) env.set_setting("agent_mode", *c.mode);
    if (c.custom) env.set_setting("custom_models", *c.custom);
    if (c.api_status) openai(c.api_status, "  The answer.  \n");
    vars.set("FAKE_RUNNER_CLAUDE", c.runner);
    AUTO_MODE_RR = 0;
    EXPECT_EQ(complete(), c.expected);
  }

  // A model chosen by name ends the call with its own failure.
  env.exec("DELETE FROM settings");
  openai(500, "");
  env.set_setting("agent_mode", "gpt-4o-mini");
  // The fake claude is still set to "lines" by the last case and would have answered. Getting the
  // API's own error, without the "All AI models failed" prefix, shows that no other model was
  // tried.
  EXPECT_EQ(complete(), "error: OpenAI HTTP 500 Internal Server Error: boom");
}

TEST_F(Complete, TradingAndJournalBlocksFollowTheTaskPrompt) {
  Names asked;
  std::string similar_mark;
  testing::install_named_blocks(env.app(), asked, similar_mark);
  const Names blocks = {"[strategy]", "[digest]", "[scorecard]", "[similar]", "[market]", "[playbook]"};
  // The blocks' names in the order they stand in the prompt the runner got.
  auto order = [&] {
    auto argv = testing::recorded_argv(root.path(), "claude");
    std::string prompt = argv && argv->size() > 1 ? (*argv)[1] : "";
    Names out = testing::names_in_order(prompt, blocks);
    // With no block found the right side is 0, and no position is below 0, so an empty list fails
    // here as well.
    EXPECT_LT(prompt.find("# User Question"), out.empty() ? 0 : prompt.find(out.front()));
    return out;
  };

  complete("Should I take EURUSD at the open?");
  EXPECT_EQ(order(), blocks);
  EXPECT_EQ(asked, (Names{"strategy", "digest", "scorecard", "similar", "market", "playbook"}));

  // A plain question of five words or more still gets only the strategy.
  asked.clear();
  // asked was emptied just before, since it keeps the names from the first call. Unlike in a chat
  // turn, the similar block is not even requested here.
  complete("When does the nightly deploy run tonight?");
  EXPECT_EQ(order(), Names{"[strategy]"});
  EXPECT_EQ(asked, Names{"strategy"});
}

TEST(CitationLabels, HeadingElseFileNameElsePath) {
  // The first heading is trimmed to "Intro". The second is blank, so the file name b.md is used.
  std::vector<RagCitation> two = {{"memory", "notes/a.md", "  Intro  ", 1.0}, {"memory", "notes/b.md", " ", 1.0}};
  EXPECT_EQ(citation_labels(two, 3), (Names{"Intro", "b.md"}));
  // A path ending in ".." has no usable file name, so the whole path becomes the label.
  EXPECT_EQ(citation_labels({{"memory", "notes/..", "", 1.0}}, 3), Names{"notes/.."});
  EXPECT_EQ(citation_labels(two, 1), Names{"Intro"});
}

class Ingest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.add_project("p1");
    // The fetcher reads page and failure through this each time it runs, so a test can change them
    // between two calls to ingest().
    env.app().hooks<FeedServices>().fetch_confluence_content.install(
        [this](App&, std::string link) -> Task<std::string> {
          fetched.push_back(link);
          if (!failure.empty()) throw Error(failure);
          co_return page;
        });
  }
  std::string ingest(std::string project, std::string link) {
    try {
      run_sync(ingest_confluence_page(env.app(), std::move(project), std::move(link)));
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  testing::KnowledgeEnv env;
  Names fetched;
  std::string page = "Version 2 ships on Friday.";
  std::string failure;
};

TEST(ConfluenceSlug, LastMeaningfulPiece) {
  // Pieces are taken from the end, skipping "wiki", "spaces", "pages" and empty ones.
  // "/wiki/spaces/" thus leads back to the host, and a link with nothing else gets the fixed name.
  // A plus becomes a space, and the query stays part of the last piece.
  const std::pair<std::string, std::string> cases[] = {
      {"https://acme.atlassian.net/wiki/spaces/ENG/pages/12345/Release+Notes", "Release Notes"},
      {"https://acme.atlassian.net/wiki/spaces/", "acme.atlassian.net"},
      {"/wiki//pages/spaces/", "confluence-project"},
      {"https://x/pages/1/A+B?x=1", "A B?x=1"},
  };
  for (const auto& [link, slug] : cases) {
    SCOPED_TRACE(link);
    EXPECT_EQ(slug_from_confluence_url(link), slug);
  }
}

TEST_F(Ingest, WritesTheFileAndOneRow) {
  const std::string link = "https://acme.atlassian.net/wiki/spaces/ENG/pages/12345/Release+Notes";
  ASSERT_EQ(ingest("p1", link), "ok");
  // The slug "Release Notes" becomes lower case with a hyphen in the file name, but keeps its form
  // in the heading.
  fs::path file = env.default_memory_dir("p1") / "confluence-release-notes.md";
  EXPECT_EQ(testing::read_file(file),
            "# Confluence: Release Notes\n\nSource: " + link + "\n\nVersion 2 ships on Friday.");
  const std::string rows = "SELECT filename || '|' || word_count || '|' || filepath FROM knowledge_files";
  Names first = env.column(rows);
  // The 11 words are 4 in the heading line, counting "#", 2 in the source line and 5 in the page
  // text.
  EXPECT_EQ(first, (Names{"confluence-release-notes.md|11|" + file.string()}));

  page = "Version 3 ships later.";
  ASSERT_EQ(ingest("p1", link), "ok");
  EXPECT_TRUE(testing::read_file(file).ends_with("Version 3 ships later."));
  // The second run rewrites the file but leaves the row alone: the count stays at 11, though the
  // new text has one word less.
  EXPECT_EQ(env.column(rows), first);
}

TEST_F(Ingest, FailuresLeaveNothingOrOnlyTheFile) {
  failure = "Confluence page not found";
  EXPECT_EQ(ingest("p1", "https://x/pages/1/Gone"), "Confluence page not found");
  // The folder is not created until the page has been fetched, so a failed fetch leaves no trace
  // on disk.
  EXPECT_FALSE(fs::exists(env.default_memory_dir("p1")));
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM knowledge_files"), 0);

  failure.clear();
  testing::LogCapture logs({"quenza_lib::commands::agent"});
  // The project does not exist, so the row cannot be recorded. The file is still written and the
  // call succeeds; the log line is the only sign.
  EXPECT_EQ(ingest("nope", "https://x/pages/1/Orphan"), "ok");
  EXPECT_TRUE(fs::exists(env.default_memory_dir("nope") / "confluence-orphan.md"));
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM knowledge_files"), 0);
  EXPECT_EQ(logs.matching("not recorded").size(), 1u);
}

}  // namespace
}  // namespace quenza
