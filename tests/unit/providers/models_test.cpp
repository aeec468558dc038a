/*
 * Checks how the program decides which assistants and API keys are usable, and which models follow
 * from that. The Detection tests put small shell scripts in a temporary home, run the detection
 * and count started processes or log lines; the other tests mostly build a ProviderContext
 * straight from keys and runner flags. From a context, resolve_model_candidates makes a list of
 * candidates, which prefer_route_candidates then reorders. Auto mode advances the shared counter
 * AUTO_MODE_RR, so tests that depend on it store a start value first.
 */
#include "providers/models.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "db/pool.hpp"
#include "db/migrations.hpp"
#include "commands/registry.hpp"
#include "shell/app.hpp"
#include "shell/process.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"

using namespace quenza;
using quenza::testing::RunnerSearchEnv;
using quenza::testing::run_sync;
using quenza::testing::TempDir;
using quenza::testing::TempHome;
using quenza::testing::write_file;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> ids(const std::vector<ModelCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

// The three flags are the claude, gemini and ollama runners, in that order; with all of them off,
// only the OpenAI key makes models usable.
ProviderContext openai_only() {
  ProviderKeys keys;
  keys.openai_api_key = "sk";
  return context_from(keys, false, false, false);
}

void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  // Without the execute bit the probe could not start the script.
  fs::permissions(path, fs::perms::owner_all);
}

// Captures the info lines of quenza_lib::commands.
class LogCapture {
 public:
  // The sink keeps a reference to m_text, so m_text has to stay declared before m_sink.
  LogCapture() : m_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(m_text)) {
    // Only the message itself is written, so expected texts need no time or level.
    m_sink->set_pattern("%v");
    auto logger = log::get("quenza_lib::commands");
    logger->sinks().push_back(m_sink);
    m_level = logger->level();
    logger->set_level(spdlog::level::info);
  }
  ~LogCapture() {
    auto logger = log::get("quenza_lib::commands");
    auto& sinks = logger->sinks();
    // Takes out this sink alone and leaves the logger's others. If it stayed, later log lines
    // would go to a stream that no longer exists.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    logger->set_level(m_level);
  }
  std::string text() const { return m_text.str(); }

 private:
  std::ostringstream m_text;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
  spdlog::level::level_enum m_level{};
};

// A temporary home with a migrated database, empty stand-ins for the three
// system folders and a login shell that answers with `bin` first.
class Detection : public ::testing::Test {
 protected:
  // Each test has its own home and database file, so the shared pool is reset before the new file
  // is opened and again in TearDown.
  void SetUp() override {
    reset_pool_for_tests();
    auto c = sql::Connection::open(db_path(app));
    apply_migrations(c);
  }
  void TearDown() override { reset_pool_for_tests(); }
  fs::path bin() const { return home.home() / "fakebin"; }
  ProviderContext detect() { return run_sync(load_provider_context(app)); }

  TempHome home;
  App app;

 private:
  // Its initializer calls home.home() and bin(), and members are built in order of declaration, so
  // it must stay below home.
  RunnerSearchEnv m_runners{home.home(), bin()};
};

}  // namespace

TEST(ProviderKeys, TrimmedAndBlankIsAbsent) {
  // Trimming also covers Unicode spaces: U+3000 and U+00A0 go and "g" is left. Three plain spaces
  // leave nothing, which makes the key absent and not an empty string.
  auto keys = keys_from_map({{"openai_api_key", "   "},
                             {"anthropic_api_key", " sk-1\n"},
                             {"google_api_key", "\u3000g\u00a0"}});
  EXPECT_EQ(keys.openai_api_key, std::nullopt);
  EXPECT_EQ(keys.anthropic_api_key, "sk-1");
  EXPECT_EQ(keys.google_api_key, "g");
  auto context = context_from(keys, false, false, false);
  EXPECT_FALSE(context.openai);
  EXPECT_TRUE(context.anthropic);
  EXPECT_TRUE(context.google);
  EXPECT_EQ(keys_from_map({{"openai_api_key", " sk-1\n"}}).openai_api_key, "sk-1");
}

TEST_F(Detection, FixedPlacesProbesAndTimeOut) {
  // ollama in ~/.local/bin: found with no process; gemini answers its probe;
  // claude hangs and is killed at the time-out.
  write_file(home.home() / ".local" / "bin" / "ollama", "");
  // Succeeds only when the first argument is --version, so a probe with other arguments would
  // count as a failure.
  write_script(bin() / "gemini", "[ \"$1\" = --version ] && echo 1.0\n");
  // exec replaces the shell with sleep, so killing the started process ends the sleep too and
  // leaves no child behind.
  write_script(bin() / "claude", "exec sleep 1000\n");
  // The counter runs on across tests, so only the difference is compared.
  auto before = spawned_process_count();
  auto context = detect();
  EXPECT_EQ(spawned_process_count() - before, 2u);  // the claude and gemini probes
  EXPECT_FALSE(context.claude_cli);
  EXPECT_TRUE(context.gemini_cli);
  EXPECT_TRUE(context.ollama_cli);
}

TEST_F(Detection, FailingProbeAndDirectoryInSystemFolder) {
  write_script(bin() / "ollama", "exit 1\n");
  // In a system folder the name alone is enough: even a directory called claude counts as found,
  // whereas the ollama script on the search path is run and fails by its exit status.
  fs::create_directories(home.home() / "system-bin" / "claude");
  auto context = detect();
  EXPECT_FALSE(context.ollama_cli);
  EXPECT_TRUE(context.claude_cli);
  EXPECT_FALSE(context.gemini_cli);
  Json agents = run_sync(call_command(app, "detect_available_agents", Json::object())).value;
  // No key is stored, so "anthropic" is true here through the claude runner alone.
  EXPECT_EQ(dump_json(agents),
            R"({"claudeCli":true,"geminiCli":false,"ollamaCli":false,"openai":false,"anthropic":true,"google":false})");
}

TEST_F(Detection, AProbeRunsOncePerUnchangedBinary) {
  // Each probe leaves a line in its own log.
  auto probe_script = [&](const fs::path& path, const std::string& log) {
    // The line is written before the argument is checked, so failed probes are counted too.
    write_script(path, "echo probed >> '" + log + "'\n[ \"$1\" = --version ] && echo 1.0\n");
  };
  auto probes = [](const std::string& log) {
    // A log that does not exist yet means no probe has run.
    std::string text = fs::exists(log) ? quenza::testing::read_file(log) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  std::string first_log = (home.home() / "first.log").string();
  probe_script(bin() / "gemini", first_log);
  auto before = spawned_process_count();
  // The first round starts the script; the other two must use the kept answer.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(detect().gemini_cli);
  EXPECT_EQ(probes(first_log), 1);
  // claude and ollama are absent: nothing is started for them.
  EXPECT_EQ(spawned_process_count() - before, 1u);

  // A new modification time makes it another binary.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  // The first entry is the access time, which UTIME_OMIT leaves alone; only the modification time
  // changes, while path and content stay the same.
  ASSERT_EQ(::utimensat(AT_FDCWD, (bin() / "gemini").c_str(), times, 0), 0);
  EXPECT_TRUE(detect().gemini_cli);
  EXPECT_EQ(probes(first_log), 2);

  // So does another one found first on a changed search path, and one that
  // stops answering once replaced.
  fs::path other = home.home() / "otherbin";
  std::string other_log = (home.home() / "other.log").string();
  probe_script(other / "gemini", other_log);
  // Rewriting the login shell's answer changes the search path. The new folder comes first, so its
  // gemini is found ahead of the one already known.
  write_file(home.home() / "login-shell", "#!/bin/sh\necho '" + other.string() + ":" + bin().string() + "'\n");
  EXPECT_TRUE(detect().gemini_cli);
  EXPECT_EQ(probes(other_log), 1);
  fs::remove(other / "gemini");
  // The replacement sits at the same path, so a success kept by path alone would wrongly survive
  // here.
  write_script(other / "gemini", "exit 1\n");
  EXPECT_FALSE(detect().gemini_cli);
  fs::remove_all(other);
  EXPECT_TRUE(detect().gemini_cli);
  // Back to the first gemini, whose kept answer is still good: its log holds the first probe and
  // the one after the time change, and no third.
  EXPECT_EQ(probes(first_log), 2);
  EXPECT_EQ(run_sync(call_command(app, "detect_available_agents", Json::object())).value["geminiCli"], true);
}

// A first probe slower than the bound (a cold start) is no answer: it is
// asked again at the next need once the retry interval has passed, and then
// finds the assistant; a success is kept.
TEST_F(Detection, ATimedOutProbeIsAskedAgainAfterTheRetryInterval) {
  std::string log = (home.home() / "probes.log").string();
  std::string marker = (home.home() / "started-once").string();
  // The first run leaves the marker and then hangs until it is killed; later runs see the marker
  // and answer. The marker must be made before the sleep, since nothing after it would run.
  write_script(bin() / "gemini", "echo probed >> '" + log + "'\n"
                                 "if [ ! -e '" + marker + "' ]; then : > '" + marker + "'; exec sleep 1000; fi\n"
                                 "[ \"$1\" = --version ] && echo 1.0\n");
  auto probes = [&] {
    // Reads the log without asking whether it exists, so it may be called only after a first
    // probe.
    std::string text = quenza::testing::read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  quenza::testing::ScopedEnv env;
  EXPECT_FALSE(detect().gemini_cli);
  EXPECT_EQ(probes(), 1);
  // Within the interval the failure stands and nothing is started.
  EXPECT_FALSE(detect().gemini_cli);
  EXPECT_EQ(probes(), 1);
  // The interval has passed: asked again, found, and kept.
  env.set("QUENZA_PROBE_RETRY_MS", "0");
  EXPECT_TRUE(detect().gemini_cli);
  // With the interval at 0, a success that was not kept would be probed again here and the count
  // below would be 3.
  EXPECT_TRUE(detect().gemini_cli);
  EXPECT_EQ(probes(), 2);
}

TEST_F(Detection, GeminiRunnerListsTheFourGoogleRows) {
  // Prints nothing: the exit status of 0 is enough for the probe to succeed.
  write_script(bin() / "gemini", "exit 0\n");
  auto outcome = run_sync(call_command(app, "list_available_models", Json::object()));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  std::vector<std::string> got;
  for (const Json& m : outcome.value) {
    EXPECT_EQ(m["badge"], "Google");
    EXPECT_EQ(m["provider"], "google");
    got.push_back(m["id"]);
  }
  // The order is checked too. With no key stored, these rows come from the gemini runner alone.
  EXPECT_EQ(got, (std::vector<std::string>{"gemini-2.0-flash", "gemini-2.5-flash",
                                           "gemini-1.5-pro", "gemini-2.5-pro"}));
  EXPECT_EQ(dump_json(outcome.value[0]),
            R"({"id":"gemini-2.0-flash","name":"Gemini 2.0 Flash","badge":"Google","description":"Fast Google Gemini model.","provider":"google"})");
}

TEST(CheckBin, HomeUnsetMeansWorkingDirectory) {
  TempDir dir;
  write_file(dir / ".local" / "bin" / "ollama", "");
  // Copied into a string because the pointer from getenv may not stay valid once the variable is
  // changed.
  std::optional<std::string> home = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
  auto cwd = fs::current_path();
  // Points at a folder that does not exist, so a claude installed on the machine cannot make the
  // second check fail.
  setenv("QUENZA_SYSTEM_BIN_DIRS", (dir / "none").c_str(), 1);
  unsetenv("HOME");
  // Without HOME the lookup of .local/bin becomes relative, so the working directory has to be the
  // one holding the file.
  fs::current_path(dir.path());
  EXPECT_TRUE(check_bin("ollama"));
  EXPECT_FALSE(check_bin("claude"));
  // The checks above use EXPECT and not ASSERT, so the directory and variables are put back even
  // when one fails.
  fs::current_path(cwd);
  if (home) setenv("HOME", home->c_str(), 1);
  unsetenv("QUENZA_SYSTEM_BIN_DIRS");
}

TEST(AvailableAgents, RunnerStandsInForKey) {
  struct Case { const char* name; ProviderContext context; const char* want; };
  ProviderKeys none;
  ProviderKeys openai;
  openai.openai_api_key = "k";
  // The first three members mirror the runners; the last three say whether a provider is usable by
  // key or runner. The claude runner gives anthropic and the gemini runner gives google, but no
  // runner stands in for openai, which stays false even with all three.
  const Case cases[] = {
      {"claude runner only", context_from(none, true, false, false),
       R"({"claudeCli":true,"geminiCli":false,"ollamaCli":false,"openai":false,"anthropic":true,"google":false})"},
      {"nothing", context_from(none, false, false, false),
       R"({"claudeCli":false,"geminiCli":false,"ollamaCli":false,"openai":false,"anthropic":false,"google":false})"},
      {"all runners, no key", context_from(none, true, true, true),
       R"({"claudeCli":true,"geminiCli":true,"ollamaCli":true,"openai":false,"anthropic":true,"google":true})"},
      {"openai key", context_from(openai, false, false, false),
       R"({"claudeCli":false,"geminiCli":false,"ollamaCli":false,"openai":true,"anthropic":false,"google":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(available_agents(c.context)), c.want);
  }
}

TEST(Catalog, RowsAsListed) {
  ASSERT_EQ(model_catalog().size(), 14u);
  // The row is taken by position, so inserting or moving rows above it breaks this check.
  const CatalogDef& haiku = model_catalog()[5];
  EXPECT_EQ(haiku.description, "Fastest Claude \u2014 great for quick answers.");
  EXPECT_EQ(haiku.cli_model, "haiku");
  int heavy = 0;
  // Adds a flag per row: 9 of the 14 are heavy. The routes group models by weight, so a changed
  // flag also shifts their order.
  for (const CatalogDef& row : model_catalog()) heavy += row.heavy;
  EXPECT_EQ(heavy, 9);
  // The first row has no model name for a runner, unlike haiku above.
  EXPECT_EQ(model_catalog()[0].cli_model, std::nullopt);
}

TEST(Resolution, AutoRotationAndRoutes) {
  LogCapture log;
  // The counter picks the starting row: with five OpenAI rows, 1 % 5 = 1, so the list starts at
  // the second and gpt-4o-mini wraps round to the end. The log counts from one, hence "2/5".
  AUTO_MODE_RR.store(1);
  auto list = resolve_model_candidates("auto", {}, openai_only());
  EXPECT_EQ(ids(list), (std::vector<std::string>{"gpt-4.1-mini", "gpt-4o", "gpt-4.1", "o3-mini", "gpt-4o-mini"}));
  EXPECT_EQ(AUTO_MODE_RR.load(), 2u);
  // Fast moves the light models to the front and Deep the heavy ones, each group keeping its
  // rotated order. o3-mini goes with the heavy group despite its name.
  EXPECT_EQ(ids(prefer_route_candidates(list, RouteKind::Fast)),
            (std::vector<std::string>{"gpt-4.1-mini", "gpt-4o-mini", "gpt-4o", "gpt-4.1", "o3-mini"}));
  EXPECT_EQ(ids(prefer_route_candidates(list, RouteKind::Deep)),
            (std::vector<std::string>{"gpt-4o", "gpt-4.1", "o3-mini", "gpt-4.1-mini", "gpt-4o-mini"}));
  EXPECT_EQ(log.text(),
            "Auto Mode → GPT-4.1 Mini (2/5)\n"
            "Smart route → Fast preferred, trying GPT-4.1 Mini first\n"
            "Smart route → Deep preferred, trying GPT-4o first\n");
}

TEST(Resolution, NothingUsableLeavesCounterAndLog) {
  LogCapture log;
  // A start value other than 0 would show a reset as well as an increment.
  AUTO_MODE_RR.store(7);
  ProviderContext none = context_from({}, false, false, false);
  EXPECT_TRUE(resolve_model_candidates("auto", {}, none).empty());
  EXPECT_TRUE(prefer_route_candidates({}, RouteKind::Fast).empty());
  EXPECT_EQ(AUTO_MODE_RR.load(), 7u);
  EXPECT_EQ(log.text(), "");
}

TEST(Resolution, CatalogAndCustomIds) {
  ProviderKeys anthropic;
  anthropic.anthropic_api_key = "k";
  auto runner = context_from({}, true, false, false);
  auto both = context_from(anthropic, true, false, false);
  auto with_ollama = context_from({}, true, false, true);
  // Dereferenced at once, so this text must parse; it also shows that a null description is
  // accepted.
  auto custom = *parse_custom_models(
      R"([{"id":"local-llama","name":"Llama","provider":"ollama","modelId":"llama3"},
          {"id":"odd","name":"Odd","provider":"openai","modelId":"gpt-x","description":null}])");

  struct Case { const char* name; std::string mode; ProviderContext context; std::vector<ModelCandidate> want; };
  // With both key and runner the key wins, which turns the short name "opus" into the full model
  // id. Only the exact text "auto" means auto mode; "Auto" and "auto " are looked up as ids and
  // match nothing. A custom model named by id is returned even when its provider is not usable.
  const Case cases[] = {
      {"opus via runner", "claude-3-opus", runner, {{"claude-3-opus", "claude", "opus", "Claude 3 Opus", true, true}}},
      {"opus via key", "claude-3-opus", both, {{"claude-3-opus", "anthropic", "claude-3-opus-20240229", "Claude 3 Opus", false, true}}},
      {"gemini unusable", "gemini-2.5-flash", both, {}},
      {"capital Auto", "Auto", both, {}},
      {"auto with space", "auto ", both, {}},
      {"custom by id without runner", "local-llama", runner, {{"local-llama", "ollama", "llama3", "Llama", true, true}}},
      {"openai custom by id", "odd", runner, {{"odd", "openai", "gpt-x", "Odd", true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_model_candidates(c.mode, custom, c.context), c.want);
  }

  // Starting from 0 keeps the list unrotated, so the custom model stands last.
  AUTO_MODE_RR.store(0);
  auto auto_list = resolve_model_candidates("auto", custom, with_ollama);
  ASSERT_EQ(auto_list.size(), 6u);  // five claude rows, then the ollama model
  EXPECT_EQ(auto_list.back().id, "local-llama");
  AUTO_MODE_RR.store(0);
  // Auto mode is stricter than a lookup by id: without the ollama runner the custom model is left
  // out. The custom openai model is missing from both lists.
  EXPECT_EQ(resolve_model_candidates("auto", custom, runner).size(), 5u);
}

TEST(CustomModels, WholeTextReadableOrNothing) {
  struct Case { const char* name; const char* text; std::optional<std::size_t> count; };
  // One bad entry discards the whole list, even after a good one. Unknown members and surrounding
  // white space are accepted; repeated members and text after the array are not.
  const Case cases[] = {
      {"complete", R"([{"id":"a","name":"A","provider":"ollama","modelId":"m","extra":5}] )", 1},
      {"description text", R"([{"id":"a","name":"A","provider":"p","modelId":"m","description":"d"}])", 1},
      {"missing modelId", R"([{"id":"a","name":"A","provider":"p","modelId":"m"},{"id":"b","name":"B","provider":"p"}])", std::nullopt},
      {"duplicate member", R"([{"id":"a","id":"b","name":"A","provider":"p","modelId":"m"}])", std::nullopt},
      {"wrong type", R"([{"id":1,"name":"A","provider":"p","modelId":"m"}])", std::nullopt},
      {"wrong description type", R"([{"id":"a","name":"A","provider":"p","modelId":"m","description":3}])", std::nullopt},
      {"trailing text", R"([] x)", std::nullopt},
      {"not an array", R"({"id":"a"})", std::nullopt},
      {"empty", "", std::nullopt},
      {"empty array", " [] \n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_custom_models(c.text);
    // Comparing optionals keeps an unreadable text (no value) apart from a readable empty array
    // (0).
    EXPECT_EQ(parsed ? std::optional<std::size_t>(parsed->size()) : std::nullopt, c.count);
  }
}

// Ten threads of 100 calls must add exactly 1000. A separate load and store would lose steps when
// two threads read the same value.
TEST(Resolution, ConcurrentAutoAdvancesCounterExactly) {
  AUTO_MODE_RR.store(0);
  auto context = openai_only();
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) resolve_model_candidates("auto", {}, context);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(AUTO_MODE_RR.load(), 1000u);
}
