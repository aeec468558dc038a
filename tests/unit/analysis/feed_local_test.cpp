// Files dropped in the chat: the local feed command on a real database and
// memory folder, a loopback vision model for photos, a fake runner for the
// chat turn that answers a note.
#include <gtest/gtest.h>

#include "app/hooks.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_runner.hpp"
#include "knowledge/hooks.hpp"
#include "net/endpoints.hpp"
#include "retrieval/rag.hpp"
#include "support/command_env.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_provider_suite.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::RecordedEvent;
using Names = std::vector<std::string>;

const fs::path kFixtures = fs::path(QUENZA_SOURCE_DIR) / "tests" / "fixtures" / "knowledge";

// Each test calls feed(), which sends the command for conversation "c1" and waits for its end. The
// results are then read from the recorded events with payload() and seen(), and from handed, which
// lists the memory files passed on for ingestion.
class LocalFeed : public testing::FakeProviderSuite {
 protected:
  // Runs once for the suite and points the Google address at the loopback server, so photos are
  // described without the network.
  static void SetUpTestSuite() { start_fake_providers({"QUENZA_GOOGLE_BASE_URL"}); }
  void SetUp() override {
    FakeProviderSuite::SetUp();
    // Every photo gets this same description.
    server().on("POST", "/v1beta/models/gemini-2.0-flash:generateContent",
                 {.body = R"({"candidates":[{"content":{"parts":[{"text":"A whiteboard sketch"}]}}]})"});
    testing::install_fake_runners(bin());
    // With these two gone, claude is the fake left to run the chat turn, and its arguments are
    // what the note test reads.
    fs::remove(bin() / "gemini");
    fs::remove(bin() / "ollama");
    vars.set("FAKE_RUNNER_DIR", root.path().string());
    vars.set("FAKE_RUNNER_CLAUDE", "lines");
    vars.set("QUENZA_RUNNER_IDLE_MS", "20000");
    vars.set("QUENZA_PROBE_TIMEOUT_MS", "20000");
    install_hooks(env.app());
    env.app().manage(std::make_shared<RecentImportsState>());
    // Replaces the hook after install_hooks, so that this version is the one in place. It only
    // notes the file name and returns an empty notice, which keeps ingestion itself out of these
    // tests.
    env.app().hooks<KnowledgeHooks>().ingest_memory_file.install(
        [this](App&, std::string, std::string name) -> Task<IngestNotice> {
          handed.push_back(name);
          co_return IngestNotice{};
        });
    env.set_setting("google_api_key", "g-key");
    env.set_org(ActiveOrg{"org1", "personal", "u1", "admin"});
    env.exec("INSERT INTO conversations (id, title, user_id) VALUES ('c1', 't', 'u1')");
    // Two projects of the same organisation that differ in age. A feed that names no project is
    // expected in Home, the newer one.
    env.exec("INSERT INTO projects (id, name, type, org_id, created_at) VALUES ('old', 'Old', 'docs', 'org1', '2026-01-01')");
    env.exec("INSERT INTO projects (id, name, type, org_id, created_at) VALUES ('home', 'Home', 'docs', 'org1', '2026-02-01')");
  }
  fs::path bin() const { return root.path() / "bin"; }
  std::string file(const std::string& name, const std::string& content) {
    testing::write_file(files / name, content);
    return (files / name).string();
  }
  // The eight bytes are the PNG signature; what follows is no image data, so the file is a photo
  // only by its name and its first bytes.
  std::string photo(const std::string& name) { return file(name, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels"); }

  // Runs the command and waits until `last` (or an error) was sent.
  void feed(Json args, const std::string& last = "feed-done") {
    args["conversationId"] = "c1";
    // Must come before the command: the "feed-done" of an earlier feed would otherwise end the
    // wait at once.
    events.clear();
    // The command returns null straight away and the feed goes on in the background, hence the
    // wait below. An error event ends it too, so a failed feed does not run into the timeout.
    EXPECT_EQ(env.ok("feed_local_files", args), Json(nullptr));
    EXPECT_TRUE(events.wait_until([&](const std::vector<RecordedEvent>& all) {
      return std::any_of(all.begin(), all.end(),
                         [&](const RecordedEvent& e) { return e.name == last || e.name == "claude-error-c1"; });
    }));
  }
  // Gives the first event of that name, or JSON null if none was sent, which callers can test with
  // is_string().
  Json payload(const std::string& name) const {
    for (const RecordedEvent& e : events.events())
      if (e.name == name) return e.payload;
    return nullptr;
  }
  // Names without "-c1", steps as "step n/4 message".
  Names seen() const {
    Names out;
    for (const RecordedEvent& e : events.events()) {
      std::string name = e.name.ends_with("-c1") ? e.name.substr(0, e.name.size() - 3) : e.name;
      // Left out so that the expected lists hold only the steps and the chat events.
      if (name == "feed-progress") continue;
      if (name == "agent-step")
        out.push_back(e.payload["step"].get<std::string>() + " " + std::to_string(e.payload["progress"].get<int>()) +
                      "/4 " + e.payload["message"].get<std::string>());
      else if (name == "agent-project")
        out.push_back("project " + e.payload["projectId"].get<std::string>());
      else
        out.push_back(name);
    }
    return out;
  }

  testing::CommandEnv env;
  testing::TempDir root;
  testing::TempDir files;
  // Reads root, so it has to be declared after it.
  testing::RunnerSearchEnv search{root.path(), root.path() / "bin"};
  testing::ScopedEnv vars;
  testing::EventRecorder events{env.app()};
  Names handed;
};

TEST_F(LocalFeed, APersonalFeedSummarisesWhatItSaved) {
  // One note and three photos, which the summary counts apart. Labels lose the extension and show
  // underscores as blanks, so Team_plan.md becomes "Team plan".
  Json paths = {file("Team_plan.md", "# Plan\n\nShip it.\n"), photo("a.png"), photo("b.png"), photo("c.png")};
  // An empty project id counts as none given.
  feed({{"projectId", ""}, {"paths", paths}});
  const std::string summary =
      "## Added to your knowledge\n\nNice \u2014 I saved **1 note, 3 photos** into **Home**.\n\n- **Included:** "
      "`Team plan`, `a`, `b`, `c`\n- **Backup:** Saved on this device. Backing up to your secure cloud when signed "
      "in\u2026\n\nAsk me anything about it whenever you\u2019re ready.";
  EXPECT_EQ(seen(), (Names{"detect 1/4 Opening what you shared\u2026", "project home",
                           "ingest 2/4 Importing into `Home` (docs / photos \u2192 knowledge)...",
                           "ingest 3/4 Making this ready to search in chat...", "done 4/4 All set \u2014 ready when you are.",
                           "claude-chunk", "claude-done", "feed-done"}));
  EXPECT_EQ(payload("claude-chunk-c1"), summary);
  Json result = payload("feed-done");
  // The text shown in the chat and the one in the result have to be the same.
  EXPECT_EQ(result["message"], summary);
  EXPECT_EQ(result["kbFolder"], "projects/");
  EXPECT_EQ(result["sourceType"], "local");
  EXPECT_EQ(result["mappedExisting"], true);
  EXPECT_EQ(result["sourceUrl"], paths[0].get<std::string>() + ", " + paths[1].get<std::string>() + ", " +
                                     paths[2].get<std::string>() + ", " + paths[3].get<std::string>());
  // A photo is handed on as a markdown file under its own name, so a.png becomes a.md.
  EXPECT_EQ(handed, (Names{"Team_plan.md", "a.md", "b.md", "c.md"}));
}

TEST_F(LocalFeed, ASharedFeedNamesTwelveFiles) {
  env.set_org(ActiveOrg{"org1", "smb", "u1", "admin"});
  // An empty folder path that is stored counts as a real value: kbFolder comes back as "", whereas
  // the project without metadata in the test above gives "projects/".
  env.exec("UPDATE projects SET metadata = '{\"kbFolderPath\":\"\"}' WHERE id = 'home'");
  Json paths = Json::array();
  std::string labels;
  // Fourteen notes and the PDF make fifteen readable files. The message names the first twelve,
  // f01 to f12, and an ellipsis stands for the other three.
  for (int i = 1; i <= 14; ++i) {
    std::string name = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    paths.push_back(file(name + ".md", "# " + name + "\n"));
    if (i <= 12) labels += (labels.empty() ? "**" : ", **") + name + "**";
  }
  fs::copy_file(kFixtures / "report.pdf", files / "report.pdf");
  paths.push_back((files / "report.pdf").string());
  // This file is never created, so it is the one reported as unreadable. It is not handed on,
  // which leaves report.md as the last name.
  paths.push_back((files / "missing.md").string());
  feed({{"paths", paths}});
  EXPECT_EQ(payload("claude-chunk-c1"),
            "## Got it\n\nNice \u2014 I\u2019ve taken in " + labels +
                " \u2026 (1 couldn\u2019t be read).\n\nWhat would you like to do next?\n- Ask me something about it\n- "
                "Get a short summary\n- Find a specific detail (policy, date, owner\u2026)");
  EXPECT_EQ(payload("feed-done")["kbFolder"], "");
  EXPECT_EQ(handed.back(), "report.md");
}

TEST_F(LocalFeed, ANoteIsAnsweredByAChatTurn) {
  std::string note_file = file("notes.md", "# Notes\n\nThe nightly deploy runs at two.\n");
  // A note of blanks counts as no note, so the feed ends with the usual summary and no chat turn.
  feed({{"paths", Json::array({note_file})}, {"note", "   "}});
  EXPECT_EQ(seen().back(), "feed-done");
  EXPECT_TRUE(payload("feed-done")["message"].get<std::string>().starts_with("## Added to your knowledge"));

  // The file was already fed above, hence "replace". With a note, "feed-done" comes before the
  // answer, so the wait is for "claude-done".
  feed({{"paths", Json::array({note_file})}, {"note", " When is the deploy? "}, {"onDuplicate", "replace"}},
       "claude-done-c1");
  Names got = seen();
  auto at = std::find(got.begin(), got.end(), "answer 4/4 Looking at what you just added...");
  ASSERT_NE(at, got.end());
  // Right after the answer step come the line saying where the file was saved and then
  // "feed-done". The model's own chunks follow later.
  EXPECT_EQ(Names(at + 1, at + 3), (Names{"claude-chunk", "feed-done"}));
  EXPECT_EQ(payload("claude-chunk-c1"), "_Got it \u2014 saved to **Home** (notes)._\n\n");
  // Empty because the model's answer takes the place of the summary.
  EXPECT_EQ(payload("feed-done")["message"], "");
  EXPECT_EQ(got.back(), "claude-done");
  auto argv = testing::recorded_argv(root.path(), "claude");
  ASSERT_TRUE(argv);
  std::string all;
  // Joined so that the check does not depend on which argument carries the prompt. The note
  // appears there without its outer blanks.
  for (const std::string& a : *argv) all += a + " ";
  EXPECT_NE(all.find("When is the deploy?\n\n(Context: the user just added these to their personal knowledge: `notes`."),
            std::string::npos);
}

TEST_F(LocalFeed, FailuresGoToTheChat) {
  // An empty list is refused by the call itself, before anything is sent to the chat.
  CallOutcome empty = env.call("feed_local_files", {{"conversationId", "c1"}, {"paths", Json::array()}});
  EXPECT_EQ(empty.error, "No files selected. Drop or attach markdown / PDF files to feed.");
  EXPECT_TRUE(events.events().empty());

  // An ELF header in a file named .pdf, so the content has to decide. The literal is split because
  // the E would otherwise be read as part of the hex escape.
  std::string blocked = file("tool.pdf", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(200, '\0'));
  struct Case {
    std::string name;
    Json args;
    std::optional<ActiveOrg> org;
    std::string error;  // a prefix
  };
  // The first two rows use the refused file as well, yet expect the organisation or project error,
  // which shows that those checks come before the files are looked at.
  const Case cases[] = {
      {"no organisation", {{"paths", Json::array({blocked})}}, std::nullopt,
       "No project open. Open a project (or Company Knowledge) before feeding files."},
      {"an unknown project", {{"paths", Json::array({blocked})}, {"projectId", "nope"}},
       ActiveOrg{"org1", "personal", "u1", "admin"}, "Selected project not found."},
      {"only refused files", {{"paths", Json::array({blocked})}}, ActiveOrg{"org1", "personal", "u1", "admin"},
       blocked + ": Blocked: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.set_org(c.org);
    feed(c.args);
    // A missing event gives JSON null, which cannot be read as a string; the empty text then fails
    // the check below with a clear output.
    std::string error = payload("claude-error-c1").is_string() ? payload("claude-error-c1").get<std::string>() : "";
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    Names got = seen();
    EXPECT_EQ(std::count(got.begin(), got.end(), "feed-done"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "claude-done"), 0);
  }
}

}  // namespace
}  // namespace quenza
