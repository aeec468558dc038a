// Creating and updating journal entries through the dispatcher, on a real
// database file, a temporary memory folder and a loopback vision provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "retrieval/rag.hpp"
#include "shell/app.hpp"
#include "support/command_env.hpp"
#include "util/test_seams.hpp"
#include "util/time.hpp"
#include "vision_fake.hpp"

using namespace quenza;
namespace fs = std::filesystem;

namespace {

// Each test drives the create and update commands and then looks at the three things they must
// keep in step: the database row, the Markdown mirror and the copied screenshots. The clock is
// fixed and reindexing is replaced by a recorder, so times and follow-up calls can be compared
// exactly.
class JournalSave : public ::testing::Test, protected quenza::testing::KnowledgeEnv {
 protected:
  JournalSave() {
    add_project("p1");
    // The create test reads this state back to see the recent imports, so it is registered before
    // a command runs.
    app().manage(std::make_shared<RecentImportsState>());
    // 2025-03-07T08:05:09Z
    quenza::testing::set_now_override(SysTime(std::chrono::seconds(1741334709)));
    app().hooks<JournalTestSeams>().reindex_project.install([this](App&, std::string id) -> Task<Json> {
      // The listing ran first when the top-level note has its record.
      auto listed = count("SELECT COUNT(*) FROM knowledge_files WHERE filename = 'note.md'");
      calls.push_back((listed ? "listed, reindex " : "reindex ") + id);
      co_return Json::object();
    });
    quenza::testing::write_file(memory() / "note.md", "# note\n");
  }
  // The override is set by a free function and not owned by the fixture, so it has to be cleared
  // here or later tests would run with the fixed clock.
  ~JournalSave() override { quenza::testing::set_now_override(std::nullopt); }

  fs::path memory() { return default_memory_dir("p1"); }
  // The bytes begin with the PNG signature because screenshots are checked by content: a file
  // named notes.png with plain text in it is refused.
  fs::path picture(const std::string& name, const std::string& bytes = std::string("\x89PNG\r\n\x1a\n pixels", 14)) {
    fs::path p = home().home() / "shots" / name;
    quenza::testing::write_file(p, bytes);
    return p;
  }
  Json create(Json input) { return ok("create_journal_entry", {{"input", std::move(input)}}); }
  Json update(Json input) { return ok("update_journal_entry", {{"input", std::move(input)}}); }
  // A command that succeeds here marks the test as failed but does not stop it; the text returned
  // is then compared by the caller.
  std::string error(const std::string& command, Json input) {
    CallOutcome out = call(command, {{"input", std::move(input)}});
    EXPECT_FALSE(out.ok);
    return out.error;
  }
  // The mirror is read afresh at each call, so passing an older entry still shows the current file
  // as long as its path has not changed.
  std::string file_of(const Json& e) { return quenza::testing::read_file(e["knowledgePath"].get<std::string>()); }
  std::vector<std::string> calls;
};

TEST_F(JournalSave, CreateValidatesAndDefaults) {
  // Both fields are empty, so the message also shows that the project id is checked before the
  // title.
  EXPECT_EQ(error("create_journal_entry", {{"projectId", ""}, {"title", ""}}), "projectId is required");
  EXPECT_EQ(error("create_journal_entry", {{"projectId", "p1"}, {"title", "   "}}), "Title is required");
  // An id with path parts is refused before it can be used to build a folder, and the next check
  // shows that none of the refusals created one.
  EXPECT_EQ(error("create_journal_entry", {{"projectId", "../x"}, {"title", "T"}}), "Invalid project id");
  EXPECT_FALSE(fs::exists(memory() / "journal"));
  // A field that is absent fails while the arguments are decoded, with another message than a
  // field that is present but empty.
  EXPECT_EQ(error("create_journal_entry", Json::object()),
            "invalid args `input` for command `create_journal_entry`: missing field `projectId`");

  // The project id and title are trimmed, while the notes keep their blanks.
  Json e = create({{"projectId", " p1 "}, {"title", " Open range "}, {"expiration", "5 Min"}, {"notes", " n "}});
  EXPECT_EQ(e["projectId"], "p1");
  EXPECT_EQ(e["title"], "Open range");
  EXPECT_EQ(e["notes"], " n ");
  // The expected date is computed, not written out, because it is a local one: 08:05 UTC on 7
  // March is still 6 March in a zone ten hours behind.
  EXPECT_EQ(e["entryDate"], local_date(now()));
  EXPECT_EQ(e["createdAt"], "2025-03-07T08:05:09Z");
  EXPECT_EQ(e["updatedAt"], e["createdAt"]);
  EXPECT_EQ(e["expiration"], "5min");
  const std::string date = e["entryDate"];
  fs::path path = e["knowledgePath"].get<std::string>();
  // Year and month come from the entry date, so 2025-03-07 gives the folder 2025/03. The file name
  // adds a slug of the title and the first eight characters of the id, which keeps equal titles
  // apart.
  EXPECT_EQ(path.parent_path(), memory() / "journal" / date.substr(0, 4) / date.substr(5, 2));
  EXPECT_EQ(path.filename(), date + "-open-range-" + e["id"].get<std::string>().substr(0, 8) + ".md");
  EXPECT_NE(file_of(e).find("- Expiration: `5min`\n"), std::string::npos);
  EXPECT_EQ(ok("list_journal_entries", {{"projectId", "p1"}})[0], e);
  // One save gives exactly one reindex, and only after the folder has been listed.
  EXPECT_EQ(calls, std::vector<std::string>{"listed, reindex p1"});
  // The recent imports list shows the new file first.
  {
    auto* recent = app().try_state<RecentImportsState>();
    // The list is shared state behind this mutex. The enclosing block lets go of the lock before
    // the next create adds to the same list.
    std::lock_guard lock(recent->mutex);
    ASSERT_FALSE(recent->by_project["p1"].empty());
    EXPECT_EQ(recent->by_project["p1"].front().name, path.filename().string());
  }

  // A blank expiration is filled in with "1m" on creation, although normalize_expiration itself
  // gives no value for empty text.
  Json blank_expiration = create({{"projectId", "p1"}, {"title", "T"}, {"expiration", "  "}});
  EXPECT_EQ(blank_expiration["expiration"], "1m");
}

TEST_F(JournalSave, CaptureDatesMoveTheEntry) {
  quenza::testing::VisionFake vision(*this);
  fs::path march = memory() / "journal" / "2025" / "03" / "media";
  // This file belongs to no entry of the test. It must survive whatever tidying follows when the
  // new entry moves out of March.
  quenza::testing::write_file(march / "other-entry.png", "keep");
  Json slot{{"path", picture("a.png").string()},
            {"role", "entry"},
            {"label", "1m"},
            {"originalName", "Screenshot 2025-02-28 at 8.00.00 AM.png"}};
  // "7/03/25" is not a year-month-day date, so it does not count as chosen. The date in the
  // screenshot's original name, 2025-02-28, then decides the entry date and the folder of both
  // copy and mirror.
  Json e = create({{"projectId", "p1"}, {"title", "Feb"}, {"entryDate", "7/03/25"}, {"mediaSlots", {slot}}});
  EXPECT_EQ(e["entryDate"], "2025-02-28");
  fs::path copy = e["mediaPaths"][0].get<std::string>();
  EXPECT_EQ(copy.parent_path(), memory() / "journal" / "2025" / "02" / "media");
  EXPECT_EQ(fs::path(e["knowledgePath"].get<std::string>()).parent_path(), memory() / "journal" / "2025" / "02");
  EXPECT_EQ(e["mediaSlots"][0]["capturedAt"], "2025-02-28T08:00:00");
  // No copy may stay behind in March, the month of the fixed clock.
  EXPECT_FALSE(fs::exists(march / copy.filename()));
  EXPECT_TRUE(fs::exists(march / "other-entry.png"));
  std::string md = file_of(e);
  // The section heading joins role, label and capture time, and the digest below it starts with
  // the copy's name without its extension.
  EXPECT_NE(md.find("## Capture · Entry · 1m · 2025-02-28T08:00:00\n\n# " + copy.stem().string() + "\n\nChart digest"),
            std::string::npos)
      << md;

  // A well-formed date wins over the one in the screenshot's name, even with blanks around it, so
  // the same slot now lands in March.
  Json chosen = create({{"projectId", "p1"}, {"title", "Mar"}, {"entryDate", " 2025-03-07 "}, {"mediaSlots", {slot}}});
  EXPECT_EQ(chosen["entryDate"], "2025-03-07");
  EXPECT_EQ(fs::path(chosen["mediaPaths"][0].get<std::string>()).parent_path(), march);
}

TEST_F(JournalSave, StrategiesAndPathOnlyScreenshots) {
  ok("upsert_practice_strategy", {{"input", {{"projectId", "p1"}, {"id", "s1"}, {"name", "S"}, {"rules", "Buy the dip."}}}});
  // The project has a single strategy, and an entry that names none takes it.
  Json e = create({{"projectId", "p1"}, {"title", "T"}});
  EXPECT_EQ(e["strategyId"], "s1");
  EXPECT_NE(file_of(e).find("- Strategy: `S`\n"), std::string::npos);
  // An unknown id is trimmed and kept in the entry, but there is no strategy name to print, so the
  // mirror has no such line.
  Json unknown = create({{"projectId", "p1"}, {"title", "T"}, {"strategyId", " nope "}});
  EXPECT_EQ(unknown["strategyId"], "nope");
  EXPECT_EQ(file_of(unknown).find("- Strategy:"), std::string::npos);

  quenza::testing::VisionFake vision(*this);
  // A vision failure does not fail the save: the entry and its copy are made, and the mirror
  // carries the failure text in place of a digest.
  vision.refuse();
  // The empty slot list does not hide the path list, whose single path becomes a slot with the
  // default role and label. The copy's name ends in slot number, role and label.
  Json shots = create({{"projectId", "p1"}, {"title", "T"}, {"mediaSlots", Json::array()},
                       {"mediaPaths", {picture("a.png").string()}}});
  ASSERT_EQ(shots["mediaSlots"].size(), 1u);
  EXPECT_EQ(shots["mediaSlots"][0]["role"], "other");
  EXPECT_EQ(shots["mediaSlots"][0]["label"], "shot");
  EXPECT_TRUE(shots["mediaPaths"][0].get<std::string>().ends_with("-00-other-shot.png"));
  EXPECT_NE(file_of(shots).find("## Capture · Capture · shot\n\n_(Vision extract failed: "), std::string::npos);
}

TEST_F(JournalSave, UpdateMergesAndRewrites) {
  quenza::testing::VisionFake vision(*this);
  // The digest contains headings and a rule of its own. An edit has to carry the section over
  // whole, without taking these for the end of it.
  vision.describe("# Chart\n\n## Key levels\n\n- 1.0850\n\n---\n\nDone");
  ok("upsert_practice_strategy", {{"input", {{"projectId", "p1"}, {"id", "s1"}, {"name", "S"}, {"rules", "Buy the dip."}}}});
  Json e = create({{"projectId", "p1"}, {"title", "T"}, {"outcome", "win"}, {"entryDate", "2025-03-07"},
                   {"mediaPaths", {picture("a.png").string()}}});
  const std::string before = file_of(e);
  ASSERT_EQ(vision.requests(), 1u);
  calls.clear();

  // The clock moves on by 91 seconds, from 08:05:09 to 08:06:40, so a new updatedAt can be told
  // from the old one.
  quenza::testing::set_now_override(SysTime(std::chrono::seconds(1741334800)));
  // Only the id is sent, with blanks around it. The update time moves and the reindex runs, but
  // the mirror keeps its bytes and vision is not asked again.
  Json same = update({{"entryId", " " + e["id"].get<std::string>() + " "}});
  EXPECT_EQ(vision.requests(), 1u);
  EXPECT_EQ(file_of(same), before);
  EXPECT_EQ(same["updatedAt"], "2025-03-07T08:06:40Z");
  EXPECT_EQ(same["createdAt"], e["createdAt"]);
  EXPECT_EQ(calls, std::vector<std::string>{"listed, reindex p1"});

  // Empty values differ by field: an empty title keeps the old one, while an empty strategy or a
  // blank outcome clears it.
  Json cleared = update({{"entryId", e["id"]}, {"title", ""}, {"strategyId", ""}, {"outcome", " "}});
  EXPECT_EQ(cleared["title"], "T");
  EXPECT_EQ(cleared["strategyId"], nullptr);
  EXPECT_EQ(cleared["outcome"], nullptr);
  std::string md = file_of(cleared);
  EXPECT_EQ(md.find("- Strategy:"), std::string::npos);
  EXPECT_NE(md.find("- Outcome: _(not rated)_\n"), std::string::npos);

  // An empty slot list removes the screenshots from the entry, whereas leaving the field out, as
  // above, keeps them. The new date changes the text only: the mirror stays in its March folder,
  // and the copied image stays on disk.
  Json emptied = update({{"entryId", e["id"]}, {"mediaSlots", Json::array()}, {"entryDate", "2025-04-02"}});
  EXPECT_EQ(emptied["mediaSlots"], Json::array());
  EXPECT_EQ(emptied["mediaPaths"], Json::array());
  EXPECT_EQ(emptied["knowledgePath"], e["knowledgePath"]);
  md = file_of(emptied);
  EXPECT_EQ(md.find("## Saved screenshots"), std::string::npos);
  EXPECT_EQ(md.find("## Capture"), std::string::npos);
  EXPECT_NE(md.find("- Date: `2025-04-02`\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(e["mediaPaths"][0].get<std::string>()));
  EXPECT_EQ(vision.requests(), 1u);

  EXPECT_EQ(error("update_journal_entry", {{"entryId", " "}}), "entryId is required");
  EXPECT_EQ(error("update_journal_entry", {{"entryId", "nope"}}), "Journal entry not found");

  // An entry without a mirror changes only its row.
  exec("UPDATE journal_entries SET knowledge_path = '' WHERE id = '" + e["id"].get<std::string>() + "'");
  fs::remove(e["knowledgePath"].get<std::string>());
  EXPECT_EQ(update({{"entryId", e["id"]}, {"notes", "x"}})["notes"], "x");
  EXPECT_FALSE(fs::exists(e["knowledgePath"].get<std::string>()));
}

TEST_F(JournalSave, RefusedScreenshotsAndDatesCopyNothing) {
  fs::path text = picture("notes.png", "just some text");
  EXPECT_EQ(error("create_journal_entry", {{"projectId", "p1"}, {"title", "T"}, {"mediaPaths", {text.string()}}}),
            "Not an image: notes.png");
  // The text starts with a valid date and is 5,000 characters long. It has to be refused, not cut
  // to its first ten characters.
  const std::string long_date = "2025-03-07" + std::string(4990, '9');
  EXPECT_EQ(error("create_journal_entry", {{"projectId", "p1"}, {"title", "T"}, {"entryDate", long_date},
                                           {"mediaPaths", {picture("a.png").string()}}}),
            "Invalid entry date");
  // The date is refused although the picture is good, so it is checked before a copy or a folder
  // is made.
  EXPECT_FALSE(fs::exists(memory() / "journal"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM journal_entries"), 0);

  Json e = create({{"projectId", "p1"}, {"title", "T"}, {"entryDate", "2025-03-07"}});
  EXPECT_EQ(error("update_journal_entry", {{"entryId", e["id"]}, {"entryDate", long_date},
                                           {"mediaPaths", {picture("a.png").string()}}}),
            "Invalid entry date");
  EXPECT_EQ(error("update_journal_entry", {{"entryId", e["id"]}, {"mediaPaths", {text.string()}}}),
            "Not an image: notes.png");
  // The entry's month folder exists by now, so the missing media folder is what shows that neither
  // refused update copied a picture.
  EXPECT_FALSE(fs::exists(memory() / "journal" / "2025" / "03" / "media"));
  // The comparison includes updatedAt, so a refused update does not even touch the time.
  EXPECT_EQ(ok("list_journal_entries", {{"projectId", "p1"}})[0], e);
}

TEST_F(JournalSave, ARedatedEntryLeavesNoEmptyMonthFolder) {
  quenza::testing::VisionFake vision(*this);
  // The date is taken from the same fixed clock that the save falls back on when no entry date is
  // given, so both name the same year.
  const std::string today = local_date(now());
  Json slot{{"path", picture("a.png").string()}, {"role", "entry"}, {"label", "1m"},
            {"originalName", "Screenshot 2024-11-02 at 8.00.00 AM.png"}};
  Json e = create({{"projectId", "p1"}, {"title", "Nov"}, {"mediaSlots", {slot}}});
  EXPECT_EQ(e["entryDate"], "2024-11-02");
  // The year folder is checked, not just the month, since an empty parent left behind would count
  // as well.
  EXPECT_FALSE(fs::exists(memory() / "journal" / today.substr(0, 4))) << "today's year and month folders";
  EXPECT_TRUE(fs::exists(e["mediaPaths"][0].get<std::string>()));
}

TEST_F(JournalSave, EditsThatChangeNothingLeaveTheFileAsItWas) {
  quenza::testing::VisionFake vision(*this);
  // The note's first line looks like the heading of a screenshot section. Edits must not mistake
  // it for one, and the repeated edits would show text that is lost or doubled each time.
  Json e = create({{"projectId", "p1"}, {"title", "T"}, {"entryDate", "2025-03-07"},
                   {"notes", "## Capture · my own heading\nwith a line"}, {"mediaPaths", {picture("a.png").string()}}});
  const std::string before = file_of(e);
  for (int edit = 0; edit < 4; ++edit) {
    SCOPED_TRACE(edit);
    EXPECT_EQ(file_of(update({{"entryId", e["id"]}})), before);
  }
  EXPECT_EQ(vision.requests(), 1u);
}

// An edit waits for vision while the entry is deleted: the edit fails and
// leaves no file of the entry behind.
TEST_F(JournalSave, AnEditOfAnEntryDeletedMeanwhileWritesNothing) {
  quenza::testing::VisionFake vision(*this);
  Json e = create({{"projectId", "p1"}, {"title", "T"}, {"entryDate", "2025-03-07"},
                   {"mediaPaths", {picture("a.png").string()}}});
  const fs::path media = memory() / "journal" / "2025" / "03" / "media";
  // From here vision requests stay unanswered, which keeps the edit waiting in the middle of its
  // work.
  vision.hold();
  CallOutcome edited;
  std::thread edit([&] {
    edited = call("update_journal_entry",
                  {{"input", {{"entryId", e["id"]}, {"mediaPaths", {picture("b.png").string(), picture("c.png").string()}}}}});
  });
  // The count includes the request made by the create, so the second is the edit's first picture.
  // Waiting for it makes sure the entry is deleted only after the edit has begun.
  ASSERT_TRUE(vision.wait_requests(2));
  EXPECT_EQ(ok("delete_journal_entry", {{"entryId", e["id"]}}), nullptr);
  vision.release();
  // The thread writes edited, so it may be read only after the join.
  edit.join();
  EXPECT_FALSE(edited.ok);
  EXPECT_EQ(edited.error, "Journal entry not found");
  EXPECT_FALSE(fs::exists(e["knowledgePath"].get<std::string>()));
  const std::string id8 = e["id"].get<std::string>().substr(0, 8);
  // Copies are named after the first eight characters of the id, so this finds those of the create
  // as well as those of the edit. The media folder itself must still exist, because the iterator
  // throws on a missing one.
  for (const auto& f : fs::directory_iterator(media)) EXPECT_FALSE(f.path().filename().string().starts_with(id8)) << f.path();
  EXPECT_EQ(count("SELECT COUNT(*) FROM journal_entries"), 0);
}

TEST_F(JournalSave, FailedInsertLeavesNoMirror) {
  // The trigger makes SQLite reject the insert itself, after the input has passed its checks.
  exec("CREATE TRIGGER no_entries BEFORE INSERT ON journal_entries BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  std::string text = error("create_journal_entry", {{"projectId", "p1"}, {"title", "T"}, {"entryDate", "2025-03-07"}});
  EXPECT_TRUE(text.starts_with("Failed to save journal entry: ")) << text;
  EXPECT_TRUE(text.ends_with("blocked")) << text;
  // The month folder remains but has to be empty; is_empty would throw if it were gone. No reindex
  // may follow a failed save either.
  EXPECT_TRUE(fs::is_empty(memory() / "journal" / "2025" / "03"));
  EXPECT_TRUE(calls.empty());
}

// A failed edit leaves the saved entry's copies, row and mirror byte for
// byte; the copy it made takes a name of its own, never the saved one's.
TEST_F(JournalSave, AFailedEditLeavesTheSavedEntryAsItWas) {
  quenza::testing::VisionFake vision(*this);
  // The two pictures share the signature and differ only after it, so both pass as images and
  // their copies can still be told apart.
  const std::string a_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "picture A";
  const std::string b_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "picture B";
  Json e = create({{"projectId", "p1"}, {"title", "T"}, {"entryDate", "2025-03-07"},
                   {"mediaPaths", {picture("a.png", a_bytes).string()}}});
  const std::string copy = e["mediaPaths"][0];
  const std::string mirror = file_of(e);
  const std::string id = e["id"];
  // The title, both screenshot columns and the update time are joined into one text, so a change
  // in any of them shows up in a single comparison.
  auto row = [&] {
    return column("SELECT title || '|' || media_paths_json || '|' || media_slots_json || '|' || updated_at "
                  "FROM journal_entries WHERE id = '" + id + "'");
  };
  const auto saved_row = row();
  auto unchanged = [&] {
    EXPECT_EQ(quenza::testing::read_file(copy), a_bytes);
    EXPECT_EQ(file_of(e), mirror);
    EXPECT_EQ(row(), saved_row);
  };

  // Without moving the clock, a wrongly rewritten updated_at would hold the same value and go
  // unnoticed.
  quenza::testing::set_now_override(SysTime(std::chrono::seconds(1741334800)));
  // The good picture comes first, so the error arises with one screenshot already accepted and the
  // second missing.
  EXPECT_EQ(error("update_journal_entry", {{"entryId", id}, {"mediaPaths", {picture("b.png", b_bytes).string(), "/nope.png"}}}),
            "Image not found: /nope.png");
  unchanged();

  // The update statement fails after the copies and the vision call.
  exec("CREATE TRIGGER no_updates BEFORE UPDATE ON journal_entries BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  std::string text = error("update_journal_entry", {{"entryId", id}, {"title", "New"},
                                                    {"mediaPaths", {picture("b.png", b_bytes).string()}}});
  EXPECT_TRUE(text.starts_with("Failed to update journal entry: ")) << text;
  EXPECT_TRUE(text.ends_with("blocked")) << text;
  unchanged();
  // The trigger would also block the edits below, which are meant to succeed.
  exec("DROP TRIGGER no_updates");

  // A successful edit names its own copy; the saved one is not written.
  Json edited = update({{"entryId", id}, {"mediaPaths", {picture("b.png", b_bytes).string()}}});
  const std::string new_copy = edited["mediaPaths"][0];
  // Both pictures are slot 00 with the default role and label, so a name built from these and the
  // id alone would be the same and overwrite the saved copy.
  EXPECT_NE(new_copy, copy);
  EXPECT_EQ(fs::path(new_copy).parent_path(), fs::path(copy).parent_path());
  EXPECT_EQ(quenza::testing::read_file(new_copy), b_bytes);
  EXPECT_EQ(quenza::testing::read_file(copy), a_bytes);
  EXPECT_NE(file_of(edited).find(fs::path(new_copy).filename().string()), std::string::npos);
  // Sent back as it is, the copy stays where it is.
  Json again = update({{"entryId", id}, {"mediaSlots", edited["mediaSlots"]}});
  EXPECT_EQ(again["mediaPaths"], edited["mediaPaths"]);
}

}  // namespace
