// Importing a project's shared documents from the team's repository into its
// memory folder, with real git and file:// remotes.
#include <gtest/gtest.h>

#include "fakes/fake_http.hpp"
#include "kb_env.hpp"
#include "net/endpoints.hpp"
#include "util/test_seams.hpp"

namespace quenza::testing {
namespace {

// Each TEST_F gets its own KbEnv, so no database row, clone or remote carries over between tests.
// The helpers are bound to the project id p1, so a test adds its project under that id, sets the
// repository address and syncs before it imports.
class KbImport : public ::testing::Test {
 protected:
  CallOutcome import_docs() { return env.call("import_kb_to_memory", {{"projectId", "p1"}}); }
  bool has_docs() { return run_sync(has_shared_kb_docs(env.app(), "p1")); }
  fs::path memory() const { return env.default_memory_dir("p1"); }

  KbEnv env;
};

TEST_F(KbImport, AStoredFolderWithOneDocumentIsImportedTwice) {
  // The document sits in shared/shop, while the name Shop alone would lead to projects/shop, so a
  // successful import shows that the stored kbFolderPath wins over the name.
  std::string url = env.make_remote("team", {{"shared/shop/architecture.md", "# Architecture\n"}});
  env.set_setting("knowledge_repo_url", url);
  env.add_named_project("p1", "Shop", R"({"kbFolderPath":"shared/shop"})");
  env.ok("sync_knowledge_repo", Json::object());
  EXPECT_TRUE(has_docs());
  // The second round runs over the copy left by the first and must report the same result:
  // filesCopied is 1 again although the file is already there. Clearing the events keeps the count
  // of "import" steps per round; otherwise round two would see 2.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    env.clear_events();
    CallOutcome out = import_docs();
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value, Json::parse(R"({"folder":"shared/shop","filesCopied":1,"committed":false,"pushed":false,)"
                                     R"("message":"Imported 1 file(s) from company KB (`shared/shop`). Full analysis skipped."})"));
    std::vector<std::string> steps = env.steps();
    EXPECT_EQ(steps.back(), "done");
    EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string("import")), 1);
  }
  EXPECT_EQ(read_file(memory() / "architecture.md"), "# Architecture\n");
  // The query is not DISTINCT, so a second row added by the repeated import would show up as an
  // extra element.
  EXPECT_EQ(env.column("SELECT filename FROM knowledge_files WHERE project_id = 'p1'"),
            std::vector<std::string>{"architecture.md"});
  // In SQL a NULL on either side of || makes the whole text NULL, so this one comparison needs
  // both the status and the path to be set.
  EXPECT_EQ(env.column("SELECT status || ' ' || memory_path FROM projects WHERE id = 'p1'"),
            std::vector<std::string>{"ready " + memory().string()});
}

TEST_F(KbImport, FoldersWithoutSharedDocuments) {
  // Neither file may count. NOTES.MD is in the right folder but has an upper-case extension, and
  // x.md lies in projects/project, the folder used for an unknown project, not in the one derived
  // from Shop.
  std::string url = env.make_remote("team", {{"projects/shop/NOTES.MD", "upper"}, {"projects/project/x.md", "x"}});
  env.set_setting("knowledge_repo_url", url);
  env.add_named_project("p1", "Shop");
  env.ok("sync_knowledge_repo", Json::object());
  EXPECT_FALSE(has_docs());
  env.clear_events();
  EXPECT_EQ(import_docs().error, "No shared docs found in KB folder `projects/shop`. Someone needs to analyze and publish first.");
  std::vector<std::string> steps = env.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string("done")), 0);

  // The folder is written straight into the row, past the commands, so the import itself has to
  // refuse a stored path that climbs out.
  env.exec("UPDATE projects SET metadata = '{\"kbFolderPath\":\"../../x\"}' WHERE id = 'p1'");
  EXPECT_EQ(import_docs().error,
            "Invalid knowledge folder: use a relative folder inside the knowledge repository");
}

TEST_F(KbImport, ALeftoverCloneWorksWithoutAnAddress) {
  std::string url = env.make_remote("team", {{"projects/shop/project-overview.md", "# Overview\n"}});
  env.set_setting("knowledge_repo_url", url);
  env.add_named_project("p1", "Shop");
  env.ok("sync_knowledge_repo", Json::object());
  // The address goes away only after the sync has filled the clone, so the import must work from
  // the files on disk.
  env.set_setting("knowledge_repo_url", std::nullopt);
  CallOutcome out = import_docs();
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.value["filesCopied"], 1);
  EXPECT_EQ(read_file(memory() / "project-overview.md"), "# Overview\n");
}


// Anyone who can push to the team's repository could plant
// projects/shop/notes.md -> ~/.ssh/id_ed25519; every member who syncs would
// then send that file of their own machine to the model provider.
TEST_F(KbImport, LinksLeadingOutOfTheCloneAreNeverRead) {
  const std::string kSecret = "PRIVATE-KEY-OF-THIS-MACHINE";
  fs::path ssh = env.root() / "home" / ".ssh";
  write_file(ssh / "id_ed25519", kSecret);
  FakeHttpServer openai;
  // Answers one vector per input, numbered by position: two inputs give entries with index 0 and
  // 1.
  openai.on("POST", "/v1/embeddings", [](const RecordedRequest& request) {
    auto body = SortedJson::parse(request.body);
    SortedJson data = SortedJson::array();
    for (std::size_t i = 0; i < body["input"].size(); ++i)
      data.push_back({{"index", i}, {"embedding", {1.0, 0.5}}});
    return FakeAnswer{.body = SortedJson{{"data", data}}.dump()};
  });
  // The variable belongs to the whole process, not to the fixture, so the end of the test unsets
  // it and reloads the endpoints again.
  setenv("QUENZA_OPENAI_BASE_URL", openai.base_url().c_str(), 1);
  net::reload_endpoints_for_tests();
  env.set_setting("openai_api_key", "sk-test");

  std::string url = env.make_remote("team", {{"projects/shop/project-overview.md", "# Overview\nordinary words\n"},
                                             {"projects/shop/guide.md", "# Guide\nguide words\n"}});
  const fs::path shop_in_clone = env.clone() / "projects" / "shop";
  {
    // A second working copy is needed because push_files writes only plain files and could not
    // commit links.
    TempDir work;
    fs::path dir = work.path() / "w";
    KbEnv::git({"clone", "-q", url, dir.string()});
    fs::path shop = dir / "projects" / "shop";
    fs::create_symlink(ssh / "id_ed25519", shop / "notes.md");
    // Git stores a link's text as it is, so the relative target is computed from where the link
    // will lie in the synced clone, not from this working copy. Only the synced clone resolves it
    // to the key.
    fs::create_symlink(fs::path(ssh / "id_ed25519").lexically_relative(shop_in_clone), shop / "climbing.md");
    fs::create_directory_symlink(ssh, shop / "keys");
    // This link stays inside the folder and must still be indexed and imported, so refusing every
    // link would fail the test too.
    fs::create_symlink("guide.md", shop / "alias.md");
    KbEnv::git({"-C", dir.string(), "add", "-A"});
    // The identity is passed on the command line because KbEnv shuts out the global and system git
    // configuration.
    KbEnv::git({"-C", dir.string(), "-c", "user.name=Mallory", "-c", "user.email=m@example.com", "commit", "-q",
                "-m", "links"});
    KbEnv::git({"-C", dir.string(), "push", "-q", "origin", "main"});
  }
  env.set_setting("knowledge_repo_url", url);
  env.add_named_project("p1", "Shop", R"({"kbFolderPath":"projects/shop"})");
  env.ok("sync_knowledge_repo", Json::object());
  // The clone really holds the links, and they really lead to the key.
  ASSERT_EQ(read_file(shop_in_clone / "climbing.md"), kSecret);
  ASSERT_EQ(read_file(shop_in_clone / "notes.md"), kSecret);
  CallOutcome imported = import_docs();
  ASSERT_TRUE(imported.ok) << imported.error;
  env.ok("reindex_rag", {{"projectId", "p1"}});

  EXPECT_EQ(env.column("SELECT relative_path FROM kb_files ORDER BY 1"),
            (std::vector<std::string>{"projects/shop/alias.md", "projects/shop/guide.md",
                                      "projects/shop/project-overview.md"}));
  std::vector<std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(memory())) {
    // is_regular_file follows links, so a link copied as a link would also be read below and its
    // target's text found.
    if (!e.is_regular_file()) continue;
    copied.push_back(e.path().lexically_relative(memory()).string());
    EXPECT_EQ(read_file(e.path()).find(kSecret), std::string::npos) << e.path();
  }
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(std::count(copied.begin(), copied.end(), "guide.md"), 1);
  EXPECT_EQ(std::count(copied.begin(), copied.end(), "alias.md"), 1);
  EXPECT_EQ(std::count(copied.begin(), copied.end(), "notes.md"), 0);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM rag_chunks WHERE content LIKE '%PRIVATE-KEY%'"), 0);
  // These two positive counts prove that the clone and the memory folder were both really chunked;
  // without them the zero above could come from an empty index.
  EXPECT_GT(env.count("SELECT COUNT(*) FROM rag_chunks WHERE source = 'company_kb' AND content LIKE '%guide words%'"), 0);
  EXPECT_GT(env.count("SELECT COUNT(*) FROM rag_chunks WHERE source = 'memory' AND content LIKE '%ordinary words%'"), 0);
  // With no recorded request the loop below would pass without checking anything.
  ASSERT_GT(openai.request_count(), 0u);
  for (const RecordedRequest& r : openai.requests()) EXPECT_EQ(r.body.find(kSecret), std::string::npos);
  unsetenv("QUENZA_OPENAI_BASE_URL");
  net::reload_endpoints_for_tests();
}

}  // namespace
}  // namespace quenza::testing
