// The journal entry record: row conversion on a real migrated database file,
// the list fall-backs and the normalisers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "journal/journal.hpp"
#include "support/command_env.hpp"
#include "util/error.hpp"

using namespace quenza;
using namespace quenza::journal;

namespace {

// Rows are written with plain SQL, not through the save command, so a column can hold text that
// command might never store. They are then read back through row_to_entry, the conversion under
// test.
class JournalRows : public ::testing::Test, protected quenza::testing::CommandEnv {
 protected:
  // The defaults form a valid row, so a test names only the columns it is about. An outcome left
  // unset is stored as NULL.
  struct Row {
    std::string id = "e1";
    std::optional<std::string> title = "T";
    std::string tags = "[]";
    std::string paths = "[]";
    std::string slots = "[]";
    std::optional<std::string> outcome;
  };
  void insert(const Row& r) {
    auto st = db().prepare(
        "INSERT INTO journal_entries (id, project_id, domain, title, notes, outcome, tags_json, "
        "media_paths_json, knowledge_path, entry_date, created_at, updated_at, media_slots_json) "
        "VALUES (?1, 'p1', 'general', ?2, '', ?3, ?4, ?5, '', '2025-03-07', "
        "'2025-03-07T08:05:09Z', '2025-03-07T08:05:09Z', ?6)");
    // An absent title is stored as "T", so a test that needs a NULL title has to produce it in its
    // query. The bind order follows ?1 to ?6: tags, then paths, then slots.
    st.bind_all(r.id, r.title.value_or("T"), r.outcome, r.tags, r.paths, r.slots);
    st.run();
  }
  // The column list can be swapped to leave columns out, which shows that the conversion finds
  // them by name.
  JournalEntry read(const std::string& id, const std::string& select = "SELECT *") {
    auto st = db().prepare(select + " FROM journal_entries WHERE id = ?1");
    st.bind_all(id);
    EXPECT_TRUE(st.step());
    return row_to_entry(st);
  }
};

TEST_F(JournalRows, WritesEveryKeyInOrder) {
  // Only the path list is filled, so the slot in the expected text is derived from it, with role
  // "other" and label "shot". Comparing the whole text also fixes the key order and that absent
  // values are written as null.
  insert({.paths = R"(["/a.png"])"});
  EXPECT_EQ(dump_json(to_json(read("e1"))),
            R"({"id":"e1","projectId":"p1","domain":"general","title":"T","notes":"","outcome":null,"tags":[],"mediaPaths":["/a.png"],"mediaSlots":[{"path":"/a.png","role":"other","label":"shot","title":null,"originalName":null,"capturedAt":null}],"strategyId":null,"expiration":null,"tradeWayId":null,"knowledgePath":"","entryDate":"2025-03-07","createdAt":"2025-03-07T08:05:09Z","updatedAt":"2025-03-07T08:05:09Z"})");
}

TEST_F(JournalRows, ListColumnsFallBackSilently) {
  struct Case {
    const char* what;
    Row row;
    std::vector<std::string> slot_paths;
    std::vector<std::string> tags;
  };
  const std::string two = R"(["/a.png","/b.png"])";
  const std::string good = R"([{"path":"/s.png","role":"entry","label":"1m","title":"E"}])";
  // Slots are taken from the paths when the slot column is empty or is not JSON. One malformed
  // slot, a repeated key or trailing text discards the stored list, and those rows have no paths
  // to fall back on. Tags behave alike: the number 2 among them empties the list instead of being
  // skipped. The array form gives path, role, label and title by position.
  const Case cases[] = {
      {"slots from two paths", {.paths = two}, {"/a.png", "/b.png"}, {}},
      {"stored slots win", {.paths = two, .slots = good}, {"/s.png"}, {}},
      {"slot array form", {.slots = R"([["/s.png","entry","1m",null]])"}, {"/s.png"}, {}},
      {"slots not JSON", {.paths = two, .slots = "{oops"}, {"/a.png", "/b.png"}, {}},
      {"slot without label", {.slots = R"([{"path":"/s.png","role":"r"}])"}, {}, {}},
      {"slot with label twice",
       {.slots = R"([{"path":"/s.png","role":"r","label":"a","label":"b"}])"}, {}, {}},
      {"trailing text after the array", {.slots = good + " x"}, {}, {}},
      {"one number among tags", {.tags = R"(["a",2,"b"])"}, {}, {}},
      {"tags read", {.tags = R"( ["a","b"] )"}, {}, {"a", "b"}},
      {"tags not an array", {.tags = R"("a")"}, {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Row row = c.row;
    // The rows stay in one table for the whole loop, so each needs its own id, e1 to e10.
    row.id = "e" + std::to_string(++n);
    insert(row);
    JournalEntry e = read(row.id);
    std::vector<std::string> paths;
    for (const auto& s : e.media_slots) paths.push_back(s.path);
    EXPECT_EQ(paths, c.slot_paths);
    EXPECT_EQ(e.tags, c.tags);
  }
}

TEST_F(JournalRows, OnlyTheKeyColumnsFailTheRow) {
  // The five key columns are id, project_id, domain, title and entry_date; the first query selects
  // just these and succeeds, the second drops title and throws.
  insert({});
  // Columns missing from the query fall back, except the five key ones.
  JournalEntry e = read("e1", "SELECT id, project_id, domain, title, entry_date");
  EXPECT_EQ(e.notes, "");
  EXPECT_TRUE(e.media_slots.empty());
  EXPECT_EQ(e.created_at, "");
  auto st = db().prepare("SELECT id, project_id, domain, entry_date FROM journal_entries");
  ASSERT_TRUE(st.step());
  try {
    row_to_entry(st);
    // Reaching this line means that nothing was thrown, which would otherwise pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "no column named `title`");
  }
}

TEST_F(JournalRows, ListFailsOnItsFirstBadRow) {
  insert({.id = "e1"});
  insert({.id = "e2"});
  // The CASE yields NULL for e2 only, and the alias keeps the name that the conversion looks up.
  // The order puts the good row e1 first, so the error shows that no partial list is returned.
  auto st = db().prepare(
      "SELECT id, project_id, domain, CASE id WHEN 'e2' THEN NULL ELSE title END AS title, "
      "entry_date FROM journal_entries ORDER BY id");
  try {
    entries_from_rows(st);
    ADD_FAILURE() << "no error";
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "column `title` holds NULL, not text");
  }
}

TEST(JournalNormalisers, Outcome) {
  // Input is trimmed and lowercased before the known words are mapped; "no_trade" is one of them
  // and "no trade" is not. Unknown words are kept, cut to 32 characters. In the last case "échec "
  // takes 6, leaving 26 letters; counting the two bytes of é would leave 25.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {" WIN ", "success"}, {"Breakeven", "mixed"}, {"No_Trade", "skip"}, {"no trade", "no trade"},
      {"LOST", "fail"}, {"", std::nullopt}, {"   ", std::nullopt}, {std::nullopt, std::nullopt},
      {"win!", "win!"},
      {std::string(40, 'X'), std::string(32, 'x')},
      {"ÉCHEC " + std::string(40, 'a'), "échec " + std::string(26, 'a')},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in.value_or("(absent)"));
    EXPECT_EQ(normalize_outcome(in), want);
  }
}

TEST(JournalNormalisers, Tags) {
  using List = std::vector<std::string>;
  // Duplicates are judged after cleaning, so "#Breakout" and "breakout" give one tag. "##" has
  // nothing left and is dropped.
  EXPECT_EQ(normalize_tags(List{"#Breakout", "breakout", "London Open", "##", "A+"}),
            (List{"breakout", "londonopen", "a"}));
  EXPECT_EQ(normalize_tags(std::nullopt), List{});
  // The underscore survives but ß is removed, not replaced. Below, the list stops at 24 tags and a
  // tag at 40 characters.
  EXPECT_EQ(normalize_tags(List{"# spaced", "Straße_x"}), (List{"spaced", "strae_x"}));
  List thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("t" + std::to_string(i));
  List first24(thirty.begin(), thirty.begin() + 24);
  EXPECT_EQ(normalize_tags(thirty), first24);
  EXPECT_EQ(normalize_tags(List{std::string(60, 'q')}), List{std::string(40, 'q')});
}

TEST(JournalNormalisers, DomainAndExpiration) {
  const std::pair<std::optional<std::string>, std::string> domains[] = {
      {std::nullopt, "general"}, {"   ", "general"}, {"Forex Trading", "forex-trading"},
      {"Crypto/BTC", "crypto-btc"}, {"???", "---"}, {std::string(50, 'd'), std::string(40, 'd')},
      {"Café", "caf-"},
  };
  for (const auto& [in, want] : domains) {
    SCOPED_TRACE(in.value_or("(absent)"));
    EXPECT_EQ(normalize_domain(in), want);
  }
  // Here other characters are removed, not replaced, so "1:30" becomes "130". The result is cut to
  // 12 characters, and one with nothing left counts as absent.
  const std::pair<std::optional<std::string>, std::optional<std::string>> expirations[] = {
      {"5 Min", "5min"}, {"1:30", "130"}, {"abcdefgh12345678", "abcdefgh1234"},
      {"--", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [in, want] : expirations) {
    SCOPED_TRACE(in.value_or("(absent)"));
    EXPECT_EQ(normalize_expiration(in), want);
  }
}

}  // namespace
