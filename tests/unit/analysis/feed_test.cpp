// The feed of a link end to end: the three commands on a real database,
// real git with file:// remotes, fake runners for the analysis and a
// loopback Confluence page; events in the order the app sent them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "analysis/analysis.hpp"
#include "app/hooks.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_runner.hpp"
#include "providers/models.hpp"
#include "shell/path_env.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "support/git_repo.hpp"
#include "support/temp_env.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::RecordedEvent;
using Names = std::vector<std::string>;

// Drives the feed's start, confirm and cancel commands as the app would and compares the events
// they send, word for word, with what the chat should show. The fixture's start() clears the
// recorder, runs one command for conversation c1 and blocks until an ending event; feed_events(),
// steps(), result() and error() then read the same recorder, so they describe only the latest
// command. The database, by contrast, lasts for the whole test, and later commands in a test build
// on the project rows left by earlier ones.
const std::string kSkipped = "Publish skipped (configure knowledge repo URL in Settings to share with the team).";

class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_fake_runners(bin());
    // With these two gone, ollama and the one custom model set below are what the analysis has to
    // work with, so a run leaves its records under the name "ollama".
    fs::remove(bin() / "claude");
    fs::remove(bin() / "gemini");
    vars.set("FAKE_RUNNER_DIR", root.path().string());
    vars.set("FAKE_RUNNER_OLLAMA", "doc");
    vars.set("QUENZA_CHILD_EXIT_GRACE_MS", "200");
    fix_path_env();
    install_hooks(env.app());
    env.app().manage(std::make_shared<AnalysisState>());
    env.set_setting("custom_models", R"([{"id":"o1","name":"Model One","provider":"ollama","modelId":"m1"}])");
    // The org id has to match the 'org1' that project() writes to org_id, so that rows inserted by
    // a test belong to the active organisation.
    env.set_org(ActiveOrg{"org1", "smb", "u1", "admin"});
    testing::FakeAnswer page;
    page.body = "<html><body><h1>Team Home</h1><p>Standups are at nine.</p></body></html>";
    page.headers = {{"Content-Type", "text/html"}};
    // The tests expect the project name "team home" for this page, in lower case like the last
    // part of the path, not "Team Home" as the heading has it.
    server.on("GET", "/confluence/team-home", page);
    // The counter outlives a single test, so it is put back to 0 here; otherwise the starting slot
    // would depend on the tests that ran before.
    AUTO_MODE_RR.store(0);
  }
  fs::path bin() const { return root.path() / "bin"; }
  std::string page_link() const { return server.base_url() + "/confluence/team-home"; }

  // Starts a command and waits for the feed's last event.
  void start(const std::string& command, Json args, const std::string& last = "feed-done") {
    // This id becomes the "-c1" suffix of the event names that start(), feed_events() and error()
    // look for; changing it means changing all of them.
    args["conversationId"] = "c1";
    // Must come before the command: clearing later could drop its first events, and not clearing
    // would let the wait below end on the previous command's last event.
    events.clear();
    // The command itself answers null; what the feed produces arrives as events only.
    EXPECT_EQ(env.ok(command, args), Json(nullptr));
    // An error event ends the wait too, so a failing feed comes back at once with its text in
    // error() rather than waiting for a last event that never arrives.
    EXPECT_TRUE(events.wait_until([&](const std::vector<RecordedEvent>& all) {
      return std::any_of(all.begin(), all.end(), [&](const RecordedEvent& e) {
        return e.name == last || e.name == "claude-error-c1";
      });
    }));
  }
  void confirm(const std::string& link, std::optional<std::string> folder, std::optional<std::string> project,
               bool create_new) {
    // Absent choices are left out of the arguments altogether, not sent as null. createNew without
    // a folder or project asks for a new scope; createNew false needs at least a folder, as the
    // error cases below show.
    Json args = {{"sourceUrl", link}, {"createNew", create_new}};
    if (folder) args["choiceFolder"] = *folder;
    if (project) args["choiceProjectId"] = *project;
    start("confirm_feed_map", args);
  }
  // The conversation's events and feed-done: "name" or "name step message".
  Names feed_events() const {
    Names out;
    for (const RecordedEvent& e : events.events()) {
      // feed-done is the one event kept without a conversation suffix; events of the analysis
      // itself, which are named by project, are dropped here.
      if (!e.name.ends_with("-c1") && e.name != "feed-done") continue;
      std::string name = e.name.ends_with("-c1") ? e.name.substr(0, e.name.size() - 3) : e.name;
      // Both step events are flattened the same way: step "map" with progress 2 becomes
      // "agent-step map 2/5 Mapped to ...". The "/5" is written here and not read from the
      // payload.
      if (name == "agent-step" || name == "feed-progress")
        out.push_back(name + " " + e.payload["step"].get<std::string>() + " " +
                      std::to_string(e.payload["progress"].get<int>()) + "/5 " + e.payload["message"].get<std::string>());
      else if (name == "claude-chunk" || name == "claude-error")
        out.push_back(name + " " + e.payload.get<std::string>());
      else
        out.push_back(name);
    }
    return out;
  }
  // Only the agent-step lines, without their prefix.
  Names steps() const {
    Names out;
    // The prefix "agent-step " is 11 characters long. The feed-progress twins are left out, so a
    // feed of five steps gives five entries.
    for (const std::string& line : feed_events())
      if (line.starts_with("agent-step ")) out.push_back(line.substr(11));
    return out;
  }
  // A null result means that the feed never got as far as feed-done.
  Json result() const {
    for (const RecordedEvent& e : events.events())
      if (e.name == "feed-done") return e.payload;
    return nullptr;
  }
  // An empty string stands for no error event, so comparing error() with "" first makes a broken
  // feed print its reason before the other checks fail.
  std::string error() const {
    for (const RecordedEvent& e : events.events())
      if (e.name == "claude-error-c1") return e.payload.get<std::string>();
    return "";
  }
  // Writes the row directly, past the commands, to set up a project that was there before the
  // feed. Columns not named in the statement, such as status and metadata, take the schema's
  // defaults.
  void project(const std::string& id, const std::string& name, const std::string& type,
               std::optional<std::string> url) {
    auto st = env.db().prepare("INSERT INTO projects (id, name, type, url, org_id) VALUES (?1, ?2, ?3, ?4, 'org1')");
    st.bind_all(id, name, type, url);
    st.run();
  }
  // Builds the text expected both in the message of feed-done and in the last chat chunk. The how
  // argument goes with mappedExisting: "new scope" for false, "mapped to existing" for true. The
  // publish line is fixed, because no test here sets a knowledge repo URL.
  std::string summary(const std::string& type, const std::string& link, const std::string& name,
                      const std::string& folder, const std::string& how) {
    return "## Knowledge feed complete\n\n- **Source:** `" + type + "` \u2014 " + link + "\n- **Project:** " + name +
           "\n- **KB scope:** `" + folder + "` (" + how + ")\n- **Publish:** " + kSkipped +
           "\n\nOpened this project's chat so follow-up questions use the right knowledge. Company Knowledge RAG "
           "was refreshed too.";
  }

  testing::GitIsolation git;
  testing::CommandEnv env;
  testing::TempDir root;
  // Members are built in the order of declaration: this one reads root, also through bin(), and
  // events needs env, so both must stay below what they use. The recorder, as the last one, is
  // also destroyed before the app it listens to.
  testing::RunnerSearchEnv search{root.path(), bin()};
  testing::ScopedEnv vars;
  testing::FakeHttpServer server;
  testing::EventRecorder events{env.app()};
};

TEST_F(Feed, AScopeToConfirmAsksAndACancelAnswers) {
  start("feed_knowledge_source", {{"prompt", "https://github.com/acme/shop-api"}}, "feed-map-confirm-c1");
  // Each step is expected twice in a row, once under each event name, so three steps and the
  // question make seven entries.
  Names expected;
  for (const char* step : {"detect 1/5 Got the link \u2014 starting the knowledge feed\u2026",
                           "map 2/5 Mapping this into the company knowledge base \u2014 one sec\u2026",
                           "confirm 2/5 Need you to confirm the knowledge scope \u2014 then I\u2019ll continue."}) {
    expected.push_back(std::string("agent-step ") + step);
    expected.push_back(std::string("feed-progress ") + step);
  }
  expected.push_back("feed-map-confirm");
  EXPECT_EQ(feed_events(), expected);
  // back() looks at every recorded event, so the question must be the very last one sent.
  // Comparing the dumped text also pins the order of the keys. With no project stored there are no
  // candidates, the score is 0 and the folder is made from the link's last part.
  EXPECT_EQ(events.events().back().payload.dump(),
            R"({"needsConfirm":true,"sourceUrl":"https://github.com/acme/shop-api","sourceType":"git",)"
            R"("sourceSlug":"shop-api","proposedFolder":"projects/shop-api","proposedScore":0,"candidates":[],)"
            R"("createNewFolder":"projects/shop-api"})");

  // A cancel ends with claude-done and sends no feed-done, so the default last event would never
  // come.
  start("cancel_feed_map", Json::object(), "claude-done-c1");
  EXPECT_EQ(feed_events(),
            (Names{"claude-chunk Feed cancelled \u2014 no knowledge scope was changed. Paste the URL again anytime.",
                   "claude-done"}));
  // Neither asking nor cancelling may leave a project row behind.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(Feed, ANewGitScopeIsCreatedAnalysedAndSummarised) {
  std::string url = testing::make_bare_repo(root / "shop-api.git", {{"README.md", "# Shop\n"}});
  // Confirms without a feed_knowledge_source before it: the command carries the link itself and
  // needs no earlier question.
  confirm(url, std::nullopt, std::nullopt, true);
  EXPECT_EQ(error(), "");
  EXPECT_EQ(env.column("SELECT type || ' ' || name || ' ' || url || ' ' || status FROM projects"),
            Names{"git_remote shop api " + url + " ready"});
  Json r = result();
  std::string message = summary("git", url, "shop api", "projects/shop-api", "new scope");
  // The project id is made during the feed, so it is read back from the table; everything else is
  // known beforehand. Dumping both sides compares the key order as well.
  EXPECT_EQ(r.dump(), Json({{"projectId", env.column("SELECT id FROM projects")[0]},
                            {"projectName", "shop api"},
                            {"kbFolder", "projects/shop-api"},
                            {"mappedExisting", false},
                            {"sourceType", "git"},
                            {"sourceUrl", url},
                            {"message", message}})
                          .dump());
  EXPECT_EQ(steps(), (Names{"map 2/5 Mapped to projects/shop-api \u2014 continuing with shop api\u2026",
                            "analyze 3/5 Still analyzing the Git repo \u2014 hang tight\u2026",
                            "publish 4/5 Publishing into the company knowledge base\u2026",
                            "publish 4/5 Refreshing the company knowledge search index\u2026",
                            "done 5/5 All set \u2014 knowledge is ready. Ask me anything about it."}));
  // Fourteen entries in all: agent-project, five steps of two lines each at positions 1 to 10, and
  // the three closing ones. The pair loop below relies on this layout, cutting 11 characters for
  // "agent-step " and 14 for "feed-progress ".
  Names all = feed_events();
  EXPECT_EQ(all.front(), "agent-project");
  EXPECT_EQ(Names(all.end() - 3, all.end()), (Names{"claude-chunk " + message, "claude-done", "feed-done"}));
  // Each step went out twice with the same payload.
  for (std::size_t i = 1; i + 3 < all.size(); i += 2) EXPECT_EQ(all[i].substr(11), all[i + 1].substr(14));
}

TEST_F(Feed, ConfirmedChoicesOfConfluencePages) {
  // A folder matching no candidate gets a project of its own.
  confirm(page_link(), "teams/ops", std::nullopt, false);
  EXPECT_EQ(error(), "");
  // True although no project existed and one was just added: the flag goes with createNew being
  // false, not with a row having been found.
  EXPECT_EQ(result()["mappedExisting"], true);
  EXPECT_EQ(result()["message"], summary("confluence", page_link(), "team home", "teams/ops", "mapped to existing"));
  EXPECT_EQ(steps()[1], "ingest 3/5 Still pulling in the Confluence page \u2014 hang tight\u2026");
  EXPECT_EQ(env.column("SELECT type || ' ' || name FROM projects"), Names{"confluence team home"});
  EXPECT_GT(env.count("SELECT COUNT(*) FROM rag_chunks WHERE content LIKE '%Standups are at nine%'"), 0);

  // A new scope for a stored link shares the stored project's folder.
  confirm(page_link(), std::nullopt, std::nullopt, true);
  EXPECT_EQ(result()["mappedExisting"], false);
  // The link now has two project rows, and the second took over teams/ops instead of a folder made
  // from its own name.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM projects WHERE json_extract(metadata, '$.kbFolderPath') = 'teams/ops'"), 2);

  // A page mapped to an existing Git project keeps its address and changes its type.
  project("p1", "Payments", "git_remote", "https://github.com/acme/payments");
  confirm(page_link(), "projects/payments", "p1", false);
  EXPECT_EQ(result()["projectId"], "p1");
  EXPECT_EQ(env.column("SELECT type || ' ' || url FROM projects WHERE id = 'p1'"),
            Names{"confluence https://github.com/acme/payments"});

  struct Case {
    std::optional<std::string> folder;
    std::optional<std::string> project;
    std::string error;
  };
  // The first case names a project but no folder, the second a folder that climbs out of the
  // repository.
  const Case cases[] = {
      {std::nullopt, "p1", "Pick an existing scope or create a new one."},
      {"../x", std::nullopt, "Invalid knowledge folder: use a relative folder inside the knowledge repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    confirm(page_link(), c.folder, c.project, false);
    // The error is the only event of the conversation, so the choice is refused before any step is
    // announced.
    EXPECT_EQ(feed_events(), Names{"claude-error " + c.error});
    // Three rows are the two made for the page and p1; a refused choice adds none.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM projects"), 3);
  }
}

TEST_F(Feed, SharedDocumentsAreImportedInsteadOfAnalysed) {
  // The document has to lie in the folder that the new scope will get, projects/shop-api, and
  // before the confirm, since the feed looks there to choose between import and analysis.
  testing::write_file(get_kb_repo_dir(env.app()) / "projects" / "shop-api" / "project-overview.md", "# Shop\n");
  confirm("https://github.com/acme/shop-api", std::nullopt, std::nullopt, true);
  EXPECT_EQ(error(), "");
  Names got = steps();
  // Fatal on purpose: the lines below index up to got[2].
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[1], "import 3/5 Found shared docs already \u2014 importing those instead of a full re-analyze\u2026");
  EXPECT_TRUE(got[2].starts_with("import 3/5 ")) << got[2];
  EXPECT_EQ(testing::recorded_argv(root.path(), "ollama"), std::nullopt);
}

TEST_F(Feed, ACancelledAnalysisEndsByHowTheFeedStarted) {
  // A chat message carries only http(s) links: git reads this one from the
  // file:// remote.
  testing::make_bare_repo(root / "shop-api.git", {{"main.rs", "fn main() {}\n"}});
  vars.set("GIT_CONFIG_COUNT", "1");
  vars.set("GIT_CONFIG_KEY_0", "url.file://" + root.path().string() + "/.insteadOf");
  vars.set("GIT_CONFIG_VALUE_0", "https://git.example/");
  std::string url = "https://git.example/shop-api.git";
  project("cur", "shop api", "git_local", std::nullopt);
  auto gate = root.path() / "gate";
  // Opening a FIFO for reading blocks until someone writes, and nothing here does, so the runner
  // cannot finish by itself before the cancel.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  vars.set("FAKE_RUNNER_GATE", gate.string());
  vars.set("FAKE_RUNNER_OLLAMA", "wait-gate");
  // The ending is compared with the tail of feed_events(). Its length also picks the event to wait
  // for: two lines end in claude-done, one line is an error.
  struct Case {
    std::string command;
    Names ending;
  };
  const Case cases[] = {
      {"feed_knowledge_source",
       {"claude-chunk Analysis stopped. You can paste the URL again anytime to resume feeding knowledge.",
        "claude-done"}},
      {"confirm_feed_map", {"claude-error Analysis cancelled by user."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The second round would otherwise find the first round's pid and cancel before its own runner
    // had started.
    fs::remove(root.path() / "ollama.pid");
    Json args = c.command == "feed_knowledge_source"
                    ? Json{{"prompt", "feed " + url}, {"projectId", "cur"}}
                    : Json{{"sourceUrl", url}, {"choiceFolder", "projects/shop-api"}, {"choiceProjectId", "cur"},
                           {"createNew", false}};
    args["conversationId"] = "c1";
    // start() is not used here because it blocks until the feed ends, while the cancel has to go
    // out in the middle of it.
    events.clear();
    env.ok(c.command, args);
    // Lets the wait for the runner give up when the feed ends early, so the test fails with the
    // list of events instead of spinning forever.
    auto ended = [&] {
      auto names = events.names();
      return std::find(names.begin(), names.end(), "claude-error-c1") != names.end() ||
             std::find(names.begin(), names.end(), "claude-done-c1") != names.end();
    };
    while (testing::recorded_pid(root.path(), "ollama") <= 0 && !ended()) std::this_thread::yield();
    ASSERT_FALSE(ended()) << ::testing::PrintToString(feed_events());
    // The pid also serves as the process group: kill(-pid, 0) below sends no signal and only asks
    // whether any process of that group is left.
    int pid = testing::recorded_pid(root.path(), "ollama");
    env.ok("cancel_project_analysis", {{"projectId", "cur"}});
    ASSERT_TRUE(events.wait_for(c.ending.size() == 2 ? "claude-done-c1" : "claude-error-c1"));
    Names all = feed_events();
    EXPECT_EQ(Names(all.end() - static_cast<long>(c.ending.size()), all.end()), c.ending);
    // The runner ended with the cancel, never let through its gate.
    while (::kill(-pid, 0) == 0) std::this_thread::yield();
  }
  // Both rounds worked on the stored project "cur" and added no row of their own.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM projects"), 1);

  // Another failure that mentions the word is still an error.
  project("cp", "cancelled plans", "git_local", std::nullopt);
  // The address is rewritten like the one above, but no such repository exists under root, so the
  // clone fails with a name that contains "cancelled".
  std::string missing = "https://git.example/cancelled-plans.git";
  // Had the failure passed for a cancel, the feed would end in claude-done and error() would be
  // empty; the wait takes either ending.
  start("feed_knowledge_source", {{"prompt", "feed " + missing}, {"projectId", "cp"}}, "claude-done-c1");
  EXPECT_TRUE(error().starts_with("git clone failed: ")) << error();
}

}  // namespace
}  // namespace quenza
