// The candidate runner with the fake runner on the search path: how long a
// runner's line takes to reach an /events frame, and how fast 10,000 short
// lines go through to the emitter; a whole chat turn on a project of 20,000
// chunks from the command's arrival at the bridge to the runner's start, and
// the child processes a turn starts; and a turn over real documents from the
// call to its citations and to its end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/hooks.hpp"
#include "chat/runner.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "commands/registry.hpp"
#include "fakes/fake_http.hpp"
#include "fakes/fake_runner.hpp"
#include "net/endpoints.hpp"
#include "retrieval/rag.hpp"
#include "retrieval/rank_index.hpp"
#include "shell/app.hpp"
#include "shell/bridge_server.hpp"
#include "shell/path_env.hpp"
#include "shell/process.hpp"
#include "support/app_process.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "util/test_seams.hpp"

using namespace quenza;
namespace fs = std::filesystem;

namespace {

struct Setup {
  testing::TempHome home;
  App app;
  testing::ScopedEnv env;
  std::unique_ptr<testing::RunnerSearchEnv> search;

  explicit Setup(const std::string& scenario) {
    auto c = sql::Connection::open(db_path(app));
    apply_migrations(c);
    fs::path bin = home.home() / "bin";
    search = std::make_unique<testing::RunnerSearchEnv>(home.home(), bin);
    testing::install_fake_runners(bin);
    env.set("FAKE_RUNNER_DIR", home.home().string());
    env.set("FAKE_RUNNER_SCENARIO", scenario);
    fix_path_env();
  }

  RunnerInput input(const std::string& conversation) const {
    RunnerInput in;
    in.candidates = {ModelCandidate{"claude:haiku", "claude", "haiku", "Claude Haiku", true, false}};
    in.conversation_id = conversation;
    in.prompt = "bench";
    in.project_id = "p1";
    in.question = "bench question";
    in.model_mode = "auto";
    in.skip_cache = true;
    return in;
  }
};

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// From the runner's write of a stamped line to the frame on /events.
static void BM_RunnerLineToEventsFrame(benchmark::State& state) {
  Setup setup("stamp");
  Runtime::get().start_workers();
  BridgeServer server(setup.app);
  server.bind();
  server.start();
  testing::BridgeClient client(server.port(), server.secret());
  auto events = client.connect_events();
  events->listen("claude-chunk-b1");
  for (auto _ : state) {
    spawn_detached(run_candidates(setup.app, setup.input("b1")), "bench runner");
    Json frame = events->receive();
    std::int64_t received = wall_ns();
    std::string line = frame["payload"].get<std::string>();
    std::int64_t written = std::stoll(line.substr(6));
    state.SetIterationTime(static_cast<double>(received - written) / 1e9);
  }
}
BENCHMARK(BM_RunnerLineToEventsFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

// 10,000 short lines through the runner to a counting emitter.
static void BM_RunnerTenThousandLines(benchmark::State& state) {
  Setup setup("many-lines");
  setup.env.set("FAKE_RUNNER_LINES", "10000");
  std::atomic<std::size_t> chunks{0};
  setup.app.set_emitter([&chunks](const std::string& event, const Json&) {
    if (event.starts_with("claude-chunk-")) ++chunks;
  });
  for (auto _ : state) testing::run_sync(run_candidates(setup.app, setup.input("t1")));
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(chunks.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunnerTenThousandLines)->UseRealTime()->Unit(benchmark::kMillisecond);

namespace {

// A project of `chunks` stored chunks of about 1,000 characters over a
// vocabulary of 3,000 made-up words, and a conversation in it.
struct IndexedProject {
  testing::KnowledgeEnv env;
  testing::TempDir root;
  testing::RunnerSearchEnv search{root.path(), root.path() / "bin"};
  testing::ScopedEnv vars;
  testing::FakeHttpServer outside;  // OpenAI and market addresses: never a real service
  std::vector<std::string> words;

  explicit IndexedProject(std::size_t chunks) {
    for (const char* name : {"QUENZA_OPENAI_BASE_URL", "QUENZA_MARKET_BASE_URL"}) vars.set(name, outside.base_url());
    net::reload_endpoints_for_tests();
    install_hooks(env.app());
    env.app().manage(std::make_shared<RecentImportsState>());
    env.app().manage(std::make_shared<RetrievalIndexState>());  // kept between turns, as in the app
    testing::install_fake_runners(root.path() / "bin");
    fs::remove(root.path() / "bin" / "gemini");
    fs::remove(root.path() / "bin" / "ollama");
    vars.set("FAKE_RUNNER_DIR", root.path().string());
    vars.set("FAKE_RUNNER_SCENARIO", "stamp");
    fix_path_env();
    env.add_project("p1");
    env.exec("INSERT INTO conversations (id, project_id, title) VALUES ('c1', 'p1', 'Bench')");
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sta", "ver", "din", "po", "qua", "tes", "ban"};
    for (int i = 0; i < 3000; ++i)
      words.push_back(std::string(syllables[i % 12]) + syllables[(i / 12) % 12] + syllables[(i / 144) % 12]);
    env.exec("BEGIN");
    auto st = env.db().prepare(
        "INSERT INTO rag_chunks (id, project_id, source, source_path, chunk_index, heading, content, content_hash) "
        "VALUES (?1, 'p1', 'memory', ?2, ?3, ?4, ?5, '')");
    for (std::size_t c = 0; c < chunks; ++c) {
      std::string text;
      for (std::size_t w = c; text.size() < 1000; w = w * 7 + 3) text += words[w % words.size()] + " ";
      st.bind_all("k" + std::to_string(c), "docs/" + words[c % 300] + ".md", static_cast<std::int64_t>(c % 8),
                  words[c % 500], text);
      st.run();
      st.reset();
    }
    env.exec("COMMIT");
  }
};

}  // namespace

// From the chat turn's arrival at the bridge to the start of the runner (the
// fake claude stamps the time as it starts), with retrieval over 20,000
// chunks in between; and the child processes started per turn.
static void BM_ChatTurnArrivalToRunnerStart(benchmark::State& state) {
  IndexedProject project(20000);
  Runtime::get().start_workers();
  BridgeServer server(project.env.app());
  server.set_dispatch(call_command);  // the app's own command table
  server.bind();
  server.start();
  testing::BridgeClient client(server.port(), server.secret());
  auto events = client.connect_events();
  events->listen("claude-chunk-c1");
  events->listen("claude-done-c1");
  events->listen("claude-error-c1");
  std::size_t children_before = spawned_process_count();
  std::size_t turn = 0;
  for (auto _ : state) {
    // A new question each time, so no answer is replayed from the cache.
    Json args{{"projectId", "p1"},
              {"conversationId", "c1"},
              {"prompt", "How does " + project.words[turn * 11 % 3000] + " relate to " +
                             project.words[(turn * 17 + 5) % 3000] + " in turn " + std::to_string(turn) + "?"}};
    ++turn;
    std::int64_t arrived = wall_ns();
    client.post_ipc("chat_with_claude", args);
    std::int64_t started = 0;
    for (;;) {
      Json frame = events->receive(std::chrono::seconds(60));
      std::string event = frame.value("event", "");
      if (event == "claude-chunk-c1") {
        std::string line = frame["payload"].get<std::string>();
        if (line.starts_with("stamp ")) started = std::stoll(line.substr(6));
      } else if (!event.empty()) {
        break;
      }
    }
    if (started == 0) {
      state.SkipWithError("the runner never started");
      break;
    }
    state.SetIterationTime(static_cast<double>(started - arrived) / 1e9);
  }
  state.counters["children/turn"] = benchmark::Counter(
      static_cast<double>(spawned_process_count() - children_before) / static_cast<double>(std::max<std::size_t>(turn, 1)));
}
BENCHMARK(BM_ChatTurnArrivalToRunnerStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

namespace {

// A documentation project of real Markdown documents (the manual pages that
// the gemini package installs for the runner tests, about a hundred) in the
// project's memory folder, answered by a loopback OpenAI fake.
struct DocumentationProject {
  testing::KnowledgeEnv env;
  testing::TempDir root;
  testing::RunnerSearchEnv search{root.path(), root.path() / "bin"};
  testing::ScopedEnv vars;
  testing::FakeHttpServer provider;
  std::size_t documents = 0;

  DocumentationProject() {
    for (const char* name : {"QUENZA_OPENAI_BASE_URL", "QUENZA_MARKET_BASE_URL"}) vars.set(name, provider.base_url());
    net::reload_endpoints_for_tests();
    install_hooks(env.app());
    env.app().manage(std::make_shared<RecentImportsState>());
    // The app keeps each project's ranking index between questions; without
    // it every turn would read the whole index again.
    env.app().manage(std::make_shared<RetrievalIndexState>());
    fs::create_directories(root.path() / "bin");
    fix_path_env();
    provider.on("POST", "/v1/embeddings", testing::embedding_vectors);
    Json answer = {{"choices", Json::array({{{"message", {{"content", "From the manual: use the settings file."}}}}})}};
    provider.on("POST", "/v1/chat/completions", testing::FakeAnswer{.body = answer.dump()});
    env.add_project("p1");
    env.exec("INSERT INTO conversations (id, project_id, title) VALUES ('c1', 'p1', 'Docs')");
    env.set_setting("openai_api_key", "sk-bench");
    env.set_setting("agent_mode", "gpt-4o-mini");
    fs::path docs = fs::path(QUENZA_SOURCE_DIR) / "tests/agents/node_modules/@google/gemini-cli/bundle/docs";
    fs::path memory = env.default_memory_dir("p1");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(docs, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ".md") continue;
      fs::path target = memory / fs::relative(it->path(), docs);
      fs::create_directories(target.parent_path());
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
      ++documents;
    }
  }
};

// The app's own bridge over the project, with /events listening to `names`.
struct ServedBridge {
  BridgeServer server;
  std::unique_ptr<testing::BridgeClient> client;
  std::unique_ptr<testing::EventClient> events;

  ServedBridge(App& app, std::initializer_list<const char*> names) : server(app) {
    Runtime::get().start_workers();
    server.set_dispatch(call_command);
    server.bind();
    server.start();
    client = std::make_unique<testing::BridgeClient>(server.port(), server.secret());
    events = client->connect_events();
    for (const char* name : names) events->listen(name);
  }
};

// What the documentation questions ask about, in turn.
constexpr const char* kDocumentationTopics[] = {"trusted folders", "sandbox",    "checkpointing", "themes",
                                                "telemetry",       "extensions", "MCP servers",   "keyboard shortcuts",
                                                "memory",          "headless mode"};

}  // namespace

// From the chat turn's call at the bridge to the rag-citations frame and to
// the claude-done frame on /events, over the real documents with the
// loopback provider (the first turn, which indexes the folder, is not
// counted). The manual time is the one to citations; the counters give the
// median and the 90th percentile of both.
static void BM_ChatTurnToCitationsAndDone(benchmark::State& state) {
  DocumentationProject project;
  if (project.documents == 0) {
    state.SkipWithError("the gemini package's documents are not installed (scripts/bootstrap)");
    return;
  }
  ServedBridge bridge(project.env.app(), {"rag-citations-c1", "claude-done-c1", "claude-error-c1"});
  testing::BridgeClient& client = *bridge.client;
  auto& events = bridge.events;
  const auto& topics = kDocumentationTopics;
  std::vector<double> to_citations;
  std::vector<double> to_done;
  auto ask = [&](std::size_t n) -> bool {
    Json args{{"projectId", "p1"},
              {"conversationId", "c1"},
              {"prompt", fmt::format("How do I configure {} in the CLI settings (case {})?", topics[n % 10], n)}};
    auto asked = std::chrono::steady_clock::now();
    client.post_ipc("chat_with_claude", args);
    std::optional<double> cited;
    for (;;) {
      Json frame = events->receive(std::chrono::seconds(60));
      std::string event = frame.value("event", "");
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
      if (event == "rag-citations-c1") cited = ms;
      if (event == "claude-done-c1" && cited) {
        to_citations.push_back(*cited);
        to_done.push_back(ms);
        return true;
      }
      if (event.empty() || event == "claude-error-c1" || event == "claude-done-c1") return false;
    }
  };
  if (!ask(1000)) {
    state.SkipWithError("the first turn failed");
    return;
  }
  to_citations.clear();
  to_done.clear();
  std::size_t turn = 0;
  for (auto _ : state) {
    if (!ask(turn++)) {
      state.SkipWithError("a turn failed");
      break;
    }
    state.SetIterationTime(to_citations.back() / 1e3);
  }
  auto percentile = [](std::vector<double> v, std::size_t pct) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * pct / 100)];
  };
  state.counters["documents"] = static_cast<double>(project.documents);
  state.counters["citations_p50_ms"] = percentile(to_citations, 50);
  state.counters["citations_p90_ms"] = percentile(to_citations, 90);
  state.counters["done_p50_ms"] = percentile(to_done, 50);
  state.counters["done_p90_ms"] = percentile(to_done, 90);
}
BENCHMARK(BM_ChatTurnToCitationsAndDone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// From the chat turn's call at the bridge to its first answer chunk on
// /events, for a turn whose answer the Q&A cache keeps (a row written)
// beside the same turn with an answer too short to keep (no row), the two
// alternating in one run over the real documents with the loopback
// provider. Counters: the medians of both, their difference, and the rows
// the kept turns wrote (one each).
static void BM_ChatFirstChunkWithCacheWrite(benchmark::State& state) {
  DocumentationProject project;
  if (project.documents == 0) {
    state.SkipWithError("the gemini package's documents are not installed (scripts/bootstrap)");
    return;
  }
  project.provider.on("POST", "/v1/chat/completions", [](const testing::RecordedRequest& request) {
    const bool kept = request.body.find("kept answer") != std::string::npos;
    Json answer = {{"choices", Json::array({{{"message",
                                              {{"content", kept ? "From the manual: use the settings file in your home."
                                                                : "Use the settings file."}}}}})}};
    return testing::FakeAnswer{.body = answer.dump()};
  });
  ServedBridge bridge(project.env.app(), {"claude-chunk-c1", "claude-done-c1", "claude-error-c1"});
  testing::BridgeClient& client = *bridge.client;
  auto& events = bridge.events;
  const auto& topics = kDocumentationTopics;
  // The milliseconds to the first chunk, or none when the turn failed.
  auto ask = [&](std::size_t n, bool kept) -> std::optional<double> {
    Json args{{"projectId", "p1"},
              {"conversationId", "c1"},
              {"prompt", fmt::format("How do I configure {} in the CLI settings ({} answer, case {})?", topics[n % 10],
                                     kept ? "kept" : "short", n)}};
    auto asked = std::chrono::steady_clock::now();
    client.post_ipc("chat_with_claude", args);
    std::optional<double> first;
    for (;;) {
      Json frame = events->receive(std::chrono::seconds(60));
      std::string event = frame.value("event", "");
      if (event == "claude-chunk-c1" && !first)
        first = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
      if (event == "claude-done-c1") return first;
      if (event.empty() || event == "claude-error-c1") return std::nullopt;
    }
  };
  // The first turn indexes the folder; neither arm counts it.
  if (!ask(1000, false)) {
    state.SkipWithError("the first turn failed");
    return;
  }
  const std::int64_t rows_before = project.env.count("SELECT COUNT(*) FROM qa_cache");
  std::vector<double> with_write, without_write;
  std::size_t turn = 0;
  for (auto _ : state) {
    const bool kept = turn % 2 == 0;
    std::optional<double> ms = ask(turn++, kept);
    if (!ms) {
      state.SkipWithError("a turn failed");
      break;
    }
    (kept ? with_write : without_write).push_back(*ms);
    state.SetIterationTime(*ms / 1e3);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["first_chunk_with_write_ms"] = median(with_write);
  state.counters["first_chunk_without_write_ms"] = median(without_write);
  state.counters["difference_ms"] = median(with_write) - median(without_write);
  state.counters["rows_per_kept_turn"] =
      static_cast<double>(project.env.count("SELECT COUNT(*) FROM qa_cache") - rows_before) /
      static_cast<double>(std::max<std::size_t>(with_write.size(), 1));
}
BENCHMARK(BM_ChatFirstChunkWithCacheWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
