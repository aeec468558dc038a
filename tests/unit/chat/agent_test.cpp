// The staged agent run over fake runners on a real database, with the
// knowledge feed, repository and analysis replaced by recording hooks; the
// link helpers and the project-name rules.
#include <gtest/gtest.h>

#include "chat/agent.hpp"
#include "chat/agent_links.hpp"
#include "chat/hooks.hpp"
#include "fakes/fake_runner.hpp"
#include "providers/models.hpp"
#include "retrieval/rag.hpp"
#include "shell/bridge_server.hpp"
#include "support/app_process.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::EventRecorder;
using testing::RecordedEvent;
using Names = std::vector<std::string>;

const std::string kAnswer = "Line one from claude about the nightly deploy\nLine two\n";

TEST(AgentLinks, ExtractionSlugsAndClasses) {
  EXPECT_EQ(extract_urls("See (https://host/acme/widgets.git). and https://host/acme/widgets.git again"),
            Names{"https://host/acme/widgets.git"});
  EXPECT_EQ(extract_urls("\"http://a/b\", [https://c/d] ftp://e/f HTTPS://g/h"), (Names{"http://a/b", "https://c/d"}));
  struct Case {
    std::string link, slug;
  };
  for (const Case& c : {Case{"https://host/acme/widgets.git/", "widgets"}, Case{"https://host/a/w.git.git", "w"},
                        Case{"https://host/a/.git", ""}, Case{"widgets", "widgets"}}) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(slug_from_git_url(c.link), c.slug);
  }
  EXPECT_EQ(link_kind("https://acme.atlassian.net/wiki/x.git"), LinkKind::git);
  EXPECT_EQ(link_kind("https://acme.atlassian.net/wiki/x"), LinkKind::confluence);
  EXPECT_EQ(link_kind("https://GITHUB.COM/a/b"), LinkKind::none);
  EXPECT_TRUE(is_confluence_link("https://wiki.example/confluence/x.git"));
}

TEST(AgentNames, InferredFromLinksThenPhrasesAsTyped) {
  struct Case {
    std::string prompt, name;
  };
  const Case cases[] = {
      {"Can you help me understand the Billing Engine, please?", "the Billing Engine, please?"},
      {"Tell me about Billing.", "Billing"},
      {"help me understand", "Agent Workspace"},
      {"tell me about ...", "Agent Workspace"},
      {"İstanbul team: tell me about Office Setup", "Office Setup"},
      {"Onboard me to (https://host/acme/widgets.git).", "widgets"},
      {"Explain https://acme.atlassian.net/wiki/spaces/ENG/pages/1/Team+Home and https://github.com/a/b",
       "b"},
      {"Explain https://acme.atlassian.net/wiki/spaces/ENG/pages/1/Team+Home", "Team Home"},
      {"What changed last week?", "Agent Workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(infer_project_name(c.prompt, extract_urls(c.prompt)), c.name);
  }
  EXPECT_TRUE(is_onboarding_intent("HELP ME UNDERSTAND"));
  EXPECT_FALSE(is_onboarding_intent("What changed last week?"));
}

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    env.app().manage(std::make_shared<RecentImportsState>());
    testing::install_fake_runners(bin());
    fs::remove(bin() / "gemini");
    fs::remove(bin() / "ollama");
    vars.set("FAKE_RUNNER_DIR", root.path().string());
    vars.set("FAKE_RUNNER_CLAUDE", "lines");
    vars.set("QUENZA_RUNNER_IDLE_MS", "20000");
    vars.set("QUENZA_PROBE_TIMEOUT_MS", "20000");
    env.set_org(ActiveOrg{"org1", "smb", "u1", "admin"});
    env.exec("INSERT INTO conversations (id, title, user_id) VALUES ('c1', 't', 'u1')");
    auto& feed = env.app().hooks<FeedServices>();
    feed.execute_project_analysis.install([this](App&, std::string id) -> Task<void> {
      calls.push_back("analyze " + id);
      if (!analysis_error.empty()) throw Error(analysis_error);
      co_return;
    });
    feed.fetch_confluence_content.install([this](App&, std::string link) -> Task<std::string> {
      calls.push_back("fetch " + link);
      co_return "# Page\n\nThe release train leaves on Thursdays.\n";
    });
    env.app().hooks<ChatTestSeams>().auto_publish.install([this](App&, std::string id) -> Task<std::optional<std::string>> {
      calls.push_back("publish " + id);
      co_return std::optional<std::string>("Published 2 files");
    });
  }
  fs::path bin() const { return root.path() / "bin"; }

  void project(const std::string& id, const std::string& name, const std::string& status,
               std::optional<std::string> org = "org1") {
    auto st = env.db().prepare("INSERT INTO projects (id, name, type, status, org_id) VALUES (?1, ?2, 'docs', ?3, ?4)");
    st.bind_all(id, name, status, org);
    st.run();
  }

  // The command's events up to its last one: the "done" step, feed-done or
  // claude-error-c1.
  std::vector<RecordedEvent> run(const std::string& prompt, std::optional<std::string> project_id = std::nullopt) {
    Json args = {{"conversationId", "c1"}, {"prompt", prompt}};
    if (project_id) args["projectId"] = *project_id;
    EXPECT_EQ(env.ok("run_agent_task", args), Json(nullptr));
    EXPECT_TRUE(events.wait_until([](const std::vector<RecordedEvent>& all) {
      if (all.empty()) return false;
      const RecordedEvent& last = all.back();
      return last.name == "claude-error-c1" || last.name == "feed-done" ||
             (last.name == "agent-step-c1" && last.payload["step"] == "done");
    }));
    return events.events();
  }
  // "name" or "step progress/total message" per event, "-c1" dropped.
  static Names lines(const std::vector<RecordedEvent>& all) {
    Names out;
    for (const RecordedEvent& e : all) {
      std::string name = e.name.ends_with("-c1") ? e.name.substr(0, e.name.size() - 3) : e.name;
      if (name == "agent-step")
        out.push_back(e.payload["step"].get<std::string>() + " " + std::to_string(e.payload["progress"].get<int>()) +
                      "/" + std::to_string(e.payload["total"].get<int>()) + " " +
                      e.payload["message"].get<std::string>());
      else if (name == "agent-project")
        out.push_back("project " + e.payload["projectName"].get<std::string>());
      else if (name == "claude-error" || name == "claude-chunk")
        out.push_back(name + " " + e.payload.get<std::string>());
      else
        out.push_back(name);
    }
    return out;
  }
  std::string only_project_id() { return env.column("SELECT id FROM projects")[0]; }

  testing::CommandEnv env;
  testing::TempDir root;
  testing::RunnerSearchEnv search{root.path(), root.path() / "bin"};
  testing::ScopedEnv vars;
  EventRecorder events{env.app()};
  Names calls;
  std::string analysis_error;
};

TEST_F(Agent, APromptWithoutLinksWorksInTheAgentWorkspace) {
  const Names expected = {"planning 1/6 Understanding your request...",
                          "project Agent Workspace",
                          "gathering 2/6 Working on project: Agent Workspace",
                          "analyzing 4/6 Analyzing repository and generating knowledge base...",
                          "answering 5/6 Preparing answer from gathered knowledge...",
                          "claude-chunk " + kAnswer,
                          "claude-done",
                          "done 6/6 Done."};
  EXPECT_EQ(lines(run("What changed last week?")), expected);
  EXPECT_EQ(env.column("SELECT type || ' ' || name || ' ' || org_id FROM projects"),
            Names{"git_local Agent Workspace org1"});
  std::string id = only_project_id();
  EXPECT_EQ(events.events()[1].payload["projectId"], id);
  EXPECT_EQ(calls, Names{"analyze " + id});

  // Found again case-insensitively, and a failing analysis only costs a line.
  env.exec("UPDATE projects SET name = 'agent WORKSPACE'");
  env.exec("DELETE FROM qa_cache");
  events.clear();
  calls.clear();
  analysis_error = "Repository clone failed";
  Names with_issue = expected;
  with_issue.insert(with_issue.begin() + 4,
                    "analyzing 4/6 Analysis had issues: Repository clone failed. Continuing with available context.");
  EXPECT_EQ(lines(run("What changed last week?")), with_issue);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(Agent, PageProjectStatusAndOnboarding) {
  project("p1", "Payments", "ready");
  EXPECT_EQ(lines(run("Tell me about Billing.", "p1")),
            (Names{"planning 1/6 Understanding your request...", "project Billing",
                   "gathering 2/6 Working on project: Billing",
                   "analyzing 4/6 Analyzing repository and generating knowledge base...",
                   "answering 5/6 Preparing answer from gathered knowledge...", "claude-chunk " + kAnswer,
                   "claude-done", "done 6/6 Done."}));
  EXPECT_EQ(calls, Names{"analyze p1"});
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM projects"), 1);

  struct Case {
    std::string prompt, project_id;
    bool analysed;
  };
  for (const Case& c : {Case{"What changed last week?", "p1", false}, Case{"What changed last week?", "nope", true},
                        Case{"help me understand", "p1", true}}) {
    SCOPED_TRACE(c.project_id);
    events.clear();
    calls.clear();
    Names seen = lines(run(c.prompt, c.project_id));
    EXPECT_EQ(calls.size(), c.analysed ? 1u : 0u);
    EXPECT_EQ(seen.back(), "done 6/6 Done.");
  }
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(Agent, ConfluencePagesAreIngestedPublishedOnceAndIndexed) {
  project("p1", "Payments", "ready");
  const std::string a = "https://acme.atlassian.net/wiki/spaces/ENG/pages/1/Release+Train";
  const std::string b = "https://wiki.example/confluence/Oncall";
  Names seen = lines(run("Summarise " + a + " and " + b, "p1"));
  EXPECT_EQ(Names(seen.begin() + 3, seen.begin() + 6),
            (Names{"fetching 3/6 Fetching Confluence page: " + a, "fetching 3/6 Fetching Confluence page: " + b,
                   "publishing 3/6 Published 2 files"}));
  EXPECT_EQ(seen[6], "answering 5/6 Preparing answer from gathered knowledge...");
  EXPECT_EQ(calls, (Names{"fetch " + a, "fetch " + b, "publish p1"}));
  EXPECT_GT(env.count("SELECT COUNT(*) FROM rag_chunks WHERE project_id = 'p1' "
                      "AND content LIKE '%release train leaves%'"),
            0);
}

TEST_F(Agent, FeedHandOver) {
  std::optional<Json> outcome;
  auto& feed = env.app().hooks<FeedServices>();
  feed.is_feed_intent.install([](std::string_view prompt) { return prompt.find("feed") != std::string_view::npos; });
  feed.run_feed_pipeline.install([&](App&, std::string conversation, std::string link,
                                     std::optional<std::string> project_id) -> Task<std::optional<Json>> {
    calls.push_back(conversation + " " + link + " " + project_id.value_or("-"));
    co_return outcome;
  });
  const std::string prompt = "feed https://example.org/x and https://github.com/acme/widgets";
  testing::run_sync(execute_agent_task(env.app(), "c1", std::string("p9"), prompt));
  EXPECT_EQ(calls, Names{"c1 https://github.com/acme/widgets p9"});
  EXPECT_TRUE(events.events().empty());

  outcome = Json{{"projectId", "p9"}, {"message", "Fed widgets."}};
  Names seen = lines(run(prompt));
  EXPECT_EQ(seen, (Names{"claude-chunk Fed widgets.", "claude-done", "feed-done"}));
  EXPECT_EQ(events.events().back().payload, *outcome);
}

TEST_F(Agent, FailuresEndWithTheErrorAndNoDoneStep) {
  // A runner that answers nothing: every model failed, and no done step.
  // The last of the unrotated list is Claude Opus 4.
  vars.set("FAKE_RUNNER_CLAUDE", "blank");
  AUTO_MODE_RR = 0;
  Names seen = lines(run("What changed last week?"));
  EXPECT_EQ(seen.back(), "claude-error All AI models failed. Last error (Claude Opus 4): no answer");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "done 6/6 Done."), 0);

  events.clear();
  env.set_org(std::nullopt);
  env.exec("DELETE FROM projects");
  EXPECT_EQ(lines(run("What changed last week?")),
            (Names{"planning 1/6 Understanding your request...",
                   "claude-error org_id is required — sign in before creating a workspace"}));
}

TEST_F(Agent, OtherOrganisationsAndUsersAreNotReached) {
  project("theirs", "Agent Workspace", "ready", "org2");
  project("foreign", "Payments", "ready", "org2");
  Names seen = lines(run("What changed last week?"));
  EXPECT_EQ(seen.back(), "done 6/6 Done.");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM projects WHERE org_id = 'org1' AND name = 'Agent Workspace'"), 1);
  EXPECT_NE(events.events()[1].payload["projectId"], "theirs");

  events.clear();
  EXPECT_EQ(lines(run("What changed last week?", "foreign")),
            (Names{"planning 1/6 Understanding your request...", "claude-error Project not found"}));

  events.clear();
  env.exec("UPDATE conversations SET user_id = 'u2'");
  EXPECT_EQ(lines(run("What changed last week?")), Names{"claude-error Conversation not found"});
}

// The frames the page receives on /events for one run.
TEST_F(Agent, StepsReachTheEventsSocket) {
  project("p1", "Payments", "ready");
  Runtime::get().start_workers();
  BridgeServer server(env.app());
  server.set_dispatch(call_command);
  server.bind();
  server.start();
  testing::BridgeClient client(server.port(), server.secret());
  auto socket = client.connect_events();
  for (const char* name : {"agent-step-c1", "agent-project-c1", "claude-chunk-c1", "claude-done-c1"})
    socket->listen(name);
  Json args = {{"conversationId", "c1"}, {"projectId", "p1"}, {"prompt", "What changed last week?"}};
  EXPECT_EQ(client.post_ipc("run_agent_task", args), (Json{{"ok", nullptr}}));
  Names frames;
  for (int i = 0; i < 7; ++i) {
    Json frame = socket->receive();
    frames.push_back(frame["event"].get<std::string>());
  }
  EXPECT_EQ(frames, (Names{"agent-step-c1", "agent-project-c1", "agent-step-c1", "agent-step-c1", "claude-chunk-c1",
                           "claude-done-c1", "agent-step-c1"}));
}

}  // namespace
}  // namespace quenza
