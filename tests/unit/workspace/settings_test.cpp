/*
 * Checks how setting texts in the database become the typed JSON that get_settings returns, and
 * how they are saved. The rule tests hand a map straight to app_settings_from_map and need no
 * database. The fixture tests go through save_setting and get_settings, and open a second
 * connection to the same database file for values the command cannot store, such as NULL. Reads
 * see such rows because the table is queried afresh. Throughout, a missing row, a NULL and an
 * empty text are separate cases that may give different results.
 */
#include "workspace/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/pool.hpp"
#include "db/migrations.hpp"
#include "commands/registry.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/temp_env.hpp"

using namespace quenza;
using quenza::testing::run_sync;

namespace {

class Settings : public ::testing::Test, protected quenza::testing::CommandEnv {
 protected:
  Settings() {
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
  // failed but runs on.
  void save(const std::string& key, const std::string& value) {
    ASSERT_TRUE(call("save_setting", Json{{"key", key}, {"value", value}}).ok);
  }
  Json settings() {
    CallOutcome out = call("get_settings", Json::object());
    // An EXPECT is used because the ASSERT macros return without a value and so do not compile in
    // a function that returns Json.
    EXPECT_TRUE(out.ok) << out.error;
    return out.value;
  }

};

}  // namespace

TEST_F(Settings, EmptyTableGivesDefaults) {
  // Compares the dumped text, so the key order and the presence of every key are fixed too. Only
  // theme and agentMode have a default; the other fields are null, not left out.
  EXPECT_EQ(dump_json(settings()),
            R"({"claudeCliPath":null,"confluenceBaseUrl":null,"confluenceToken":null,)"
            R"("defaultMemoryPath":null,"theme":"obsidian","agentMode":"auto","customModels":null,)"
            R"("voiceGender":null,"voiceEngine":null,"openaiApiKey":null,"anthropicApiKey":null,)"
            R"("googleApiKey":null,"tavilyApiKey":null,"webSearchEnabled":null,"agenticMode":null,)"
            R"("teamMemberMode":null,"knowledgeRepoUrl":null,"knowledgeRepoBranch":null,)"
            R"("readMode":null,"planningMode":null,"realtimeTalk":null,"talkIdleSecs":null,)"
            R"("talkMaxMins":null,"talkDefaultPtt":null,"realtimeVoice":null,"contextProfile":null,)"
            R"("ctxHistoryTurns":null,"ctxRagChars":null,"ctxMaxOutputTokens":null,)"
            R"("liveMarketEnabled":null})");
}

TEST(SettingsRules, StoredTexts) {
  struct Case {
    const char* key;
    std::optional<std::string> stored;  // nullopt: missing
    // The name in the JSON answer, which differs in style from the key in the table: read_mode
    // becomes readMode.
    const char* field;
    Json want;
  };
  // A flag is true for exactly "true" and "1", false for other text and null when missing. Numbers
  // may carry a plus sign but no spaces, fraction or exponent; what does not fit gives null, not a
  // clipped value. The limits differ: talk_max_mins takes up to 2^64-1, ctx_max_output_tokens up
  // to 2^32-1, and ctx_history_turns may be negative. White space around the JSON of custom_models
  // is fine, other trailing text is not. Plain texts pass unchanged, spaces included.
  const Case cases[] = {
      {"read_mode", "true", "readMode", true},
      {"read_mode", "1", "readMode", true},
      {"read_mode", "True", "readMode", false},
      {"read_mode", "yes", "readMode", false},
      {"read_mode", "0", "readMode", false},
      {"read_mode", "false", "readMode", false},
      {"read_mode", " 1", "readMode", false},
      {"read_mode", "", "readMode", false},
      {"read_mode", std::nullopt, "readMode", nullptr},
      {"talk_idle_secs", "+90", "talkIdleSecs", 90},
      {"talk_idle_secs", "90 ", "talkIdleSecs", nullptr},
      {"talk_idle_secs", "-5", "talkIdleSecs", nullptr},
      {"talk_idle_secs", "1.5", "talkIdleSecs", nullptr},
      {"talk_idle_secs", "1e3", "talkIdleSecs", nullptr},
      {"talk_idle_secs", "+", "talkIdleSecs", nullptr},
      {"talk_idle_secs", "", "talkIdleSecs", nullptr},
      {"talk_max_mins", "18446744073709551615", "talkMaxMins", 18446744073709551615ull},
      {"talk_max_mins", "18446744073709551616", "talkMaxMins", nullptr},
      {"ctx_history_turns", "-3", "ctxHistoryTurns", -3},
      {"ctx_history_turns", "+-3", "ctxHistoryTurns", nullptr},
      {"ctx_max_output_tokens", "4294967295", "ctxMaxOutputTokens", 4294967295ull},
      {"ctx_max_output_tokens", "4294967296", "ctxMaxOutputTokens", nullptr},
      {"custom_models", "not json", "customModels", nullptr},
      {"custom_models", "[] x", "customModels", nullptr},
      {"custom_models", "[]", "customModels", Json::array()},
      {"custom_models", " [ ] \n", "customModels", Json::array()},
      // Deeper than the JSON depth limit: unreadable, like malformed text.
      {"custom_models", std::string(257, '[') + std::string(257, ']'), "customModels", nullptr},
      // A byte-order mark is not JSON white space.
      {"custom_models", "\xEF\xBB\xBF[]", "customModels", nullptr},
      {"theme", "", "theme", ""},
      {"agent_mode", "manual", "agentMode", "manual"},
      {"openai_api_key", " sk-1 ", "openaiApiKey", " sk-1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored.value_or("<missing>"));
    SettingsMap map;
    // A missing setting is left out of the map, not stored as empty text, since the two differ:
    // read_mode gives null when missing but false when empty.
    if (c.stored) map[c.key] = *c.stored;
    EXPECT_EQ(app_settings_from_map(map)[c.field], c.want);
  }
}

TEST(SettingsRules, CustomModelsComeBackWithSortedKeys) {
  SettingsMap map{{"custom_models", R"({ "b": 1, "a": {"z": [ 1, 2 ], "y": null} })"}};
  // Keys are sorted at every level, while the array keeps its order.
  EXPECT_EQ(dump_json(app_settings_from_map(map)["customModels"]),
            R"({"a":{"y":null,"z":[1,2]},"b":1})");
}

TEST_F(Settings, NullValueCountsAsEmptyText) {
  // Writes the rows directly because save_setting takes only strings and could not store a NULL.
  auto c = sql::Connection::open(db_path(app()));
  for (const char* key : {"read_mode", "theme", "talk_idle_secs", "agent_mode"})
    c.prepare("INSERT INTO settings (key, value) VALUES (?1, NULL)").bind_all(key).run();
  SettingsMap map = run_sync(load_settings_map(app()));
  EXPECT_EQ(map.at("theme"), "");
  Json s = settings();
  EXPECT_EQ(s["readMode"], false);
  // The row exists, so the default "obsidian" does not apply; defaults are for missing keys only.
  EXPECT_EQ(s["theme"], "");
  EXPECT_EQ(s["agentMode"], "");
  EXPECT_EQ(s["talkIdleSecs"], nullptr);
}

TEST_F(Settings, ValueThatIsNotUtf8CountsAsEmptyText) {
  auto c = sql::Connection::open(db_path(app()));
  // The bytes FF and FE never occur in UTF-8. The whole value is given up, including the readable
  // "sk-" in front.
  const std::string bad = "sk-\xff\xfe";
  for (const char* key : {"openai_api_key", "read_mode", "theme"})
    c.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2)").bind_all(key, bad).run();
  SettingsMap map = run_sync(load_settings_map(app()));
  EXPECT_EQ(map.at("openai_api_key"), "");
  // Through the bridge: the empty text, not replacement characters.
  Json s = settings();
  EXPECT_EQ(s["openaiApiKey"], "");
  EXPECT_EQ(s["theme"], "");
  EXPECT_EQ(s["readMode"], false);
}

TEST_F(Settings, SaveReplacesAndKeepsTextUnchanged) {
  save("voice_gender", "female");
  save("voice_gender", "  male");
  auto c = sql::Connection::open(db_path(app()));
  // With a single row, MAX(value) is simply its value, so one query shows both that the second
  // save replaced the first and that the leading spaces were kept.
  auto st = c.prepare("SELECT COUNT(*), MAX(value) FROM settings WHERE key = 'voice_gender'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_int(0), 1);
  EXPECT_EQ(st.get_text(1), "  male");
  EXPECT_EQ(settings()["voiceGender"], "  male");
  // The map is read afresh: a row written behind the store's back is seen.
  c.exec("INSERT INTO settings (key, value) VALUES ('odd key', 'v')");
  EXPECT_EQ(run_sync(load_settings_map(app())).at("odd key"), "v");
}

TEST_F(Settings, MistypedValueIsRejectedBeforeTheHandler) {
  CallOutcome out = call("save_setting", Json{{"key", "theme"}, {"value", 3}});
  EXPECT_EQ(out.error,
            "invalid args `value` for command `save_setting`: invalid type: integer `3`, "
            "expected a string");
  // Still the default, so the refused call wrote nothing.
  EXPECT_EQ(settings()["theme"], "obsidian");
}

TEST_F(Settings, DeepStoredValueReadsAsNotJson) {
  // Saved as text, it must not bring down every later read.
  save("custom_models", std::string(50000, '[') + std::string(50000, ']'));
  // Saving accepts the text without parsing it; the read finds it nested too deeply and gives null
  // for this field alone.
  EXPECT_EQ(settings()["customModels"], nullptr);
  // A later save with shallow JSON makes the field readable again.
  save("custom_models", "[[1]]");
  EXPECT_EQ(settings()["customModels"], Json::parse("[[1]]"));
}

TEST_F(Settings, RunnerPathIsKeptOnlyWhenTheProgramIsThere) {
  quenza::testing::TempDir dir;
  auto program = dir / "claude";
  quenza::testing::write_file(program, "#!/bin/sh\n");
  chmod(program.c_str(), 0755);
  std::string missing = (dir / "no-such-claude").string();

  CallOutcome out = call("save_setting", Json{{"key", "claude_cli_path"}, {"value", missing}});
  EXPECT_EQ(out.error, "No program at " + missing);
  // The failed save left no row behind, so the field is null and not the bad path.
  EXPECT_EQ(settings()["claudeCliPath"], nullptr);

  save("claude_cli_path", program.string());
  EXPECT_EQ(settings()["claudeCliPath"], program.string());
  // Emptying the field forgets the path.
  save("claude_cli_path", "");
  // Empty text skips the check for a program. It is stored as a value, so the field reads "" and
  // not null as it did before the first save.
  EXPECT_EQ(settings()["claudeCliPath"], "");
}

// The one read of a single setting, in its three strengths.
TEST_F(Settings, ReadsOneSetting) {
  auto c = sql::Connection::open(db_path(app()));
  c.exec("INSERT INTO settings (key, value) VALUES ('plain', 'v'), ('spaced', '  v '), ('blank', ' \t'), "
         "('empty', ''), ('null', NULL), ('number', 7)");
  struct Case {
    std::string key;
    // What the read_setting forms return, and what load_setting returns. The latter also turns
    // empty or blank text into nothing, but does not trim the rest: "  v " keeps its spaces.
    std::optional<std::string> read, loaded;
  };
  // NULL reads as nothing here, just like a missing row, whereas load_settings_map turns it into
  // empty text.
  for (const Case& k : std::vector<Case>{{"plain", "v", "v"},
                                         {"spaced", "  v ", "  v "},
                                         {"blank", " \t", std::nullopt},
                                         {"empty", "", std::nullopt},
                                         {"null", std::nullopt, std::nullopt},
                                         {"number", "7", "7"},  // the column's text affinity
                                         {"missing", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(read_setting(c, k.key), k.read);
    EXPECT_EQ(run_sync(read_setting(app(), k.key)), k.read);
    EXPECT_EQ(run_sync(read_setting_or_none(app(), k.key)), k.read);
    EXPECT_EQ(run_sync(load_setting(app(), k.key)), k.loaded);
  }
}

TEST_F(Settings, ReadOrNoneGivesNothingWhenTheTableIsGone) {
  auto c = sql::Connection::open(db_path(app()));
  c.exec("INSERT INTO settings (key, value) VALUES ('plain', 'v')");
  // Makes every later query on settings fail, which is different from a key that is merely
  // missing.
  c.exec("DROP TABLE settings");
  EXPECT_THROW(read_setting(c, "plain"), std::exception);
  EXPECT_THROW(run_sync(read_setting(app(), "plain")), std::exception);
  // Both of these swallow the database error, so their callers cannot tell a failed read from an
  // absent setting; code that must know has to use read_setting, which throws.
  EXPECT_EQ(run_sync(read_setting_or_none(app(), "plain")), std::nullopt);
  EXPECT_EQ(run_sync(load_setting(app(), "plain")), std::nullopt);
}
