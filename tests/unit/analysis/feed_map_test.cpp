// Feed intent and the mapping of a fed link to a knowledge scope, on a real
// database with indexed repository files and projects.
#include <gtest/gtest.h>

#include "analysis/feed.hpp"
#include "kb/kb.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/uuid.hpp"

namespace quenza {
namespace {

using testing::run_sync;
using Names = std::vector<std::string>;

TEST(FeedIntent, ThroughTheCommand) {
  testing::CommandEnv env;
  struct Case {
    std::string prompt;
    bool feed;
  };
  // A supported link with few words around it is a feed, but after nine words it is not, unless
  // the prompt also says "feed" in any case. That word without a link, or with a link to another
  // site, is not enough. The host is compared as written, so capitals in it do not match.
  const Case cases[] = {
      {"https://github.com/acme/widgets", true},
      {"look at https://github.com/acme/widgets please", true},
      {"one two three four five six seven eight nine https://github.com/acme/widgets", false},
      {"feed this in please", false},
      {"please FEED https://example.org/wiki/page", false},
      {"FEED this one, it is long and has very many words in it https://github.com/acme/widgets", true},
      {"https://GITHUB.COM/acme/widgets", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(env.ok("detect_feed_intent", {{"prompt", c.prompt}}), Json(c.feed));
  }
}

TEST(FeedText, SlugsScoresAndLabels) {
  struct Slug {
    std::string in, out;
  };
  // Each run of other characters becomes one dash and dashes at the ends go. "é" counts as such a
  // character, so "Café" gives "caf". When nothing is left, the slug is "project".
  for (const Slug& c : {Slug{"Mobile App (Beta)", "mobile-app-beta"}, Slug{"", "project"}, Slug{"---", "project"},
                        Slug{"Café", "caf"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(slugify_name(c.in), c.out);
  }
  struct Score {
    feed::ScopeCandidate candidate;
    int score;
  };
  // The folder that equals the wanted slug gets 100, and the longer mobile-app-legacy gets 70. A
  // project name that matches gives 95, one that only contains the wanted name 60, and no relation
  // at all 0.
  const Score scores[] = {
      {{"projects/mobile-app", "other", std::nullopt, std::nullopt}, 100},
      {{"projects/mobile-app-legacy", "mobile-app-legacy", std::nullopt, std::nullopt}, 70},
      {{"projects/x", "", std::nullopt, std::nullopt}, 70},
      {{"projects/x", "", "p1", "Mobile App"}, 95},
      {{"teams/x", "teams", "p1", "Mobile App Two"}, 60},
      {{"teams/x", "teams", std::nullopt, std::nullopt}, 0},
  };
  for (const Score& c : scores) {
    SCOPED_TRACE(c.candidate.folder + " " + c.candidate.slug);
    // The underscore is deliberate: "Mobile_App" has to meet both "mobile-app" and "Mobile App".
    EXPECT_EQ(feed::score_scope(c.candidate, "Mobile_App", "Mobile_App"), c.score);
  }
  // Repeated "projects/" prefixes are skipped before the first part is taken.
  EXPECT_EQ(feed::scope_segment("projects/projects/a/b"), "a");
  struct Label {
    std::string path, label;
  };
  // The folder goes, with either kind of slash, and so does a document extension in any case. The
  // .CSV ending stays, and ".md" is kept whole because nothing would be left of it.
  for (const Label& c : {Label{"docs/Team_onboarding-notes.md", "Team onboarding notes"},
                         Label{"C:\\Users\\me\\plan.DOCX", "plan"}, Label{"notes.CSV", "notes.CSV"},
                         Label{".md", ".md"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(feed::friendly_shared_label(c.path), c.label);
  }
}

class FeedMap : public ::testing::Test {
 protected:
  void SetUp() override { env.set_org(ActiveOrg{"org1", "smb", "u1", "admin"}); }

  // A row of the active organisation's clone (the folder exists: the rows of
  // a clone that is gone are not listed).
  void kb_file(const std::string& relative, const std::string& updated) {
    std::filesystem::path clone = get_kb_repo_dir(env.app());
    std::filesystem::create_directories(clone);
    auto st = env.db().prepare(
        "INSERT INTO kb_files (id, clone_dir, relative_path, filepath, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    // The row is stored under the key made from the clone folder, which ties it to the active
    // organisation.
    st.bind_all(uuid_v4(), kb_clone_key(clone), relative, (clone / relative).string(), updated);
    st.run();
  }
  void project(const std::string& id, const std::string& name, std::optional<std::string> url,
               std::optional<std::string> folder = std::nullopt, const std::string& created = "2026-01-01",
               const std::string& org = "org1") {
    // Without a folder the column stays NULL; with "teams/alpha" it holds
    // {"kbFolderPath":"teams/alpha"}.
    std::optional<std::string> metadata;
    if (folder) metadata = Json{{"kbFolderPath", *folder}}.dump();
    auto st = env.db().prepare(
        "INSERT INTO projects (id, name, type, url, metadata, created_at, org_id) "
        "VALUES (?1, ?2, 'git_remote', ?3, ?4, ?5, ?6)");
    st.bind_all(id, name, url, metadata, created, org);
    st.run();
  }
  feed::FeedMapProposal propose(const std::string& link, std::optional<std::string> current = std::nullopt) {
    return run_sync(feed::propose_feed_map(env.app(), link, std::move(current)));
  }
  // "folder score" per candidate.
  static Names listed(const feed::FeedMapProposal& p) {
    // The order is kept, so comparing this list checks the ranking as well as the scores.
    Names out;
    for (const auto& c : p.candidates) out.push_back(c.folder + " " + std::to_string(c.score));
    return out;
  }

  testing::CommandEnv env;
};

TEST_F(FeedMap, AStoredLinkMapsToItsProject) {
  project("p1", "Widgets", "https://github.com/Acme/Widgets");
  // Has the same name, is newer and is the current project, yet the stored link has to win over
  // all that.
  project("cur", "Widgets", std::nullopt, std::nullopt, "2026-02-01");
  // A final slash, a ".git" ending, a leading blank and other capitals must all lead to the same
  // stored link.
  for (const std::string link :
       {"https://github.com/acme/widgets/", "https://github.com/acme/widgets.git", " https://github.com/ACME/Widgets"}) {
    SCOPED_TRACE(link);
    feed::FeedMapProposal p = propose(link, "cur");
    EXPECT_FALSE(p.needs_confirm);
    EXPECT_EQ(listed(p), Names{"projects/widgets 100"});
    ASSERT_TRUE(p.choice);
    EXPECT_EQ(p.choice->project_id, "p1");
    EXPECT_EQ(p.proposed_folder, "projects/widgets");
  }
  // p1 started without metadata: settling on a folder also stores it in the project.
  EXPECT_EQ(env.column("SELECT metadata FROM projects WHERE id = 'p1'"), Names{R"({"kbFolderPath":"projects/widgets"})"});

  // A link stored in another organisation's project is not this one's.
  env.exec("UPDATE projects SET org_id = 'org2' WHERE id = 'p1'");
  feed::FeedMapProposal p = propose("https://github.com/acme/widgets");
  // The other project named Widgets may still be offered, so only p1 is ruled out. The empty check
  // comes first because candidates[0] needs an entry.
  EXPECT_TRUE(p.candidates.empty() || p.candidates[0].project_id != "p1");
}

TEST_F(FeedMap, CandidatesDecideTheConfirmation) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::optional<std::string> project_folder;  // a project "Widgets" with this folder
    bool confirm;
    Names candidates;
  };
  // A single candidate at 95 or 100 is taken without asking. Two at 100 are a tie, and 70 is too
  // weak, so both need a confirmation, as does finding nothing.
  const Case cases[] = {
      {"two at 100", {"projects/widgets/a.md", "projects/Widgets/b.md"}, std::nullopt, true,
       {"projects/widgets 100", "projects/Widgets 100"}},
      {"one at 100", {"projects/widgets/a.md"}, std::nullopt, false, {"projects/widgets 100"}},
      {"one at 95", {}, "teams/alpha", false, {"teams/alpha 95"}},
      {"one at 70", {"projects/widgets-legacy/a.md"}, std::nullopt, true, {"projects/widgets-legacy 70"}},
      {"a file right under projects/", {"projects/widgets.md"}, std::nullopt, true, {"projects/widgets.md 70"}},
      {"nothing", {}, std::nullopt, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use one database, and rows of the case before would show up as extra candidates.
    env.exec("DELETE FROM kb_files");
    env.exec("DELETE FROM projects");
    // Gives the first file the latest date, 2026-01-09, and the next one 2026-01-08, so the order
    // expected for the tie is from newest to oldest.
    for (std::size_t i = 0; i < c.files.size(); ++i) kb_file(c.files[i], "2026-01-0" + std::to_string(9 - i));
    if (c.project_folder) project("p1", "Widgets", std::nullopt, c.project_folder);
    feed::FeedMapProposal p = propose("https://github.com/acme/widgets.git");
    EXPECT_EQ(p.needs_confirm, c.confirm);
    EXPECT_EQ(listed(p), c.candidates);
    EXPECT_EQ(p.new_folder, "projects/widgets");
    if (c.candidates.empty()) {
      EXPECT_EQ(p.proposed_folder, "projects/widgets");
      EXPECT_EQ(p.proposed_score, 0);
    }
    // A choice is made exactly when no confirmation is needed.
    EXPECT_EQ(p.choice.has_value(), !c.confirm);
  }
}

TEST_F(FeedMap, AnotherScriptProposesTheDefaultFolder) {
  kb_file("projects/widgets/a.md", "2026-01-01");
  // Neither this name nor the link's title has a character that a slug keeps, so both would fall
  // back to "project". That shared default must not count as a match: no candidate is listed and
  // the default folder is only proposed.
  project("cur", "Привет", std::nullopt);
  feed::FeedMapProposal p = propose("https://acme.atlassian.net/wiki/spaces/ENG/pages/1/Привет", "cur");
  EXPECT_EQ(p.source_type, "confluence");
  EXPECT_TRUE(p.needs_confirm);
  EXPECT_TRUE(p.candidates.empty());
  EXPECT_EQ(p.proposed_folder, "projects/project");
}

TEST_F(FeedMap, ACurrentProjectBetween60And94GoesFirst) {
  kb_file("projects/widgets-old/a.md", "2026-01-01");
  // The older project takes over the shared folder's candidate, so the
  // current one is only seen as the current project.
  project("cur", "Widgets Tool", std::nullopt, "projects/shared", "2026-02-01");
  project("older", "Other", std::nullopt, "projects/shared", "2026-01-01");
  feed::FeedMapProposal p = propose("https://github.com/acme/widgets", "cur");
  // Both score 70, so the score alone does not order them; the current project is moved to the
  // front. It stays below what is taken without asking.
  EXPECT_EQ(listed(p), (Names{"projects/shared 70", "projects/widgets-old 70"}));
  EXPECT_EQ(p.candidates[0].project_id, "cur");
  EXPECT_TRUE(p.needs_confirm);

  feed::FeedMapConfirmEvent event;
  event.source_url = "u";
  event.candidates = {p.candidates[1]};
  // Compared as text, so the order of the keys counts too. A candidate without a project has null
  // for its id and name, and needsConfirm is true without being set here.
  EXPECT_EQ(event.to_json().dump(),
            R"({"needsConfirm":true,"sourceUrl":"u","sourceType":"","sourceSlug":"","proposedFolder":"","proposedScore":0,)"
            R"("candidates":[{"folder":"projects/widgets-old","slug":"widgets-old","projectId":null,"projectName":null,"score":70}],)"
            R"("createNewFolder":""})");
}

TEST_F(FeedMap, UnsupportedLinks) {
  // The inner catch checks the message and throws again, so that the outer check still sees the
  // exception. Without the outer one, a call that throws nothing would pass unnoticed.
  EXPECT_THROW(
      {
        try {
          propose("https://example.org/x");
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "Unsupported URL. Feed a Git (GitHub/GitLab/Bitbucket) or Confluence link.");
          throw;
        }
      },
      std::exception);
}

}  // namespace
}  // namespace quenza
