// The practice strategy record: normalisers, member-record reading on a real
// database file, and the argument reader's forms of the strategy input.
#include <gtest/gtest.h>

#include <regex>

#include "support/command_env.hpp"
#include "trading/strategy.hpp"
#include "util/error.hpp"

using namespace quenza;
using namespace quenza::trading;

namespace {

// Hours and minutes are read as integers rather than matched as text, so leading zeros and one
// plus sign pass while a minus sign or a doubled plus does not. Blanks are trimmed only at the
// ends: " 7:30 " passes, "9 :30" fails.
TEST(StrategyNormalisers, Hhmm) {
  // The minute part is cut to two characters, which turns "9:305" into 09:30, yet "9:3x" fails
  // because both characters are needed as digits. Whatever follows a second colon is ignored. A
  // number too large for an integer gives no value instead of wrapping.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" 7:30 ", "07:30"}, {"9:5", "09:05"}, {"0009:00", "09:00"}, {"+9:30", "09:30"},
      {"23:59", "23:59"}, {"9:30:15", "09:30"}, {"9:305", "09:30"}, {"24:00", std::nullopt},
      {"12:60", std::nullopt}, {"9:3x", std::nullopt}, {"930", std::nullopt}, {":30", std::nullopt},
      {"9:", std::nullopt}, {"9 :30", std::nullopt}, {"-1:00", std::nullopt}, {"++9:30", std::nullopt},
      {"99999999999999999999:00", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_hhmm(in), want);
  }
}

// Reduces each window to label and priority, such as "Primary@1". The comparisons therefore cover
// order, labels and priorities but do not look at the start and end times.
std::vector<std::string> labels(const std::vector<SessionWindow>& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.label + "@" + std::to_string(w.priority));
  return out;
}

TEST(StrategyNormalisers, Sessions) {
  using L = std::vector<std::string>;
  EXPECT_EQ(labels(normalize_sessions(std::nullopt)), (L{"Primary@1", "If missed@2"}));
  // An empty list is a choice and stays empty; only an absent one gets the two defaults.
  EXPECT_EQ(labels(normalize_sessions(std::vector<SessionWindow>{})), L{});
  // A window with an unreadable time is dropped, and losing the last one does not bring the
  // defaults back.
  EXPECT_EQ(labels(normalize_sessions(std::vector<SessionWindow>{{"", "x", "9:00", 1}})), L{});
  // Blank labels and priorities below 1 are filled from the position in the list as sent, before
  // bad windows are dropped. The third window thus becomes "Window 3" with priority 3 although the
  // second is gone. An end earlier than the start is accepted.
  EXPECT_EQ(labels(normalize_sessions(std::vector<SessionWindow>{
                {"", "9:00", "9:30", 0}, {"gone", "bad", "9:30", 2}, {" ", "10:00", "9:00", -4}})),
            (L{"Primary@1", "Window 3@3"}));
  // Sorting by priority is stable: b and c share priority 2 and keep the order in which they were
  // sent.
  EXPECT_EQ(labels(normalize_sessions(std::vector<SessionWindow>{
                {"b", "9:00", "9:30", 2}, {"c", "9:00", "9:30", 2}, {"a", "9:00", "9:30", 1}})),
            (L{"a@1", "b@2", "c@2"}));
  // The limit of six applies before bad windows are dropped: six are taken, the bad first one
  // goes, five remain. Dropping first would have let "seventh" in.
  std::vector<SessionWindow> seven(7, SessionWindow{"w", "9:00", "9:30", 1});
  seven[0].start = "bad";
  seven[6].label = "seventh";
  EXPECT_EQ(labels(normalize_sessions(seven)), L(5, "w@1"));
}

TEST(StrategyNormalisers, SlotsWaysTimezoneImages) {
  EXPECT_EQ(normalize_slots(std::nullopt).size(), 3u);
  // Unlike sessions, an empty slot list is treated as absent and gets the three defaults.
  EXPECT_EQ(normalize_slots(std::vector<StrategySlot>{})[2].title, "Entry");
  auto blank = normalize_slots(std::vector<StrategySlot>(3, StrategySlot{" ", "", " "}));
  for (const auto& s : blank) EXPECT_EQ(to_json(s), Json::parse(R"({"role":"custom","label":"custom","title":"custom"})"));
  // The role is trimmed and lowercased, the label is cut to 16 characters, and the empty title
  // takes over the cut label.
  auto one = normalize_slots(std::vector<StrategySlot>{{"  Entry ", std::string(20, 'l'), ""}});
  EXPECT_EQ(one[0].role, "entry");
  EXPECT_EQ(one[0].label, std::string(16, 'l'));
  EXPECT_EQ(one[0].title, std::string(16, 'l'));
  EXPECT_EQ(normalize_slots(std::vector<StrategySlot>(9, StrategySlot{"r", "l", "t"})).size(), 8u);

  // A way without a name is dropped, while a blank id is replaced by a generated one. The ids must
  // differ, since samples point to their way through wayId.
  auto ways = normalize_trade_ways(std::vector<TradeWay>{{"", "A", " r "}, {" ", "B", ""}, {"x", "  ", ""}});
  ASSERT_EQ(ways.size(), 2u);
  std::regex way_id("way-[0-9a-f]{8}");
  EXPECT_TRUE(std::regex_match(ways[0].id, way_id));
  EXPECT_TRUE(std::regex_match(ways[1].id, way_id));
  EXPECT_NE(ways[0].id, ways[1].id);
  EXPECT_EQ(ways[0].rules, "r");
  EXPECT_EQ(normalize_trade_ways(std::nullopt).size(), 0u);
  // Twelve is the limit, and ways sharing one id are not merged.
  EXPECT_EQ(normalize_trade_ways(std::vector<TradeWay>(13, TradeWay{"same", "n", ""})).size(), 12u);

  // Zone names are trimmed and cut to 64 characters but not looked up, so "Mars/Olympus" passes
  // through as it is.
  for (const auto& [in, want] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "Asia/Dubai"},
                                 {"  ", "Asia/Dubai"}, {" Europe/London ", "Europe/London"},
                                 {"Mars/Olympus", "Mars/Olympus"}, {std::string(70, 'z'), std::string(64, 'z')}}) {
    SCOPED_TRACE(in.value_or("(absent)"));
    EXPECT_EQ(normalize_timezone(in), want);
  }
  // The text after the last dot decides, in either case. A name that is nothing but ".png" has no
  // extension and is refused.
  for (const auto& [path, want] : {std::pair{"shot.PNG", true}, {"a/b/c.jpeg", true}, {"x.bmp", true},
                                   {"clip.heic", false}, {"notes.png.txt", false}, {".png", false}, {"png", false}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(is_coach_image_path(path), want);
  }
}

TEST(StrategyRecords, WritersEmitEveryKey) {
  PracticeStrategy s;
  s.id = "s1";
  s.project_id = "p1";
  s.name = "S";
  s.domain = "trading";
  s.rules = "Buy the dip.";
  s.slots = normalize_slots(std::nullopt);
  s.timezone = normalize_timezone(std::nullopt);
  s.sessions = normalize_sessions(std::nullopt);
  s.trade_ways = normalize_trade_ways(std::nullopt);
  s.created_at = s.updated_at = "2025-03-07T08:05:09Z";
  // Comparing the dumped text rather than parsed values also fixes the key order, and shows that
  // empty lists are written as [] instead of being left out.
  EXPECT_EQ(dump_json(to_json(s)),
            R"({"id":"s1","projectId":"p1","name":"S","domain":"trading","rules":"Buy the dip.","slots":[{"role":"direction","label":"5m","title":"Direction"},{"role":"analysis","label":"1m","title":"Analysis"},{"role":"entry","label":"5s","title":"Entry"}],"timezone":"Asia/Dubai","sessions":[{"label":"Primary","start":"18:00","end":"18:30","priority":1},{"label":"If missed","start":"19:00","end":"19:30","priority":2}],"tradeWays":[],"samples":[],"active":true,"createdAt":"2025-03-07T08:05:09Z","updatedAt":"2025-03-07T08:05:09Z"})");
  // Optional fields without a value are written as null, so a reader finds the same keys in each
  // sample.
  EXPECT_EQ(dump_json(to_json(StrategySample{"a", "w", "r", "l", {}, "/p.png", {}, {}, {}})),
            R"({"id":"a","wayId":"w","role":"r","label":"l","title":null,"path":"/p.png","note":null,"visionSummary":null,"originalName":null})");
}

// Puts raw column text into the table, past the normalisers, to show what the row reader makes of
// stored data that no save would write.
class StrategyRows : public ::testing::Test, protected quenza::testing::CommandEnv {
 protected:
  // The defaults form a readable row, so a test names only the column it is about.
  struct Row {
    std::string id;
    std::string slots = "[]";
    std::string sessions = "[]";
    std::string ways = "[]";
    std::string samples = "[]";
    std::string timezone = "Asia/Dubai";
    std::int64_t active = 1;
  };
  PracticeStrategy store(const Row& r, const std::string& select = "SELECT *") {
    db().prepare(
            "INSERT INTO practice_strategies (id, project_id, name, slots_json, active, created_at, "
            "updated_at, timezone, sessions_json, trade_ways_json, samples_json) "
            "VALUES (?1, 'p1', 'S', ?2, ?3, 't', 't', ?4, ?5, ?6, ?7)")
        .bind_all(r.id, r.slots, r.active, r.timezone, r.sessions, r.ways, r.samples)
        .run();
    auto st = db().prepare(select + " FROM practice_strategies WHERE id = ?1");
    st.bind_all(r.id);
    // The statement has to stand on the row before row_to_strategy can read its columns.
    EXPECT_TRUE(st.step());
    return row_to_strategy(st);
  }
};

TEST_F(StrategyRows, ColumnFallBacks) {
  const std::string sample = R"({"id":"a","wayId":"w","role":"r","label":"l","path":"/p.png"})";
  // A stored empty slot list is respected; only text that does not parse brings back the three
  // defaults.
  EXPECT_TRUE(store({.id = "a", .slots = "[]"}).slots.empty());
  EXPECT_EQ(store({.id = "b", .slots = "oops"}).slots.size(), 3u);
  // For sessions the stored empty list does fall back, giving two windows.
  EXPECT_EQ(store({.id = "c", .sessions = "[]"}).sessions.size(), 2u);
  // A priority of 2.0 is not an integer, and this one bad field discards the whole list: two
  // default windows come back instead of the stored one.
  EXPECT_EQ(store({.id = "d", .sessions = R"([{"label":"x","start":"1:00","end":"2:00","priority":2.0}])"}).sessions.size(), 2u);
  EXPECT_EQ(store({.id = "e", .sessions = R"([{"label":"x","start":"1:00","end":"2:00","priority":7}])"}).sessions[0].priority, 7);
  auto ways = store({.id = "f", .ways = R"([{"id":"1","name":" ","rules":""},{"id":"2","name":"B","rules":""}])"}).trade_ways;
  ASSERT_EQ(ways.size(), 1u);
  EXPECT_EQ(ways[0].id, "2");
  EXPECT_EQ(store({.id = "g", .samples = "[" + sample + "]"}).samples.size(), 1u);
  // Samples are read all or nothing: the second lacks its path, so the valid first one is lost
  // too. A repeated key or a number for wayId has the same effect below.
  EXPECT_TRUE(store({.id = "h", .samples = "[" + sample + R"(,{"id":"b","wayId":"w","role":"r","label":"l"}])"}).samples.empty());
  EXPECT_TRUE(store({.id = "i", .samples = R"([{"id":"a","wayId":"w","role":"r","label":"l","path":"/p","path":"/q"}])"}).samples.empty());
  EXPECT_TRUE(store({.id = "j", .samples = R"([{"id":"a","wayId":5,"role":"r","label":"l","path":"/p"}])"}).samples.empty());
  EXPECT_EQ(store({.id = "k", .timezone = "  "}).timezone, "Asia/Dubai");
  // Only a blank zone is replaced on reading; other text comes back untrimmed, unlike in
  // normalize_timezone.
  EXPECT_EQ(store({.id = "l", .timezone = " Europe/Paris"}).timezone, " Europe/Paris");
  EXPECT_FALSE(store({.id = "m", .active = 0}).active);
  EXPECT_TRUE(store({.id = "n", .active = 5}).active);
  // A select without the active column reads as active, and the other missing columns do not fail
  // either.
  EXPECT_TRUE(store({.id = "o"}, "SELECT id, project_id, name").active);
}

TEST_F(StrategyRows, RowWithoutNameFails) {
  // One stored row gives the reader something to fail on: the name, unlike the columns above, has
  // no fallback.
  store({.id = "a"});
  auto st = db().prepare("SELECT id, project_id FROM practice_strategies");
  std::string error;
  try {
    strategies_from_rows(st);
  } catch (const Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "no column named `name`");
}

TEST(StrategyInput, ArgumentReader) {
  const std::string prefix = "invalid args `input` for command `upsert_practice_strategy`: ";
  auto check = [](const std::string& input) {
    // Duplicate keys are marked during parsing because an ordinary JSON object keeps one value per
    // key, and the repeated `name` below could then not be reported.
    return check_args(*find_command("upsert_practice_strategy"),
                      parse_json_marking_duplicates(R"({"input":)" + input + "}", 2));
  };
  // The priority is spliced in as text so that spellings such as `2.0` and `1e1` reach the parser
  // unchanged.
  auto window = [](const std::string& priority) {
    return R"({"projectId":"p","name":"n","rules":"r","sessions":[{"label":"a","start":"1:00","end":"2:00","priority":)" +
           priority + "}]}";
  };
  EXPECT_EQ(check(window("2")), std::nullopt);
  EXPECT_EQ(check(window("-2147483648")), std::nullopt);
  EXPECT_EQ(check(window("2.0")), prefix + "invalid type: floating point `2.0`, expected i32");
  // An exponent makes the number floating point even when its value is whole, and the message
  // shows it as 10.0.
  EXPECT_EQ(check(window("1e1")), prefix + "invalid type: floating point `10.0`, expected i32");
  EXPECT_EQ(check(window("3000000000")), prefix + "invalid value: integer `3000000000`, expected i32");
  // One below the smallest i32, which was accepted above. The type is right here, so the message
  // speaks of an invalid value.
  EXPECT_EQ(check(window("-2147483649")), prefix + "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(check(R"({"projectId":"p","name":"n","rules":"r","slots":[{"role":"a","label":"b"}]})"),
            prefix + "missing field `title`");
  EXPECT_EQ(check(R"({"projectId":"p","name":"n","rules":"r","samples":[{"id":"a","wayId":1,"role":"r","label":"l","path":"/p"}]})"),
            prefix + "invalid type: integer `1`, expected a string");
  EXPECT_EQ(check(R"({"projectId":"p","name":"n","rules":"r","tradeWays":[{"id":"a","name":"b","rules":"c","name":"d"}]})"),
            prefix + "duplicate field `name`");
  // The input may also be an array with the fields by position. The three required texts stand
  // first, third and fifth, and null fills optional places.
  EXPECT_EQ(check(R"(["p",null,"n",null,"r",null,null,null,null,null,true])"), std::nullopt);
}

}  // namespace
