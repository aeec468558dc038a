// Saving, deleting and clearing practice strategies through the dispatcher,
// on a real database file, a temporary memory folder and a loopback vision
// provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "../journal/vision_fake.hpp"
#include "support/command_env.hpp"
#include "util/test_seams.hpp"
#include "util/time.hpp"

using namespace quenza;
namespace fs = std::filesystem;

namespace {

// Runs the commands against project p1, with the reindex replaced by a recorder. Tests build an
// input with basic and sample, send it through save or save_error, then compare the reply, the
// table, the files on disk and the recorded reindexes.
class StrategySave : public ::testing::Test, protected quenza::testing::KnowledgeEnv {
 protected:
  StrategySave() {
    add_project("p1");
    app().hooks<JournalTestSeams>().reindex_project.install([this](App&, std::string id) -> Task<Json> {
      reindexed.push_back(id);
      co_return Json::object();
    });
  }
  // The clock override is not tied to the fixture; left in place, it would freeze the time for
  // later tests.
  ~StrategySave() override { quenza::testing::set_now_override(std::nullopt); }

  fs::path memory() { return default_memory_dir("p1"); }
  // An image file: the PNG signature, then `bytes`.
  fs::path picture(const std::string& name, const std::string& bytes = " pixels") {
    fs::path p = home().home() / "src" / name;
    quenza::testing::write_file(p, png(bytes));
    return p;
  }
  // The eight signature bytes are enough for a save to accept the file as an image, so the rest
  // can be short text that tells one picture from another.
  static std::string png(const std::string& bytes) { return std::string("\x89PNG\r\n\x1a\n", 8) + bytes; }
  Json save(Json input) { return ok("upsert_practice_strategy", {{"input", std::move(input)}}); }
  std::string save_error(Json input) {
    CallOutcome out = call("upsert_practice_strategy", {{"input", std::move(input)}});
    EXPECT_FALSE(out.ok);
    return out.error;
  }
  // The smallest input a save accepts; keys in `extra` replace or add to it. The rules text is 12
  // characters long, and the validation test shows that 11 are too few.
  static Json basic(Json extra = Json::object()) {
    Json in{{"projectId", "p1"}, {"name", "S"}, {"rules", "Buy the dip."}};
    for (auto& [k, v] : extra.items()) in[k] = v;
    return in;
  }
  // The way id "w" matches no trade way unless a test adds one, which is why the copied files
  // below carry "way-default" in their names.
  static Json sample(const std::string& id, const fs::path& path, Json extra = Json::object()) {
    Json s{{"id", id}, {"wayId", "w"}, {"role", "entry"}, {"label", "Entry"}, {"path", path.string()}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }
  // Project ids in the order their reindexes were requested.
  std::vector<std::string> reindexed;
};

TEST_F(StrategySave, DefaultsAndTheMirror) {
  Json s = save(basic());
  EXPECT_EQ(s["slots"].dump(),
            R"([{"role":"direction","label":"5m","title":"Direction"},{"role":"analysis","label":"1m","title":"Analysis"},{"role":"entry","label":"5s","title":"Entry"}])");
  EXPECT_EQ(s["sessions"].size(), 2u);
  EXPECT_EQ(s["active"], true);
  EXPECT_EQ(s["createdAt"], s["updatedAt"]);
  EXPECT_TRUE(s["updatedAt"].get<std::string>().ends_with("Z"));
  const std::string want =
      "# Strategy · S\n\n- Domain: `trading`\n- Timezone: `Asia/Dubai`\n- Timeframe stack:\n"
      "  - **Direction** (`5m`) — role `direction`\n  - **Analysis** (`1m`) — role `analysis`\n"
      "  - **Entry** (`5s`) — role `entry`\n- Session windows:\n"
      "  - **Primary** (priority 1): `18:00`–`18:30`\n  - **If missed** (priority 2): `19:00`–`19:30`\n\n"
      "## Rules (how I trade / practice)\n\nBuy the dip.\n\n---\n\n"
      "_Active practice strategy — samples + daily journal train this trading brain._\n";
  // The size is in bytes: the middle dot takes two in UTF-8 and each dash three. A change of the
  // source encoding would show up here.
  EXPECT_EQ(want.size(), 462u);
  EXPECT_EQ(quenza::testing::read_file(memory() / "strategies" / (s["id"].get<std::string>() + ".md")), want);
  // One save asks for exactly one reindex.
  EXPECT_EQ(reindexed, std::vector<std::string>{"p1"});
  EXPECT_TRUE(fs::is_directory(memory() / "strategies"));
  EXPECT_EQ(ok("get_active_practice_strategy", {{"projectId", "p1"}})["id"], s["id"]);
  // Reading with a blank project id gives null, or an empty list, where saving and deleting give
  // an error.
  EXPECT_EQ(ok("get_active_practice_strategy", {{"projectId", ""}}), nullptr);
  EXPECT_EQ(ok("list_practice_strategies", {{"projectId", ""}}), Json::array());
}

TEST_F(StrategySave, ValidationValuesAndTheActiveRule) {
  struct Case {
    Json input;
    std::string error;
  };
  // Lengths are checked after trimming: "  Buy the dip  " leaves 11 characters and is refused.
  for (const Case& c : {Case{basic({{"projectId", "  "}}), "projectId is required"},
                        Case{basic({{"name", " "}}), "Strategy name is required"},
                        Case{basic({{"rules", "  Buy the dip  "}}),
                             "Describe your strategy in a few sentences so Quenza can learn it."}}) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(save_error(c.input), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_strategies"), 0);
  EXPECT_EQ(save(basic({{"domain", "FOREX"}}))["domain"], "forex");
  EXPECT_EQ(save(basic({{"domain", " "}}))["domain"], "trading");
  // A blank id counts as absent, and a new one of 36 characters, the length of a UUID, is made.
  Json spaced = save(basic({{"id", "   "}}));
  EXPECT_EQ(spaced["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_strategies"), 3);

  exec("DELETE FROM practice_strategies");
  // Fixed times make it visible which save touched a row: 1741334709 is 08:05:09, and the next
  // save comes 91 seconds later at 08:06:40.
  quenza::testing::set_now_override(SysTime(std::chrono::seconds(1741334709)));
  save(basic({{"id", "a"}}));
  quenza::testing::set_now_override(SysTime(std::chrono::seconds(1741334800)));
  Json b = save(basic({{"id", "b"}}));
  // Saving b as active switches a off and also moves a's updated_at to the time of b's save.
  EXPECT_EQ(column("SELECT id || ':' || active || ':' || updated_at FROM practice_strategies ORDER BY id"),
            (std::vector<std::string>{"a:0:" + b["updatedAt"].get<std::string>(),
                                      "b:1:" + b["updatedAt"].get<std::string>()}));
  quenza::testing::set_now_override(SysTime(std::chrono::seconds(1741334900)));
  // Saving an inactive strategy leaves the others alone: b stays active and keeps its 08:06:40.
  save(basic({{"id", "c"}, {"active", false}}));
  EXPECT_EQ(column("SELECT id || ':' || active || ':' || updated_at FROM practice_strategies ORDER BY id"),
            (std::vector<std::string>{"a:0:2025-03-07T08:06:40Z", "b:1:2025-03-07T08:06:40Z",
                                      "c:0:2025-03-07T08:08:20Z"}));
  // An id owned by another project fails at the insert; the transaction
  // leaves that project's active strategy as it was.
  add_project("p2");
  save(basic({{"projectId", "p2"}, {"id", "p2s"}}));
  // The clock moves on before the failing save. Had switching off p2s outlived the failed insert,
  // its row would show 0 and a time of 08:10:00.
  quenza::testing::set_now_override(SysTime(std::chrono::seconds(1741335000)));
  EXPECT_NE(save_error(basic({{"projectId", "p2"}, {"id", "c"}})), "");
  EXPECT_EQ(column("SELECT active || ':' || updated_at FROM practice_strategies WHERE id='p2s'"),
            std::vector<std::string>{"1:2025-03-07T08:08:20Z"});
}

TEST_F(StrategySave, SamplesAreCopiedNamedAndDigested) {
  quenza::testing::VisionFake vision(*this);
  fs::path x = picture("x.PNG");
  Json ways = Json::array({{{"id", "way-1700000000"}, {"name", "Trend"}, {"rules", ""}}});
  // The role is trimmed and lowercased, and the blank label then takes the role.
  Json s = save(basic({{"tradeWays", ways},
                       {"samples", Json::array({sample("abcdef123456", x,
                                                       {{"wayId", "way-1700000000"}, {"role", "  Entry "}, {"label", ""}})})}}));
  ASSERT_EQ(s["samples"].size(), 1u);
  const Json& got = s["samples"][0];
  fs::path folder = memory() / "strategies" / s["id"].get<std::string>() / "samples";
  // The name is built from the two-digit position, the way id cut to 12 characters, role, label,
  // the sample id cut to 8 and the lowercased extension. "way-1700000000" becomes "way-17000000"
  // and "abcdef123456" becomes "abcdef12".
  EXPECT_EQ(got["path"], (folder / "00-way-17000000-entry-entry-abcdef12.png").string());
  EXPECT_EQ(got["role"], "entry");
  EXPECT_EQ(got["label"], "entry");
  EXPECT_EQ(got["originalName"], "x.PNG");
  EXPECT_TRUE(got["visionSummary"].get<std::string>().find("Chart digest") != std::string::npos);
  EXPECT_EQ(vision.requests(), 1u);
  std::string mirror = quenza::testing::read_file(memory() / "strategies" / (s["id"].get<std::string>() + ".md"));
  // The heading shows the way's name, found through the sample's wayId, and not the id itself.
  EXPECT_NE(mirror.find("### Sample · Trend · entry (`entry`)\n\n"), std::string::npos);
  EXPECT_NE(mirror.find("## Trading types (same strategy)\n\n"), std::string::npos);

  // Sending the result back copies nothing and asks no model.
  fs::remove(x);
  // The source picture is gone by now, so this save can only succeed by using the copy already in
  // the strategy's folder.
  Json again = save(basic({{"id", s["id"]}, {"samples", s["samples"]}}));
  EXPECT_EQ(again["samples"], s["samples"]);
  EXPECT_EQ(vision.requests(), 1u);
  // The second input has no tradeWays; a missing list keeps the stored ways instead of clearing
  // them.
  EXPECT_EQ(again["tradeWays"], s["tradeWays"]);

  // A label that looks like a path cannot form one.
  Json odd = save(basic({{"samples", Json::array({sample("id/../z", picture("y.png"), {{"label", "1m/5m"}})})}}));
  // Each character unfit for a file name becomes one hyphen, so the four characters "/../" in the
  // id turn into "----" and no folder is left or entered.
  EXPECT_EQ(fs::path(odd["samples"][0]["path"].get<std::string>()).filename(), "00-way-default-entry-1m-5m-id----z.png");
}

TEST_F(StrategySave, SampleListRules) {
  quenza::testing::VisionFake vision(*this);
  Json list = Json::array();
  for (int i = 0; i < 80; ++i) {
    // The .txt files still start with the PNG signature and so pass the image check, which looks
    // at content and not at the name.
    fs::path p = i == 3 ? home().home() / "missing.png" : picture(fmt::format("s{}.txt", i), "t");
    list.push_back(sample(fmt::format("id{:02}", i), p));
  }
  Json s = save(basic({{"samples", list}}));
  // The limit of 72 is applied to the list as sent, before the missing file is skipped: 72 minus 1
  // gives 71. Skipping first would have given 72.
  ASSERT_EQ(s["samples"].size(), 71u);
  // The number in the name is the position sent, so the sample after the missing one is fourth in
  // the result but keeps 04.
  EXPECT_EQ(fs::path(s["samples"][3]["path"].get<std::string>()).filename(), "04-way-default-entry-Entry-id04.txt");
  EXPECT_EQ(s["samples"][3]["visionSummary"], nullptr);
  // None of these names has an image extension, so no digest is requested although the content
  // passes as an image.
  EXPECT_EQ(vision.requests(), 0u);

  // 20 bytes of summary are replaced, 21 kept; a refusal becomes the digest.
  vision.refuse();
  // The summary is trimmed before it is measured: 20 bytes remain and count as too short to keep.
  Json two = Json::array({sample("a", picture("a.png"), {{"visionSummary", " 12345678901234567890 "}}),
                          sample("b", picture("b.png"), {{"visionSummary", "123456789012345678901"}})});
  Json out = save(basic({{"id", "two"}, {"samples", two}}));
  // A refusal by the provider does not fail the save; its message is stored as the summary and
  // goes into the mirror.
  EXPECT_TRUE(out["samples"][0]["visionSummary"].get<std::string>().starts_with("_(Vision extract failed: "));
  EXPECT_EQ(out["samples"][1]["visionSummary"], "123456789012345678901");
  EXPECT_EQ(vision.requests(), 1u);
  std::string mirror = quenza::testing::read_file(memory() / "strategies" / "two.md");
  EXPECT_NE(mirror.find(out["samples"][0]["visionSummary"].get<std::string>()), std::string::npos);

  // Swapped positions: each sample keeps its own image bytes.
  vision.describe("A long enough digest of a chart");
  // Both ids share their first eight characters, so the two file names differ only in the position
  // number.
  Json first = save(basic({{"id", "swap"}, {"samples", Json::array({sample("aaaaaaaa1", picture("1.png", "one")),
                                                                   sample("aaaaaaaa2", picture("2.png", "two"))})}}));
  Json swapped = Json::array({first["samples"][1], first["samples"][0]});
  // The new ids keep those eight characters too. After the swap each sample's natural target is
  // the file the other one is read from, and copying them one by one in place would overwrite a
  // source before its turn.
  swapped[0]["id"] = "aaaaaaaa9";
  swapped[1]["id"] = "aaaaaaaa8";
  Json second = save(basic({{"id", "swap"}, {"samples", swapped}}));
  EXPECT_EQ(quenza::testing::read_file(second["samples"][0]["path"].get<std::string>()), png("two"));
  EXPECT_EQ(quenza::testing::read_file(second["samples"][1]["path"].get<std::string>()), png("one"));
}

// Samples are pictures by their first bytes, as journal screenshots are.
TEST_F(StrategySave, ASampleThatIsNotAnImageIsRefused) {
  const fs::path text = home().home() / "src" / "notes.png";
  quenza::testing::write_file(text, "just some text");
  for (const fs::path& source : {fs::path("/etc/passwd"), text}) {
    SCOPED_TRACE(source.string());
    // The valid sample comes first on purpose: the refusal has to come before anything is copied,
    // as the missing folder below shows. The message carries only the file name, not the path.
    EXPECT_EQ(save_error(basic({{"id", "x"}, {"samples", Json::array({sample("a", picture("a.png")), sample("b", source)})}})),
              "Not an image: " + source.filename().string());
  }
  EXPECT_FALSE(fs::exists(memory() / "strategies"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_strategies"), 0);
}

// A failed save leaves the saved strategy's sample files, row and mirror
// byte for byte; the copy a save makes takes a name of its own.
TEST_F(StrategySave, AFailedSaveLeavesTheSavedStrategyAsItWas) {
  quenza::testing::VisionFake vision(*this);
  Json s = save(basic({{"id", "k"}, {"samples", Json::array({sample("s1", picture("a.png", "A"))})}}));
  const std::string copy = s["samples"][0]["path"];
  const fs::path mirror = memory() / "strategies" / "k.md";
  const std::string saved_mirror = quenza::testing::read_file(mirror);
  // Joining the samples with the update time lets one comparison catch a change to either.
  const auto saved_row = column("SELECT samples_json || updated_at FROM practice_strategies WHERE id = 'k'");
  auto unchanged = [&] {
    EXPECT_EQ(quenza::testing::read_file(copy), png("A"));
    EXPECT_EQ(quenza::testing::read_file(mirror), saved_mirror);
    EXPECT_EQ(column("SELECT samples_json || updated_at FROM practice_strategies WHERE id = 'k'"), saved_row);
  };
  // The first save ran on the real clock. With a different fixed time, a rewritten row would give
  // itself away through updated_at.
  quenza::testing::set_now_override(SysTime(std::chrono::seconds(1741334800)));
  fs::path text = home().home() / "src" / "notes.txt";
  quenza::testing::write_file(text, "plain words");
  // s1 now points to a new picture and would pass by itself, but the bad s2 fails the save, so the
  // bytes of s1's earlier copy must still be A.
  EXPECT_EQ(save_error(basic({{"id", "k"}, {"samples", Json::array({sample("s1", picture("b.png", "B")), sample("s2", text)})}})),
            "Not an image: notes.txt");
  unchanged();

  // Id, role, label and position are the same as before, so the natural file name is already taken
  // by the copy of A. The new picture goes under another name, and the old copy stays on disk even
  // though this save succeeds.
  Json edited = save(basic({{"id", "k"}, {"samples", Json::array({sample("s1", picture("b.png", "B"))})}}));
  const std::string new_copy = edited["samples"][0]["path"];
  EXPECT_NE(new_copy, copy);
  EXPECT_EQ(quenza::testing::read_file(new_copy), png("B"));
  EXPECT_EQ(quenza::testing::read_file(copy), png("A"));
  EXPECT_NE(quenza::testing::read_file(mirror).find(new_copy), std::string::npos);
  // Sent back unchanged, the copy stays where it is.
  EXPECT_EQ(save(basic({{"id", "k"}, {"samples", edited["samples"]}}))["samples"], edited["samples"]);
}

TEST_F(StrategySave, IdsThatAreNotOnePlainSegment) {
  // The explicit length keeps the zero byte; built from the plain literal, the string would end
  // after "a" and be an acceptable id.
  std::string nul("a\0b", 3);
  for (const std::string& id : {std::string("../x"), std::string("a/b"), std::string("."), std::string(".."), nul}) {
    SCOPED_TRACE(id);
    // A sample is included so that a wrongly accepted id would also leave files behind, not just a
    // row.
    EXPECT_EQ(save_error(basic({{"id", id}, {"samples", Json::array({sample("s", picture("q.png"))})}})),
              "Invalid strategy id");
    CallOutcome del = call("delete_practice_strategy", {{"projectId", "p1"}, {"strategyId", id}});
    EXPECT_EQ(del.error, "Invalid strategy id");
  }
  EXPECT_FALSE(fs::exists(memory() / "strategies"));
  // This is where "../x" would lead when joined to the strategies folder.
  EXPECT_FALSE(fs::exists(memory() / "x"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_strategies"), 0);
  EXPECT_TRUE(reindexed.empty());
}

// Two projects keep their strategies in one folder, so deleting and clearing must go by the
// project's own rows and not by what lies in the folder.
TEST_F(StrategySave, DeleteAndClearInASharedFolder) {
  fs::path shared = home().home() / "shared-memory";
  add_project("pa", std::nullopt, shared.string());
  add_project("pb", std::nullopt, shared.string());
  auto in = [&](const std::string& project, const std::string& id) {
    return Json{{"projectId", project}, {"id", id}, {"name", "S"}, {"rules", "Buy the dip."},
                {"samples", Json::array({sample("s", picture(id + ".png"))})}};
  };
  save(in("pa", "a1"));
  save(in("pa", "a2"));
  save(in("pb", "b1"));
  for (const char* f : {"a1.md", "a1/samples", "a2.md", "b1.md", "b1/samples"})
    EXPECT_TRUE(fs::exists(shared / "strategies" / f)) << f;
  // Forgets the three saves, leaving only the reindexes of the deletions to count.
  reindexed.clear();
  EXPECT_EQ(ok("delete_practice_strategy", {{"projectId", " pa "}, {"strategyId", " a1 "}}), nullptr);
  EXPECT_FALSE(fs::exists(shared / "strategies" / "a1.md"));
  EXPECT_FALSE(fs::exists(shared / "strategies" / "a1"));
  // Deleting an unknown id is no error and still asks for a reindex, which accounts for the second
  // of the three "pa" entries below.
  EXPECT_EQ(ok("delete_practice_strategy", {{"projectId", "pa"}, {"strategyId", "nothing"}}), nullptr);
  EXPECT_EQ(call("delete_practice_strategy", {{"projectId", ""}, {"strategyId", "a2"}}).error,
            "projectId and strategyId are required");
  Json cleared = ok("clear_practice_strategies", {{"projectId", "pa"}});
  // Checked separately because a JSON 1.0 would also compare equal to 1.
  EXPECT_TRUE(cleared.is_number_integer());
  EXPECT_EQ(cleared, 1);
  EXPECT_FALSE(fs::exists(shared / "strategies" / "a2.md"));
  EXPECT_TRUE(fs::exists(shared / "strategies" / "b1.md"));
  // The other project's files survive, which emptying the whole folder would have broken.
  EXPECT_TRUE(fs::exists(shared / "strategies" / "b1" / "samples"));
  EXPECT_EQ(reindexed, (std::vector<std::string>{"pa", "pa", "pa"}));
  EXPECT_EQ(ok("clear_practice_strategies", {{"projectId", "pa"}}), 0);
  EXPECT_EQ(call("clear_practice_strategies", {{"projectId", " "}}).error, "projectId is required");

  // A project of its own: clear leaves an empty folder.
  save(basic({{"id", "only"}}));
  EXPECT_EQ(ok("clear_practice_strategies", {{"projectId", "p1"}}), 1);
  EXPECT_TRUE(fs::is_directory(memory() / "strategies"));
  EXPECT_TRUE(fs::is_empty(memory() / "strategies"));
}

TEST_F(StrategySave, FailedMirrorWriteKeepsTheRowAndSkipsTheReindex) {
  fs::create_directories(memory() / "strategies" / "m.md");  // a folder where the file goes
  // The row is committed before the mirror is written, so the failed write reports an error but
  // the strategy stays saved. The reindex comes after the mirror and is not reached.
  std::string error = save_error(basic({{"id", "m"}}));
  EXPECT_TRUE(error.starts_with("Failed to write strategy file: ")) << error;
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_strategies WHERE id='m'"), 1);
  EXPECT_TRUE(reindexed.empty());
}

// A save waits for vision while its strategy is deleted: the save fails and
// leaves neither the mirror nor the sample copies behind.
TEST_F(StrategySave, ASaveOfAStrategyDeletedMeanwhileWritesNothing) {
  quenza::testing::VisionFake vision(*this);
  Json s = save(basic({{"id", "gone"}}));
  const fs::path mirror = memory() / "strategies" / "gone.md";
  ASSERT_TRUE(fs::exists(mirror));
  // Keeps the provider from answering, which holds the coming save between its start and its final
  // write.
  vision.hold();
  // Written by the thread and read only after join, so it needs no lock.
  CallOutcome saved;
  std::thread saving([&] {
    saved = call("upsert_practice_strategy",
                 {{"input", basic({{"id", "gone"}, {"samples", Json::array({sample("a1", picture("a.png"))})}})}});
  });
  // Without this wait the deletion could run before the save had begun, and the save would then
  // simply create the strategy anew.
  ASSERT_TRUE(vision.wait_requests(1));
  // The deletion has to finish while the save is still waiting, so the save must not hold the
  // database during a vision request.
  EXPECT_EQ(ok("delete_practice_strategy", {{"projectId", "p1"}, {"strategyId", "gone"}}), nullptr);
  // The answer must be released before join, or both threads would wait for good.
  vision.release();
  saving.join();
  EXPECT_FALSE(saved.ok);
  // The save notices after the vision answer that its strategy is gone, and reports this instead
  // of inserting it again.
  EXPECT_EQ(saved.error, "Strategy not found");
  EXPECT_FALSE(fs::exists(mirror));
  EXPECT_FALSE(fs::exists(memory() / "strategies" / "gone"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_strategies"), 0);
}

TEST_F(StrategySave, ConcurrentActiveSavesLeaveOneActive) {
  // The interleaving differs from run to run, so several rounds give a bad one more chances to
  // appear. New ids in each round make both saves inserts.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::thread a([&] { save(basic({{"id", fmt::format("x{}", round)}})); });
    std::thread b([&] { save(basic({{"id", fmt::format("y{}", round)}})); });
    a.join();
    b.join();
    // The count covers earlier rounds too, so the previous winner must also have been switched
    // off.
    EXPECT_EQ(count("SELECT COUNT(*) FROM practice_strategies WHERE project_id='p1' AND active=1"), 1);
  }
}

}  // namespace
