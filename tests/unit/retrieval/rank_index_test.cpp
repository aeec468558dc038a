#include <map>
#include <random>

#include <span>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "retrieval/rag.hpp"
#include "retrieval/rank_index.hpp"
#include "retrieval/ranking.hpp"
#include "support/async.hpp"
#include "support/command_env.hpp"
#include "util/hash.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

using namespace quenza::testing;

// A generated project: words made of syllables with a Zipf-like spread, so
// most words are rare and most rows share no word with a question; plus
// plurals, typos, non-ASCII words, stop words, underscored path words and
// project folders.
class Generator {
 public:
  explicit Generator(unsigned seed) : m_rng(seed) {
    static const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sta", "ver", "din", "po", "qua", "tes", "ban"};
    for (int i = 0; i < 900; ++i) {
      std::string w;
      for (int s = 0, n = 2 + i % 3; s < n; ++s) w += kSyllables[pick(std::size(kSyllables))];
      if (i % 53 == 0) w += "\xC3\xA9";
      if (i % 71 == 0) w = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3" + w;
      m_words.push_back(w);
    }
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_rng); }

  // A common word more often than a rare one.
  std::string word() {
    std::size_t i = pick(m_words.size());
    if (pick(2)) i = i * i / m_words.size();
    return m_words[i];
  }

  std::string text(std::size_t words) {
    static const char* kSeps[] = {" ", " ", " ", ", ", ". ", "\n", "/", " the ", " and ", "_"};
    std::string out;
    for (std::size_t i = 0; i < words; ++i) out += word() + kSeps[pick(std::size(kSeps))];
    return out;
  }

  std::string path() {
    static const char* kDirs[] = {"", "notes/", "docs/", "Projects\\", "src/", "projects/"};
    std::string dir = kDirs[pick(std::size(kDirs))];
    if (dir == "projects/") dir += word() + "-" + word() + "/";
    std::string name = word() + (pick(2) ? "_" + word() : "") + (pick(2) ? "-" + word() : "");
    return dir + name + (pick(3) ? ".md" : ".ts");
  }

  // A question: plain words, a plural, a typo, a path word, stop words only,
  // or a follow-up phrase.
  std::string question(const std::vector<RagChunkRow>& rows) {
    switch (pick(7)) {
      case 0: return "what about the?";
      case 1: return "what's this?";
      case 2: {
        std::string w = word();
        if (w.size() > 5) w[w.size() / 2] = 'x';
        return "how does " + w + " work with " + word();
      }
      case 3: return word() + "s and " + word();
      case 4: {
        // A word of a row's path, which its text may not hold as a token.
        std::string path = rows[pick(rows.size())].source_path;
        for (char& c : path)
          if (c == '_' || c == '-' || c == '/' || c == '.' || c == '\\') c = ' ';
        // Named twice, the path's words count twice.
        return pick(3) ? "show " + path : "show " + path + " then " + path;
      }
      case 5: return "explain the pdf " + word();
      default: return text(1 + pick(4));
    }
  }

  std::optional<std::string> vector() {
    switch (pick(6)) {
      case 0: return fmt::format("[{},{},{},{}]", pick(9) / 4.0, -(pick(5) / 3.0), pick(3), 0.5);
      case 1: return "[1,2]";
      case 2: return "not json";
      case 3: return "[0,0,0,0]";
      default: return std::nullopt;
    }
  }

 private:
  std::mt19937 m_rng;
  std::vector<std::string> m_words;
};

class RankIndex : public ::testing::Test {
 protected:
  // The embeddings endpoint on loopback for the test's lifetime: every
  // question gets the same 4-value vector.
  struct QueryVector {
    QueryVector() {
      server.on("POST", "/v1/embeddings",
                FakeAnswer{.body = R"({"data":[{"index":0,"embedding":[0.3,-0.2,0.9,0.1]}]})"});
      setenv("QUENZA_OPENAI_BASE_URL", server.base_url().c_str(), 1);
      net::reload_endpoints_for_tests();
    }
    ~QueryVector() { unsetenv("QUENZA_OPENAI_BASE_URL"), net::reload_endpoints_for_tests(); }
    FakeHttpServer server;
  };

  void SetUp() override {
    m_env.app().manage(std::make_shared<RecentImportsState>());
    m_env.app().manage(std::make_shared<RetrievalIndexState>());
    m_env.add_project("p1");
    m_pool = run_sync(get_pool(m_env.app()));
  }

  void store(const std::vector<RagChunkRow>& rows) {
    m_env.exec("BEGIN");
    auto st = m_env.db().prepare(
        "INSERT INTO rag_chunks (id, project_id, source, source_path, heading, content, embedding_json, updated_at) "
        "VALUES ($1, 'p1', $2, $3, $4, $5, $6, $7)");
    for (const RagChunkRow& r : rows) {
      const int n = m_next++;
      st.reset();
      st.bind_all("r" + std::to_string(n), r.source, r.source_path, r.heading, r.content, r.embedding_json,
                  fmt::format("2026-01-01 00:{:02}:{:02}", n / 60 % 60, n % 60));
      st.run();
    }
    m_env.exec("COMMIT");
  }

  std::shared_ptr<const ProjectRankIndex> index() {
    return run_sync(project_rank_index(m_env.app(), m_pool, "p1", false));
  }

  struct Settings {
    std::size_t max_hits = 8;
    std::size_t max_chars = 100000;
    double min_score = 0.01;
    bool skip_embeddings = true;
    bool fill = false;
    bool require = false;
  };

  // Retrieval settings drawn from the generator, the minimum score from `min_scores`.
  static Settings random_settings(Generator& gen, std::span<const double> min_scores) {
    Settings s;
    s.max_hits = 1 + gen.pick(12);
    s.max_chars = 500 + gen.pick(20000);
    s.min_score = min_scores[gen.pick(min_scores.size())];
    s.skip_embeddings = gen.pick(2);
    s.fill = gen.pick(3) == 0;
    s.require = gen.pick(3) == 0;
    return s;
  }

  static std::string settings_text(const Settings& s) {
    return fmt::format("hits {} chars {} min {} skip {} fill {} require {}", s.max_hits, s.max_chars, s.min_score,
                       s.skip_embeddings, s.fill, s.require);
  }

  RagRetrieval full_scan(const std::string& query, const Settings& s) {
    auto rows = m_rows ? *m_rows : run_sync(fetch_project_chunks(m_pool, "p1"));
    return run_sync(score_and_format(m_env.app(), "p1", query, std::move(rows), s.max_hits, s.max_chars, s.min_score,
                                     s.skip_embeddings, s.fill, s.require));
  }
  RagRetrieval ranked(std::shared_ptr<const ranking::ChunkSource> chunks, const std::string& query,
                      const Settings& s) {
    return run_sync(rank_chunks(m_env.app(), "p1", query, std::move(chunks), s.max_hits, s.max_chars, s.min_score,
                                s.skip_embeddings, s.fill, s.require));
  }
  RagRetrieval indexed(const std::string& query, const Settings& s) { return ranked(index(), query, s); }
  // Whether the full scan selected anything.
  bool expect_same(const std::string& query, const Settings& s) {
    RagRetrieval want = full_scan(query, s);
    RagRetrieval got = indexed(query, s);
    EXPECT_EQ(got.context, want.context);
    EXPECT_EQ(citations_json(got.citations).dump(), citations_json(want.citations).dump());
    return !want.context.empty();
  }

  QueryVector m_vector;
  KnowledgeEnv m_env;
  DbPool m_pool;
  std::optional<std::vector<RagChunkRow>> m_rows;  // the stored rows, read once
  int m_next = 0;
};

// Generated projects and questions: the index ranks exactly as the full
// scan (block and citations, order and scores), with and without vectors
// and re-rank, recent files and follow-ups, ties and repeated contents; one
// project of a few thousand chunks, where the vectors are parsed by several
// threads.
TEST_F(RankIndex, RanksExactlyAsTheFullScan) {
  const char* kSources[] = {"memory", "company_kb", "code"};
  std::size_t compared = 0, with_context = 0;
  struct Project {
    unsigned seed;
    int chunks, questions;
  };
  for (const Project& project : {Project{1, 500, 75}, Project{2, 2500, 50}, Project{3, 500, 75}}) {
    const unsigned seed = project.seed;
    m_env.exec("DELETE FROM rag_chunks");
    m_env.app().state<RecentImportsState>().by_project.clear();
    Generator gen(seed);
    std::vector<RagChunkRow> rows;
    for (int i = 0; i < project.chunks; ++i) {
      if (i > 0 && gen.pick(8) == 0) {
        // The same content again, under its own or another path.
        RagChunkRow copy = rows[gen.pick(rows.size())];
        if (gen.pick(2)) copy.source_path = gen.path();
        copy.embedding_json = gen.vector();
        rows.push_back(copy);
        continue;
      }
      rows.push_back({kSources[gen.pick(3)], gen.path(), gen.pick(4) ? gen.text(1 + gen.pick(3)) : "",
                      gen.text(8 + gen.pick(50)), seed == 1 ? std::nullopt : gen.vector()});
    }
    store(rows);
    m_rows = run_sync(fetch_project_chunks(m_pool, "p1"));
    m_env.set_setting("openai_api_key", seed == 1 ? std::nullopt : std::optional<std::string>("sk-test"));
    for (int k = 0; k < project.questions; ++k) {
      if (k % 20 == 0) {
        // A fresh import of a few of the project's files.
        std::vector<std::string> names;
        for (int j = 0; j < 2; ++j) names.push_back(rows[gen.pick(rows.size())].source_path);
        if (k == 40) names.push_back("missing.pdf");
        record_recent_imports(m_env.app(), "p1", names);
      } else if (k % 20 == 10) {
        // None recorded: the latest stored files count as the recent ones.
        m_env.app().state<RecentImportsState>().by_project.clear();
      }
      const std::string query = gen.question(rows);
      // A minimum of 0 selects rows of score 0 too: every row is scored.
      const double kMinScores[] = {0.01, 1.5, 8.0, 0.01, 1.5, 8.0, 0.01, 0.0};
      const Settings s = random_settings(gen, kMinScores);
      SCOPED_TRACE(fmt::format("seed {} question {} '{}' {}", seed, k, query, settings_text(s)));
      with_context += expect_same(query, s) ? 1 : 0;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 200u);
  // Most questions select something: the comparison is not of empty results.
  EXPECT_GT(with_context, compared / 2);
}

// Writes of the chunk writers between two questions (paths of two sources
// replaced, removed and added, some paths shared by both sources, vectors
// taken over, sent, refused and unreadable) update the kept index instead
// of reading the project again, round after round: in place when no
// question holds it, else a copy, and the question holding the old one
// still ranks the old rows. The updated index ranks exactly as one read
// fresh and as the full scan. A write by anything else has the project read
// whole.
TEST_F(RankIndex, AnUpdatedIndexRanksAsAFreshOneAndAsTheFullScan) {
  Generator gen(4);
  m_env.set_setting("openai_api_key", "sk-test");
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) paths.push_back(gen.path());
  std::vector<RagChunkRow> stored;
  for (int i = 0; i < 500; ++i)
    stored.push_back({i % 7 == 0 ? "code" : "memory", paths[gen.pick(paths.size())], gen.text(1 + gen.pick(3)),
                      gen.text(8 + gen.pick(40)), gen.vector()});
  store(stored);
  auto drafts_at = [&](const std::string& source, const std::string& path, std::vector<ChunkDraft>& out) {
    const std::string heading = gen.text(1 + gen.pick(2));
    for (std::size_t k = 0, n = 1 + gen.pick(3); k < n; ++k) {
      std::string content = gen.text(8 + gen.pick(40));
      out.push_back({source, path, heading, content, content_hash(content), static_cast<std::int64_t>(k)});
    }
  };
  // The company knowledge through `upsert_chunks`, which replaces only the
  // paths whose drafts differ.
  std::map<std::string, std::vector<ChunkDraft>> company;
  auto add_company = [&](const std::string& path) { drafts_at("company_kb", path, company[path]); };
  for (int i = 0; i < 25; ++i) add_company(paths[gen.pick(paths.size())]);
  auto upsert_company = [&](bool embed) {
    std::vector<ChunkDraft> all;
    for (const auto& [path, drafts] : company) all.insert(all.end(), drafts.begin(), drafts.end());
    run_sync(upsert_chunks(m_env.app(), "p1", "company_kb", std::move(all), embed));
  };
  upsert_company(true);
  EXPECT_FALSE(index()->updated());

  std::size_t compared = 0, with_context = 0;
  for (int round = 0; round < 3; ++round) {
    // In the second round a question holds the index through the writes.
    const ProjectRankIndex* before = index().get();
    std::shared_ptr<const ProjectRankIndex> held = round == 1 ? index() : nullptr;
    const std::vector<RagChunkRow> held_rows = run_sync(fetch_project_chunks(m_pool, "p1"));
    // Memory: paths replaced, removed (no drafts left) and added.
    std::vector<std::string> replaced;
    std::vector<ChunkDraft> drafts;
    for (int j = 0; j < 4; ++j) {
      replaced.push_back(paths[gen.pick(paths.size())]);
      if (j % 2 == 0) drafts_at("memory", replaced.back(), drafts);
    }
    drafts_at("memory", gen.path(), drafts);
    run_sync(replace_chunk_paths(m_env.app(), "p1", "memory", replaced, std::move(drafts), round != 1));
    // Company knowledge: one path gone, one changed, one added.
    company.erase(company.begin());
    company.begin()->second.clear();
    add_company(company.begin()->first);
    add_company(gen.path());
    upsert_company(round != 2);
    // Rows only added, to a path that other rows share.
    std::vector<ChunkDraft> added;
    drafts_at("code", paths[gen.pick(paths.size())], added);
    run_sync(insert_chunk_drafts(m_env.app(), "p1", std::move(added), true));

    std::shared_ptr<const ProjectRankIndex> updated = index();
    ASSERT_TRUE(updated->updated()) << "round " << round;
    EXPECT_EQ(updated.get() == before, held == nullptr) << "round " << round;
    m_rows = run_sync(fetch_project_chunks(m_pool, "p1"));
    auto fresh = std::make_shared<const ProjectRankIndex>(*m_rows);
    ASSERT_EQ(updated->rows().size(), m_rows->size());
    if (held) {
      auto old = std::make_shared<const ProjectRankIndex>(held_rows);
      ASSERT_EQ(held->rows().size(), held_rows.size());
      for (int k = 0; k < 10; ++k) {
        const std::string query = gen.question(held_rows);
        Settings s;
        SCOPED_TRACE(fmt::format("held index, question '{}'", query));
        RagRetrieval want = ranked(old, query, s);
        RagRetrieval got = ranked(held, query, s);
        EXPECT_EQ(got.context, want.context);
        EXPECT_EQ(citations_json(got.citations).dump(), citations_json(want.citations).dump());
      }
    }
    for (int k = 0; k < 40; ++k) {
      if (k % 20 == 0) {
        record_recent_imports(m_env.app(), "p1", {(*m_rows)[gen.pick(m_rows->size())].source_path});
      } else if (k % 20 == 10) {
        m_env.app().state<RecentImportsState>().by_project.clear();
      }
      const std::string query = gen.question(*m_rows);
      const double kMinScores[] = {0.01, 1.5, 8.0, 0.0};
      const Settings s = random_settings(gen, kMinScores);
      SCOPED_TRACE(fmt::format("round {} question {} '{}' {}", round, k, query, settings_text(s)));
      with_context += expect_same(query, s) ? 1 : 0;
      RagRetrieval want = ranked(fresh, query, s);
      RagRetrieval got = indexed(query, s);
      EXPECT_EQ(got.context, want.context);
      EXPECT_EQ(citations_json(got.citations).dump(), citations_json(want.citations).dump());
      ++compared;
    }
  }
  EXPECT_GT(with_context, compared / 2);

  m_env.exec("DELETE FROM rag_chunks WHERE source = 'code'");
  EXPECT_FALSE(index()->updated());
}

// The kept index serves the next question while the knowledge is
// unchanged; any change of the chunks (a rebuild of the same size within
// the same second, a deletion) is seen by the next question.
TEST_F(RankIndex, ChangedChunksAreSeenByTheNextQuestion) {
  auto drafts = [](const std::string& content) {
    return std::vector<ChunkDraft>{{"memory", "notes/plan.md", "Plan", content, "", 0},
                                   {"memory", "notes/other.md", "Other", "unrelated words", "", 0}};
  };
  run_sync(upsert_chunks(m_env.app(), "p1", "memory", drafts("the zebra migration"), false));
  Settings s;
  auto holds = [&](const std::string& word) { return indexed(word, s).context.find(word) != std::string::npos; };
  auto first = index();
  EXPECT_EQ(index(), first);
  EXPECT_TRUE(holds("zebra"));
  EXPECT_FALSE(holds("giraffe"));

  run_sync(upsert_chunks(m_env.app(), "p1", "memory", drafts("the giraffe migration"), false));
  EXPECT_NE(index(), first);
  EXPECT_FALSE(holds("zebra"));
  EXPECT_TRUE(holds("giraffe"));
  expect_same("giraffe", s);

  // With no import recorded, a follow-up asks about the newest stored
  // files: a file stored since the last question is one of them.
  run_sync(upsert_chunks(m_env.app(), "p1", "company_kb",
                         {{"company_kb", "kb/fresh.md", "Fresh", "a fresh note", "", 0}}, false));
  EXPECT_NE(indexed("what's this?", s).context.find("kb/fresh.md"), std::string::npos);
  expect_same("what's this?", s);

  // A deletion by another module, outside the chunk writers.
  m_env.exec("DELETE FROM rag_chunks WHERE source_path = 'notes/plan.md'");
  EXPECT_FALSE(holds("giraffe"));
}

// How many rows hold a word, its plural or its singular: the document
// frequency of the rarity, kept with the rows through an update.
TEST_F(RankIndex, RowsHoldingFollowTheRows) {
  run_sync(upsert_chunks(m_env.app(), "p1", "memory",
                         {{"memory", "notes/a.md", "Zebras", "the zebra migration", "", 0},
                          {"memory", "notes/b.md", "", "zebras crossed the river", "", 0},
                          {"memory", "notes/c.md", "", "unrelated words", "", 0}},
                         false));
  auto first = index();
  EXPECT_EQ(first->rows_holding("zebra"), 2u);
  EXPECT_EQ(first->rows_holding("zebras"), 2u);
  EXPECT_EQ(first->rows_holding("river"), 1u);
  EXPECT_EQ(first->rows_holding("giraffe"), 0u);
  run_sync(replace_chunk_paths(m_env.app(), "p1", "memory", {"notes/b.md"},
                               {{"memory", "notes/b.md", "", "a giraffe by the river", "", 0}}, false));
  auto updated = index();
  EXPECT_TRUE(updated->updated());
  EXPECT_EQ(updated->rows_holding("zebra"), 1u);
  EXPECT_EQ(updated->rows_holding("giraffe"), 1u);
  EXPECT_EQ(updated->rows_holding("river"), 1u);
}

// A re-index leaves the project's index built for its new rows, and the
// memory step alone brings a kept one up to date: the next question finds
// it ready and ranks the new rows.
TEST_F(RankIndex, AReindexLeavesTheIndexReadyForTheNextQuestion) {
  const std::filesystem::path memory = m_env.default_memory_dir("p1");
  write_file(memory / "plan.md", "# Plan\n\nThe zebra migration starts in May.\n");
  write_file(memory / "other.md", "# Other\n\nUnrelated words about rivers.\n");
  auto& state = m_env.app().state<RetrievalIndexState>();
  auto changes = [&] {
    auto read = [](sql::Connection& db) { return project_chunk_changes(db, "p1"); };
    return run_sync(m_pool.with(std::move(read)));
  };
  run_sync(reindex_project_rag(m_env.app(), "p1"));
  auto built = state.find("p1", changes(), RetrievalIndexState::Clock::now());
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->rows().size(), 2u);
  EXPECT_EQ(index(), built);
  built.reset();

  write_file(memory / "plan.md", "# Plan\n\nThe giraffe migration starts in June.\n");
  run_sync(index_project_memory_rag(m_env.app(), "p1"));
  auto updated = state.find("p1", changes(), RetrievalIndexState::Clock::now());
  ASSERT_NE(updated, nullptr);
  EXPECT_TRUE(updated->updated());
  EXPECT_EQ(updated->rows_holding("giraffe"), 1u);
  EXPECT_EQ(updated->rows_holding("zebra"), 0u);
  expect_same("giraffe", Settings{});
}

// A question that does not build kept an index of no rows; the chat's next
// question still rebuilds the project's knowledge once and finds its files.
TEST_F(RankIndex, AnEmptyKeptIndexStillGetsTheOneRebuild) {
  write_file(m_env.default_memory_dir("p1") / "plan.md", "# Plan\n\nThe zebra migration starts in May.\n");
  EXPECT_TRUE(run_sync(project_rank_index(m_env.app(), m_pool, "p1", false))->rows().empty());
  auto built = run_sync(project_rank_index(m_env.app(), m_pool, "p1", true));
  ASSERT_FALSE(built->rows().empty());
  EXPECT_EQ(run_sync(project_rank_index(m_env.app(), m_pool, "p1", true)), built);
  EXPECT_NE(indexed("zebra", Settings{}).context.find("zebra migration"), std::string::npos);
}

TEST(RetrievalIndexState, DropsIndexesUnusedForTenMinutes) {
  using namespace std::chrono_literals;
  RetrievalIndexState state;
  auto t0 = RetrievalIndexState::Clock::time_point{} + 1h;
  auto index = std::make_shared<ProjectRankIndex>(std::vector<RagChunkRow>{});
  state.keep("a", 1, index, t0);
  state.keep("b", 1, index, t0);
  EXPECT_EQ(state.find("a", 2, t0 + 1min), nullptr);  // written since
  EXPECT_EQ(state.find("a", 1, t0 + 9min), index);    // used again
  EXPECT_EQ(state.find("a", 1, t0 + 18min), index);
  EXPECT_EQ(state.size(), 1u);  // b was not asked about
  EXPECT_EQ(state.drop_unused(t0 + 28min), 1u);
  EXPECT_EQ(state.size(), 0u);
}

}  // namespace
}  // namespace quenza
