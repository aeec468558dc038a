/*
 * Drives the publish, note, sync and workspace commands against a real bare git repository and
 * checks the reply, the remote's content and the recorded events together. The fixture gives each
 * test its own remote, settings and one project with two memory files; publishing copies these
 * into a local clone, commits them and pushes. A refusing hook on the remote leaves commits
 * waiting in the clone, and removing it lets a later command deliver them. A fake git that hangs
 * covers the time limits. Since clone, waiting commits and events carry over from step to step
 * within a test, the order of the calls matters.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kb_env.hpp"
#include "util/test_seams.hpp"

namespace quenza::testing {
namespace {

const std::string kNoMarkdown =
    "No markdown files found in local memory to publish. If you pointed Local Path at a quenza-kb "
    "folder, open Company \u2192 Publish again after restart, or feed the folder into chat.";

class KbPublish : public ::testing::Test {
 protected:
  // The later expectations rest on this setup: the project name slugs to the folder
  // "projects/team-wiki-2", and the two memory files, one of them in a subfolder, give the count
  // of 2.
  void SetUp() override {
    url = env.make_remote("team", {{"README.md", "r"}});
    env.set_setting("knowledge_repo_url", url);
    env.add_named_project("p1", "Team Wiki 2");
    write_file(env.default_memory_dir("p1") / "overview.md", "overview");
    write_file(env.default_memory_dir("p1") / "sub/more.markdown", "more");
  }
  Json publish(const std::string& id = "p1") { return env.ok("publish_memory_to_kb", {{"projectId", id}}); }

  KbEnv env;
  std::string url;
};

TEST_F(KbPublish, PublishesMemoryToTheProjectFolder) {
  Json r = publish();
  EXPECT_EQ(dump_json(r),
            R"({"folder":"projects/team-wiki-2","filesCopied":2,"committed":true,"pushed":true,"message":"Auto-published 2 file(s) to `projects/team-wiki-2` and pushed to origin/main."})");
  // The chosen folder is stored with the project, and the refusal tests below change this same
  // value to steer where a publish goes.
  EXPECT_EQ(env.metadata_of("p1"), R"({"kbFolderPath":"projects/team-wiki-2"})");
  EXPECT_EQ(env.remote_file(url, "projects/team-wiki-2/sub/more.markdown"), "more");
  EXPECT_EQ(env.git({"--git-dir", url.substr(7), "log", "-1", "--format=%cn <%ce> %s"}),
            "Quenza <" + std::string(kDefaultCommitterEmail) + "> quenza: publish knowledge for Team Wiki 2\n");
  // "clone" comes twice because the publish announces it once and the cloning itself once more, as
  // the two messages below show.
  EXPECT_EQ(env.steps(), (std::vector<std::string>{"clone", "clone", "publish", "commit", "index", "done"}));
  EXPECT_EQ(env.messages()[0], "Cloning knowledge repo before publish...");
  EXPECT_EQ(env.messages()[1], "Cloning knowledge repo (branch: main)...");

  // Without this the steps of the first publish would stay in front and hide that the second one
  // starts with a pull of the existing clone. The same two files are copied again, but they equal
  // what is committed, so no commit follows.
  env.clear_events();
  r = publish();
  EXPECT_EQ(r.at("message"),
            "Copied 2 file(s) into `projects/team-wiki-2`, but nothing new was committed (files may "
            "already match the remote). Open Company \u2192 Sync, or click Publish local memory again.");
  EXPECT_EQ(env.steps().front(), "pull");
  EXPECT_EQ(env.steps().back(), "done");
}

TEST_F(KbPublish, RefusedPushKeepsTheCommit) {
  env.reject_pushes(url);
  // A refused push is not an error of the command: the call succeeds and tells through its flags
  // how far it came.
  Json r = publish();
  EXPECT_EQ(r.at("committed"), true);
  EXPECT_EQ(r.at("pushed"), false);
  EXPECT_EQ(r.at("message"),
            "Committed 2 file(s) to `projects/team-wiki-2` locally, but push failed \u2014 check Git "
            "credentials for the knowledge repo.");
  // This log is read from the clone, where the commit has to survive so that a later command can
  // send it.
  EXPECT_EQ(env.git({"-C", env.clone().string(), "log", "-1", "--format=%s"}),
            "quenza: publish knowledge for Team Wiki 2\n");
}

TEST_F(KbPublish, RefusedPushesAreSentByTheNextPublish) {
  env.reject_pushes(url);
  EXPECT_EQ(publish().at("pushed"), false);
  // The note makes a second local commit, and its message counts only the one that was waiting
  // before it.
  Json note = env.ok("publish_note_to_kb", {{"projectId", "p1"}, {"title", "Waiting"},
                                            {"noteType", "note"}, {"content", "c"}});
  EXPECT_EQ(note.at("message"), "Committed `" + note.at("relativePath").get<std::string>() +
                                    "` locally, but push failed \u2014 check Git credentials. 1 "
                                    "earlier commit(s) are waiting too.");
  // Deleting is the third commit that cannot leave. Together with the publish and the note it
  // makes up the 3 waiting commits reported further down.
  Json deleted = env.ok("delete_kb_files", {{"relativePaths", {"README.md"}}});
  EXPECT_EQ(deleted.at("committed"), true);
  EXPECT_EQ(deleted.at("pushed"), false);
  EXPECT_EQ(env.remote_file(url, "projects/team-wiki-2/overview.md"), "");

  // Removing the hook opens the remote again; nothing in the clone is touched.
  fs::remove(fs::path(url.substr(7)) / "hooks" / "pre-receive");
  // The memory has not changed, so there is nothing to commit, yet the push still runs because of
  // the waiting commits. That is why the reply says committed false and pushed true.
  Json r = publish();
  EXPECT_EQ(dump_json(r),
            R"({"folder":"projects/team-wiki-2","filesCopied":2,"committed":false,"pushed":true,"message":"Copied 2 file(s) into `projects/team-wiki-2` (nothing new to commit); 3 waiting commit(s) were pushed to origin/main."})");
  EXPECT_EQ(env.remote_file(url, "projects/team-wiki-2/overview.md"), "overview");
  EXPECT_NE(env.remote_file(url, note.at("relativePath").get<std::string>()), "");
  // The deletion travelled too: the README seeded on the remote is gone.
  EXPECT_EQ(env.remote_file(url, "README.md"), "");

  // With a new commit, the waiting ones go with it.
  env.reject_pushes(url);
  write_file(env.default_memory_dir("p1") / "one.md", "1");
  EXPECT_EQ(publish().at("pushed"), false);
  fs::remove(fs::path(url.substr(7)) / "hooks" / "pre-receive");
  write_file(env.default_memory_dir("p1") / "two.md", "2");
  // Four files are copied now: the original two, one.md and two.md. The count of earlier commits
  // leaves out the one that this call makes.
  EXPECT_EQ(publish().at("message"),
            "Auto-published 4 file(s) to `projects/team-wiki-2` and pushed to origin/main. 1 earlier "
            "waiting commit(s) went with it.");
  EXPECT_EQ(env.remote_file(url, "projects/team-wiki-2/one.md"), "1");
}

TEST_F(KbPublish, RefusedPushIsSentByTheNextSync) {
  env.reject_pushes(url);
  EXPECT_EQ(publish().at("pushed"), false);
  // The remote moved on meanwhile: the sync's plain pull alone could not join the two.
  fs::remove(fs::path(url.substr(7)) / "hooks" / "pre-receive");
  // Clone and remote now each have a commit that the other lacks, so the waiting commit must be
  // joined with theirs before it can be pushed.
  env.push_files(url, {{"theirs.md", "t"}}, "theirs");
  env.clear_events();
  Json status = env.ok("sync_knowledge_repo", Json::object());
  // Only theirs.md is new to the index, because the publish had already run its own index step
  // over the project's files.
  EXPECT_EQ(status.at("lastMessage"),
            "Sync complete. 1 file(s) indexed, 0 RAG chunk(s). 1 waiting commit(s) were pushed to "
            "origin/main.");
  // Sending comes before the pull; with nothing waiting there would be no reason for a "publish"
  // step in a sync.
  EXPECT_EQ(env.steps(), (std::vector<std::string>{"publish", "pull", "index", "rag", "done"}));
  EXPECT_EQ(env.messages().front(), "Pushing 1 waiting commit(s) to origin/main...");
  EXPECT_EQ(env.remote_file(url, "projects/team-wiki-2/overview.md"), "overview");
  EXPECT_TRUE(fs::exists(env.clone() / "theirs.md"));

  // Refused again: the sync refreshes in place and says what still waits.
  env.reject_pushes(url);
  write_file(env.default_memory_dir("p1") / "late.md", "l");
  EXPECT_EQ(publish().at("pushed"), false);
  status = env.ok("sync_knowledge_repo", Json::object());
  EXPECT_EQ(status.at("lastMessage"),
            "Sync complete. 0 file(s) indexed, 0 RAG chunk(s). 1 waiting commit(s) are still not "
            "pushed \u2014 check Git credentials.");
  // The unsent file is still in the clone, so refreshing has not thrown the waiting commit away.
  EXPECT_TRUE(fs::exists(env.clone() / "projects/team-wiki-2/late.md"));
}

TEST_F(KbPublish, AnotherOrganisationsProjectIsRefused) {
  env.add_named_project("a1", "Theirs", std::nullopt, std::string("orgA"));
  write_file(env.default_memory_dir("a1") / "private.md", "private");
  // The caller is an admin, so the refusals below come from the project's organisation and not
  // from a missing role.
  env.set_org(ActiveOrg{"orgB", "smb", "", "admin"});
  struct Case {
    std::string command;
    Json args;
  };
  const std::vector<Case> cases = {
      {"publish_memory_to_kb", {{"projectId", "a1"}}},
      {"publish_note_to_kb", {{"projectId", "a1"}, {"title", "t"}, {"noteType", ""}, {"content", "c"}}},
      {"import_kb_to_memory", {{"projectId", "a1"}}},
      {"get_kb_reuse_status", {{"projectId", "a1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The answer is the same as for an unknown id, which does not reveal that another organisation
    // owns such a project.
    EXPECT_EQ(env.call(c.command, c.args).error, "Project not found");
  }
  // This helper answers with a plain false instead of an error, so its callers see a foreign
  // project as one without shared documents.
  EXPECT_FALSE(run_sync(has_shared_kb_docs(env.app(), "a1")));
  // No clone exists after all these calls, which shows that ownership is checked before git does
  // any work.
  EXPECT_FALSE(fs::exists(env.clone()));
  EXPECT_EQ(env.remote_file(url, "projects/theirs/private.md"), "");
  // The counterpart: with the same organisation and role, its own project goes through.
  env.add_named_project("b1", "Ours", std::nullopt, std::string("orgB"));
  write_file(env.default_memory_dir("b1") / "ours.md", "ours");
  EXPECT_EQ(publish("b1").at("pushed"), true);
}

TEST_F(KbPublish, RefusalsAndEmptyMemory) {
  env.set_org(ActiveOrg{"org1", "smb", "", "member"});
  // The role is checked before anything is cloned, as the missing folder confirms.
  EXPECT_EQ(env.call("publish_memory_to_kb", {{"projectId", "p1"}}).error, "Admin role required");
  EXPECT_FALSE(fs::exists(env.clone()));
  env.set_org(std::nullopt);

  // The folder comes from stored metadata here, so it has to be checked when used, not only when
  // it is set. The path tested afterwards is where "../outside" would have landed, next to the
  // clone.
  env.exec("UPDATE projects SET metadata = '{\"kbFolderPath\":\"../outside\"}' WHERE id = 'p1'");
  EXPECT_EQ(env.call("publish_memory_to_kb", {{"projectId", "p1"}}).error,
            "Invalid knowledge folder: use a relative folder inside the knowledge repository");
  EXPECT_FALSE(fs::exists(env.clone().parent_path() / "outside"));

  env.add_named_project("empty", "Empty");
  fs::create_directories(env.default_memory_dir("empty"));
  // The extension is matched with its case, so this memory folder has a file but no markdown to
  // publish.
  write_file(env.default_memory_dir("empty") / "NOTES.MD", "x");
  env.clear_events();
  Json r = publish("empty");
  EXPECT_EQ(r.at("filesCopied"), 0);
  EXPECT_EQ(r.at("message"), kNoMarkdown);
  // The refused call before this one left a clone behind, hence "pull" and not "clone". With
  // nothing copied, the steps for commit and index are left out, but the closing event still
  // arrives.
  EXPECT_EQ(env.steps(), (std::vector<std::string>{"pull", "publish", "done"}));

  env.exec("DELETE FROM settings");
  EXPECT_EQ(env.call("publish_memory_to_kb", {{"projectId", "p1"}}).error,
            "Knowledge repository URL is not configured. Add it in Settings before publishing.");
}

TEST_F(KbPublish, CompanyProjectPublishesAtTheRoot) {
  env.set_org(ActiveOrg{"org1", "school", "", "admin"});
  auto id = run_sync(ensure_company_kb_project(env.app()));
  ASSERT_TRUE(id);
  write_file(env.default_memory_dir(*id) / "handbook.md", "h");
  Json r = publish(*id);
  // An empty folder stands for the top of the repository, so handbook.md lands there without a
  // "projects/" prefix.
  EXPECT_EQ(r.at("folder"), "");
  EXPECT_EQ(r.at("pushed"), true);
  EXPECT_EQ(env.remote_file(url, "handbook.md"), "h");
}

TEST_F(KbPublish, HangingPushIsReported) {
  // A complete publish first, so that the clone is in place and only the later push meets the
  // hanging git.
  publish();
  write_file(env.default_memory_dir("p1") / "new.md", "n");
  env.fake_git_hanging_on("*push*");
  set_git_timeout_for_tests(std::chrono::seconds(2));
  Json r = publish();
  // The limit is shared by the whole test program, so it is put back right after the call and
  // before any check.
  set_git_timeout_for_tests(std::nullopt);
  // The hang ends up in the message of a successful reply. The 3 files are the original two and
  // new.md.
  EXPECT_EQ(r.at("message"), "Copied 3 file(s) locally but git publish failed: Git timed out after 2s (-C " +
                                 env.clone().string() + " push origin main)");
  // Ending the fake git alone would leave its sleeping child running for 300 seconds, so the child
  // must be gone as well.
  for (int pid : env.hung_pids()) EXPECT_TRUE(process_ends_within(pid, std::chrono::seconds(10)));
}

TEST_F(KbPublish, TeamNotes) {
  struct Case {
    std::string type;
    std::string folder;
  };
  // The type is trimmed and compared without regard to case, and an unknown one such as "retro"
  // falls back to "note".
  for (const Case& c : std::vector<Case>{{"Decision", "decisions"}, {" INCIDENT ", "incidents"},
                                         {"onboard", "onboarding"}, {"retro", "note"}}) {
    SCOPED_TRACE(c.type);
    Json r = env.ok("publish_note_to_kb", {{"projectId", "p1"}, {"title", "Say \"hi\""},
                                           {"noteType", c.type}, {"content", " body "}});
    std::string path = "projects/team-wiki-2/team-notes/" + c.folder + "/" + chrono_date_stamp() + "-say-hi.md";
    EXPECT_EQ(r.at("relativePath"), path);
    EXPECT_EQ(r.at("message"), "Published team " + c.folder + " note to `" + path + "` and pushed to origin/main.");
    std::string text = env.remote_file(url, path);
    EXPECT_NE(text.find("title: \"Say 'hi'\"\n"), std::string::npos);
    EXPECT_NE(text.find("\n# Say \"hi\"\n\nbody\n"), std::string::npos);
  }
  // The title, type and day lead to the path of the loop's last note, and " body " had been
  // trimmed to the same text, so the bytes match and no commit is made.
  Json again = env.ok("publish_note_to_kb", {{"projectId", "p1"}, {"title", "Say \"hi\""},
                                             {"noteType", "retro"}, {"content", "body"}});
  EXPECT_EQ(again.at("committed"), false);
  EXPECT_EQ(again.at("message"), "Note `" + again.at("relativePath").get<std::string>() +
                                     "` unchanged (nothing new to push).");
  // Two titles that both slug to "project" keep two files.
  Json a = env.ok("publish_note_to_kb", {{"projectId", "p1"}, {"title", "\u00e9\u00e9"}, {"noteType", ""}, {"content", "a"}});
  Json b = env.ok("publish_note_to_kb", {{"projectId", "p1"}, {"title", "\u00fc\u00fc"}, {"noteType", ""}, {"content", "b"}});
  // A shared slug must not let the second note overwrite the first; the title decides whether an
  // existing file is the same note.
  EXPECT_NE(a.at("relativePath"), b.at("relativePath"));

  EXPECT_EQ(env.call("publish_note_to_kb", {{"projectId", "p1"}, {"title", " "}, {"noteType", ""}, {"content", ""}}).error,
            "Note title is required.");
  env.exec("UPDATE projects SET metadata = '{\"kbFolderPath\":\"../../outside\"}' WHERE id = 'p1'");
  EXPECT_EQ(env.call("publish_note_to_kb", {{"projectId", "p1"}, {"title", "t"}, {"noteType", ""}, {"content", "c"}}).error,
            "Invalid knowledge folder: use a relative folder inside the knowledge repository");

  env.reject_pushes(url);
  // Clearing the bad folder makes the project usable again for the last check.
  env.exec("UPDATE projects SET metadata = NULL WHERE id = 'p1'");
  // A plain member may publish a note, whereas publishing the whole memory asks for the admin
  // role.
  env.set_org(ActiveOrg{"org9", "school", "", "member"});
  auto company = run_sync(ensure_company_kb_project(env.app()));
  ASSERT_TRUE(company);
  Json refused = env.ok("publish_note_to_kb", {{"projectId", *company}, {"title", "Root"}, {"noteType", "note"}, {"content", "c"}});
  std::string root_path = "team-notes/note/" + chrono_date_stamp() + "-root.md";
  EXPECT_EQ(refused.at("relativePath"), root_path);
  EXPECT_EQ(refused.at("message"), "Committed `" + root_path + "` locally, but push failed \u2014 check Git credentials.");

  env.exec("DELETE FROM settings");
  // The repository address is gone as well, so this also pins the order: the title is checked
  // before the configuration.
  EXPECT_EQ(env.call("publish_note_to_kb", {{"projectId", "p1"}, {"title", ""}, {"noteType", ""}, {"content", "c"}}).error,
            "Note title is required.");
}

TEST_F(KbPublish, LongNoteTitlesAreCutAndFreeNamesBounded) {
  std::string title(300, 'a');
  auto note = [&](const std::string& t) {
    return env.call("publish_note_to_kb", {{"projectId", "p1"}, {"title", t}, {"noteType", "note"}, {"content", "c"}});
  };
  CallOutcome first = note(title);
  ASSERT_TRUE(first.ok) << first.error;
  std::string path = first.value.at("relativePath");
  std::string name = fs::path(path).filename().string();
  EXPECT_EQ(name.size(), 255u);
  // The date takes 10 bytes and the hyphen 1, which leaves 241 letters in the first 252 bytes;
  // ".md" fills the name up to 255.
  EXPECT_EQ(name, (chrono_date_stamp() + "-" + std::string(300, 'a')).substr(0, 252) + ".md");
  EXPECT_EQ(first.value.at("pushed"), true);
  EXPECT_NE(env.remote_file(url, path), "");
  // The same title again is the same note.
  CallOutcome again = note(title);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value.at("relativePath"), path);

  // Every free name of the day taken by other titles: refused, and the
  // repository keeps working.
  fs::path dir = env.clone() / "projects/team-wiki-2/team-notes/note";
  std::string stem = chrono_date_stamp() + "-project";
  // The title "!!!" slugs to "project", so these are its candidates: the bare stem for 1, then
  // "-2" up to "-100". Each file carries a different title in its front matter, so none can pass
  // for the note being published.
  for (int n = 1; n <= 100; ++n) {
    std::string file = n == 1 ? stem + ".md" : stem + "-" + std::to_string(n) + ".md";
    write_file(dir / file, "---\ntitle: \"other " + std::to_string(n) + "\"\n");
  }
  EXPECT_EQ(note("!!!").error, "Failed to write note: 100 notes of this day already start with `" + stem +
                                   "`; give the note another title.");
  // A different title gets a free name, and its push shows that the refusal left neither a
  // half-written note nor a blocked clone behind.
  CallOutcome after = note("Works");
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.value.at("pushed"), true);
}

TEST_F(KbPublish, AutomaticPublish) {
  auto done = run_sync(try_auto_publish(env.app(), "p1"));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->pushed);
  ASSERT_FALSE(env.events().empty());
  // The automatic publish adds its own event after those of the ordinary one, carrying the message
  // that the caller also receives.
  EXPECT_EQ(env.events().back().first, "kb-auto-publish");
  EXPECT_EQ(env.events().back().second.at("message"), done->message);

  env.set_setting("knowledge_repo_url", "file://" + (env.root() / "missing.git").string());
  // With the old clone in place the publish would pull instead; removing it forces a clone from
  // the address that does not exist.
  fs::remove_all(env.clone());
  auto skipped = run_sync(try_auto_publish(env.app(), "p1"));
  ASSERT_TRUE(skipped);
  // Failures come back as a result with a message and the intended folder, so whoever started the
  // automatic publish has no error to handle.
  EXPECT_EQ(skipped->message,
            "Auto-publish skipped: git clone failed for knowledge repository. Check the URL, branch, and access.");
  EXPECT_EQ(skipped->folder, "projects/team-wiki-2");

  env.set_setting("knowledge_repo_url", url);
  env.fake_git_hanging_on("clone*");
  // The pattern "clone*" matches git calls whose first argument is clone, and the failed attempt
  // above left no clone, so this call has to run one. The 500 milliseconds bound the publish as a
  // whole.
  auto timed_out = run_sync(try_auto_publish(env.app(), "p1", std::chrono::milliseconds(500)));
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->message,
            "Auto-publish timed out (Git clone/push). Check knowledge repo URL and credentials in Settings.");
  // The abandoned publish released the clone: the next one runs.
  env.fake_git_hanging_on("never-matches");
  auto next = run_sync(try_auto_publish(env.app(), "p1"));
  ASSERT_TRUE(next);
  // If the abandoned publish still held the clone, this one would wait for it and could time out
  // as well.
  EXPECT_EQ(next->message.find("timed out"), std::string::npos) << next->message;
  for (int pid : env.hung_pids()) EXPECT_TRUE(process_ends_within(pid, std::chrono::seconds(10)));

  env.exec("DELETE FROM settings");
  env.clear_events();
  // Without a configured address there is nothing to report: no result and no event, unlike the
  // failures above.
  EXPECT_EQ(run_sync(try_auto_publish(env.app(), "p1")), std::nullopt);
  EXPECT_TRUE(env.events().empty());
}

TEST_F(KbPublish, CompanyWorkspace) {
  // With no active organisation there is no company workspace, and the command answers null
  // instead of an error.
  EXPECT_TRUE(env.ok("ensure_company_kb_workspace", Json::object()).is_null());
  env.set_org(ActiveOrg{"org1", "school", "", ""});
  Json first = env.ok("ensure_company_kb_workspace", Json::object());
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("project").at("name"), "School Knowledge");
  std::string conversation = first.at("conversationId").get<std::string>();
  EXPECT_EQ(env.column("SELECT title FROM conversations"), (std::vector<std::string>{"Ask School Knowledge"}));
  Json second = env.ok("ensure_company_kb_workspace", Json::object());
  EXPECT_EQ(second.at("conversationId"), conversation);

  std::string project = first.at("project").at("id").get<std::string>();
  // The far-off date makes this the latest conversation of the project, and the command then
  // returns it in place of the one it created itself.
  env.exec("INSERT INTO conversations (id, project_id, title, updated_at) VALUES ('newer', '" + project +
           "', 'Later', '2999-01-01 00:00:00')");
  EXPECT_EQ(env.ok("ensure_company_kb_workspace", Json::object()).at("conversationId"), "newer");

  env.exec("DELETE FROM settings");
  env.clear_events();
  // Starting up without an address is a normal state: the status comes back with defaults and no
  // sync step is announced.
  Json status = env.ok("initialize_knowledge_base", Json::object());
  EXPECT_EQ(status.at("repoUrl"), nullptr);
  EXPECT_EQ(status.at("branch"), "main");
  EXPECT_TRUE(env.steps().empty());
}

TEST(KbWorkspace, OverlappingCallsCreateOneConversation) {
  KbEnv env;
  env.set_org(ActiveOrg{"org1", "school", "", ""});
  // Both calls run side by side on one environment, so each may look for the project and the
  // conversation before the other has stored them. Joining waits for the two results, and the
  // equal ids and the single row show that only one conversation was created.
  auto both = [&]() -> Task<std::pair<Json, Json>> {
    using namespace asio::experimental::awaitable_operators;
    auto a = ensure_company_kb_workspace(env.app());
    auto b = ensure_company_kb_workspace(env.app());
    auto joined = std::move(a) && std::move(b);
    auto [x, y] = co_await std::move(joined);
    co_return std::pair<Json, Json>{x, y};
  };
  auto [x, y] = run_sync(both());
  EXPECT_EQ(x.at("conversationId"), y.at("conversationId"));
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM conversations"), 1);
}

}  // namespace
}  // namespace quenza::testing
