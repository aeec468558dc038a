// The start-up sweep of the copies and temporary files that killed saves
// leave in the journal and strategies folders, on a real database file.
#include <gtest/gtest.h>

#include <filesystem>

#include "journal/sweep.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/test_seams.hpp"
#include "vision_fake.hpp"

using namespace quenza;
namespace fs = std::filesystem;

namespace {

// Fixture for the sweep. Real saves through the dispatcher create the files that rows name,
// plant() puts leftovers beside them, and the test checks what is on disk afterwards.
class JournalSweep : public ::testing::Test, protected quenza::testing::KnowledgeEnv {
 protected:
  JournalSweep() {
    add_project("p1");
    // Replaces the project reindex with a stub that returns an empty object at once, so the saves
    // do not depend on real indexing.
    app().hooks<JournalTestSeams>().reindex_project.install([](App&, std::string) -> Task<Json> {
      co_return Json::object();
    });
  }
  fs::path memory() { return default_memory_dir("p1"); }
  fs::path picture(const std::string& name) {
    fs::path p = home().home() / "shots" / name;
    // Starts with the eight-byte PNG signature, so content checks see an image. The name is
    // appended to give different pictures different bytes.
    quenza::testing::write_file(p, std::string("\x89PNG\r\n\x1a\n", 8) + name);
    return p;
  }
  fs::path plant(const fs::path& path) {
    quenza::testing::write_file(path, "left behind");
    return path;
  }
};

TEST_F(JournalSweep, RemovesOnlyTheAppsOwnFilesThatNoRowNames) {
  quenza::testing::VisionFake vision(*this);
  Json e = ok("create_journal_entry", {{"input", {{"projectId", "p1"}, {"title", "T"}, {"entryDate", "2025-03-07"},
                                                  {"mediaPaths", {picture("a.png").string()}}}}});
  Json s = ok("upsert_practice_strategy",
              {{"input", {{"projectId", "p1"}, {"id", "k"}, {"name", "S"}, {"rules", "Buy the dip."},
                          {"samples", Json::array({{{"id", "s1"}, {"wayId", "w"}, {"role", "entry"}, {"label", "Entry"},
                                                    {"path", picture("b.png").string()}}})}}}});
  const fs::path month = memory() / "journal" / "2025" / "03";
  const fs::path media = month / "media";
  const fs::path samples = memory() / "strategies" / "k" / "samples";
  // Copies start with the first eight characters of the entry id. The first planted file uses this
  // prefix although its row exists, so a known id alone does not save a file: the row must name
  // that path.
  const std::string id8 = e["id"].get<std::string>().substr(0, 8);
  // An entry whose lists cannot be read keeps every copy of its id.
  exec("INSERT INTO journal_entries (id, project_id, title, entry_date, media_slots_json) "
       "VALUES ('abcdef12-0000-4000-8000-000000000000', 'p2', 'U', '2025-03-07', 'not json')");

  // Covers both kinds of leftover, copies and hidden .part files, in both folders. The strategy
  // `gone` has no row at all, and its copy must go as well.
  const std::vector<fs::path> swept = {
      plant(media / (id8 + "-00-other-shot.1a2b3c4d.png")),  // an edit's copy, killed before its row
      plant(media / "0f0f0f0f-00-entry-Entry-1m.png"),       // a creation killed before its row
      plant(media / "0f0f0f0f-01-entry-Entry-1m.jpg"),
      plant(media / ".stage.1a2b3c4d.part"),
      plant(month / ".2025-03-07-t-0f0f0f0f.md.0b6f4a9e-1111-4222-8333-944455556666.part"),
      plant(samples / "00-way-default-entry-Entry-s1.1a2b3c4d.png"),
      plant(samples / "01-way-default-entry-Entry-s2.png"),
      plant(memory() / "strategies" / "gone" / "samples" / "00-way-default-entry-Entry-x.png"),
      plant(memory() / "strategies" / ".k.md.0b6f4a9e-1111-4222-8333-944455556666.part"),
  };
  // Besides the files in use, these are near misses: a space in the name, the right name in the
  // wrong folder, and a folder that merely begins with "journal". The row for abcdef12 belongs to
  // p2 while its file lies under p1, so the protection by id is not limited to the folder's own
  // project.
  const std::vector<fs::path> kept = {
      e["mediaPaths"][0].get<std::string>(),
      s["samples"][0]["path"].get<std::string>(),
      e["knowledgePath"].get<std::string>(),
      memory() / "strategies" / "k.md",
      plant(media / "abcdef12-00-other-shot.png"),  // the unreadable entry's
      plant(media / "chart.png"),                   // not a name the app makes
      plant(media / "0f0f0f0f-00-entry-Entry 1m.png"),
      plant(month / "0f0f0f0f-00-entry-Entry-1m.png"),  // not in a media folder
      plant(samples / "notes.txt"),
      plant(memory() / ".import-0b6f4a9e.part"),  // outside the two folders
      plant(memory() / "journal-notes" / "0f0f0f0f-00-a-b.png"),
  };
  fs::path outside = plant(home().home() / "outside.png");
  // The link has a name the sweep would otherwise remove and no row names it. Both the link and
  // its target must survive.
  fs::create_symlink(outside, media / "0f0f0f0f-02-entry-Entry-1m.png");

  quenza::testing::run_sync(journal::sweep_orphan_copies(app()));
  // symlink_status does not follow links, so a link left dangling would still count as present
  // here.
  for (const fs::path& p : swept) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(media / "0f0f0f0f-02-entry-Entry-1m.png"));
  EXPECT_TRUE(fs::exists(outside));
  // The saved entry and strategy read as before.
  EXPECT_EQ(ok("list_journal_entries", {{"projectId", "p1"}})[0], e);
  EXPECT_EQ(ok("get_active_practice_strategy", {{"projectId", "p1"}})["samples"], s["samples"]);
}

}  // namespace
