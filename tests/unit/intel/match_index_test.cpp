// The topic index against a plain scan of every topic row, scored step by
// step as the matching rules define it. Built without fused multiply-add,
// as the scoring itself is, so that both sides round alike.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "intel/context_intel.hpp"
#include "support/async.hpp"
#include "support/intel_env.hpp"
#include "util/text.hpp"

namespace quenza {
namespace {

using testing::IntelEnv;

struct Scanned {
  KnowledgeContext context;
  double score = 0;
};

// Every active topic of the organisation, one after another, in row order.
std::optional<Scanned> full_scan(sql::Connection& c, const std::string& org, const std::string& title,
                                 const std::string& body, const std::optional<Embedding>& embedding) {
  auto st = c.prepare(
      "SELECT id, org_id, name, aliases_json, summary, status, artifact_count, created_at, "
      "updated_at, embedding_json FROM contexts WHERE org_id = ?1 AND status = 'active' ORDER BY rowid");
  st.bind_all(org);
  std::optional<Scanned> best;
  while (st.step()) {
    KnowledgeContext topic = context_from_row(st);
    std::string names = topic.name + " ";
    for (std::size_t i = 0; i < topic.aliases.size(); ++i) names += (i > 0 ? " " : "") + topic.aliases[i];
    double t = lexical_overlap(title, names);
    double b = lexical_overlap(body, names);
    double s = topic.summary.empty() ? 0.0 : lexical_overlap(body, topic.summary) * 0.6 * 0.2;
    std::string topic_text = names + " " + topic.summary;
    double lexical = std::min(std::max(t, b * 0.85) * 0.55 + s, 1.0);
    lexical = std::min(lexical + domain_query_boost(title, topic_text), 1.0);
    lexical = std::min(lexical + domain_query_boost(body, topic_text), 1.0);
    std::optional<Embedding> centroid = parse_embedding(st.get_text(9));
    double score = lexical;
    if (embedding && centroid) {
      double cosine = 0, dot = 0, na = 0, nb = 0;
      if (!embedding->empty() && embedding->size() == centroid->size()) {
        for (std::size_t i = 0; i < centroid->size(); ++i) {
          double x = (*embedding)[i], y = (*centroid)[i];
          dot += x * y;
          na += x * x;
          nb += y * y;
        }
        if (na != 0 && nb != 0) cosine = dot / (std::sqrt(na) * std::sqrt(nb));
      }
      score = 0.35 * lexical + 0.65 * cosine;
    }
    std::string n = text::to_lower(topic.name);
    if (!n.empty() && (text::to_lower(title).find(n) != std::string::npos ||
                       text::to_lower(body).find(n) != std::string::npos))
      score = std::min(score + 0.12, 1.0);
    if (!best || score > best->score) best = Scanned{std::move(topic), score};
  }
  return best;
}

// With a floor the matcher gives the scan's answer when it reaches the
// floor, and nothing when it does not: at the floor of an import and at
// the scan's own score (a tie with the floor still answers).
void expect_same_from_floors(TopicMatcher& matcher, const std::string& title, const std::string& body,
                             const std::optional<Embedding>& embedding, const std::optional<Scanned>& want) {
  std::vector<double> floors = {0.52, 0.3};
  if (want) floors.push_back(want->score);
  for (double floor : floors) {
    std::optional<ContextMatch> got = matcher.best(title, body, embedding, floor);
    if (!want || want->score < floor) {
      EXPECT_FALSE(got) << floor << " | " << title << " | " << body;
      continue;
    }
    ASSERT_TRUE(got) << floor << " | " << title << " | " << body;
    EXPECT_EQ(got->context.id, want->context.id) << floor << " | " << title << " | " << body;
    EXPECT_EQ(got->score, want->score) << floor << " | " << title << " | " << body;
  }
}

// Words that share tokens, suffixes, keyword families, letter case and
// scripts, and names that occur inside other words.
const std::vector<std::string> kWords = {
    "budget", "Budgets", "vpn", "VPN", "policy", "policies", "leave", "pto", "hr", "three",
    "remote", "home", "incident", "login", "oauth", "sso", "meetings", "meeting", "booking",
    "studies", "class", "bus", "naïve", "Équipe", "日本", "work-from-home", "e.g.", "fin",
    "finance", "roadmap", "team", "q3", "a", "x", "ab", "project abc", "tailscale", "guideline"};

class MatchIndex : public ::testing::Test, protected IntelEnv {
 protected:
  std::mt19937 rng{130};
  std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + kWords[rng() % kWords.size()];
    return out;
  }
  std::optional<Embedding> vector() {
    switch (rng() % 6) {
      case 0: return std::nullopt;
      case 1: return Embedding{1, 2, 3};  // another length
      case 2: return Embedding{0, 0, 0, 0};
      default: {
        Embedding v(4);
        for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % 21) - 10) / 4.0f;
        return v;
      }
    }
  }
  // A topic row of `org` with what the generator picks, some of it odd.
  void add_topic(sql::Connection& c, const std::string& org) {
    KnowledgeContext t = create_context(c, org, rng() % 9 == 0 ? "" : words(1 + rng() % 3),
                                        rng() % 3 == 0 ? "" : words(rng() % 12), vector());
    if (rng() % 4 == 0)
      c.prepare("UPDATE contexts SET aliases_json = ?1 WHERE id = ?2")
          .bind_all(dump_json(Json::array({words(1), words(2)})), t.id)
          .run();
    if (rng() % 10 == 0) c.prepare("UPDATE contexts SET embedding_json = '[]' WHERE id = ?1").bind_all(t.id).run();
  }
  // The matcher's answer and the scan's agree: the same topic record and a
  // score equal to the last bit.
  void expect_same(TopicMatcher& matcher, sql::Connection& c, const std::string& org, int items) {
    for (int i = 0; i < items; ++i) {
      std::string title = words(rng() % 4) + ".md";
      std::string body = words(rng() % 40);
      std::optional<Embedding> embedding = vector();
      std::optional<ContextMatch> got = matcher.best(title, body, embedding);
      std::optional<Scanned> want = full_scan(c, org, title, body, embedding);
      expect_same_from_floors(matcher, title, body, embedding, want);
      ASSERT_EQ(got.has_value(), want.has_value()) << title << " | " << body;
      if (!want) continue;
      EXPECT_EQ(dump_json(got->context.to_json()), dump_json(want->context.to_json())) << title << " | " << body;
      EXPECT_EQ(got->score, want->score) << title << " | " << body;
    }
  }
};

TEST_F(MatchIndex, MatchesTheFullScanOnAGeneratedSet) {
  pool().with_blocking([&](sql::Connection& c) {
    TopicMatcher none = TopicMatcher::load(c, "o1");
    EXPECT_FALSE(none.best("anything", "at all", std::nullopt));
    for (int i = 0; i < 100; ++i) add_topic(c, i % 5 == 0 ? "o2" : "o1");
    c.exec("UPDATE contexts SET status = 'archived' WHERE rowid % 7 = 3");
    TopicMatcher matcher = TopicMatcher::load(c, "o1");
    expect_same(matcher, c, "o1", 120);
    // The one-call form reads the same.
    std::optional<ContextMatch> once = match_best_context(c, "o1", "vpn.md", "vpn budget", std::nullopt);
    std::optional<Scanned> scanned = full_scan(c, "o1", "vpn.md", "vpn budget", std::nullopt);
    ASSERT_TRUE(once && scanned);
    EXPECT_EQ(once->context.id, scanned->context.id);
    EXPECT_EQ(once->score, scanned->score);
  });
}

// Many topics that share few words, as an organisation's notes make them:
// the matcher scores only some of them and still gives the scan's answer,
// ties, keyword families, mentioned names and centroids included.
TEST_F(MatchIndex, MatchesTheFullScanAmongManyTopicsSharingFewWords) {
  std::vector<std::string> wide = kWords;
  for (int i = 0; i < 400; ++i) wide.push_back("w" + std::to_string(i * 7919 % 1000));
  auto pick = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      // Common words often, the rest seldom.
      std::size_t at = rng() % 3 == 0 ? rng() % 12 : rng() % wide.size();
      out += (i ? " " : "") + wide[at];
    }
    return out;
  };
  pool().with_blocking([&](sql::Connection& c) {
    for (int i = 0; i < 600; ++i) {
      std::optional<Embedding> centroid = rng() % 3 == 0 ? vector() : std::nullopt;
      std::string name = rng() % 15 == 0 ? "Note " + std::to_string(i % 40) : pick(1 + rng() % 3);
      create_context(c, "o1", rng() % 30 == 0 ? "" : name, rng() % 4 == 0 ? "" : pick(rng() % 30), centroid);
    }
    TopicMatcher matcher = TopicMatcher::load(c, "o1");
    for (int i = 0; i < 300; ++i) {
      std::string title = (i % 5 == 0 ? "Note " + std::to_string(i % 50) + " " : "") + pick(rng() % 4) + ".md";
      std::string body = (i % 7 == 0 ? "# note " + std::to_string(i % 45) + "\n" : "") + pick(rng() % 60);
      std::optional<Embedding> embedding = i % 2 == 0 ? std::nullopt : vector();
      std::optional<ContextMatch> got = matcher.best(title, body, embedding);
      std::optional<Scanned> want = full_scan(c, "o1", title, body, embedding);
      expect_same_from_floors(matcher, title, body, embedding, want);
      ASSERT_TRUE(got && want);
      EXPECT_EQ(got->context.id, want->context.id) << title << " | " << body;
      EXPECT_EQ(got->score, want->score) << title << " | " << body;
    }
  });
}

// A matcher kept across writes follows every kind of change once the
// written topic is read again.
TEST_F(MatchIndex, FollowsWritesReadAgain) {
  pool().with_blocking([&](sql::Connection& c) {
    for (int i = 0; i < 40; ++i) add_topic(c, "o1");
    TopicMatcher matcher = TopicMatcher::load(c, "o1");
    auto ids = [&] {
      std::vector<std::string> out;
      auto st = c.prepare("SELECT id FROM contexts ORDER BY rowid");
      while (st.step()) out.push_back(st.text_or(0));
      return out;
    };
    for (int step = 0; step < 70; ++step) {
      std::vector<std::string> all = ids();
      std::string id = all[rng() % all.size()];
      switch (step % 7) {
        case 0: add_topic(c, "o1"); id = ids().back(); break;
        case 1: c.prepare("UPDATE contexts SET name = ?1 WHERE id = ?2").bind_all(words(2), id).run(); break;
        case 2: c.prepare("UPDATE contexts SET summary = ?1 WHERE id = ?2").bind_all(words(8), id).run(); break;
        case 3: c.prepare("UPDATE contexts SET status = CASE status WHEN 'active' THEN 'archived' ELSE 'active' END WHERE id = ?1").bind_all(id).run(); break;
        case 4: refresh_context_centroid(vector().value_or(Embedding{1, 1, 1, 1}), id, c); break;
        case 5: bump_artifact_count(c, id, 1); break;
        default: c.prepare("UPDATE contexts SET org_id = CASE org_id WHEN 'o1' THEN 'o2' ELSE 'o1' END WHERE id = ?1").bind_all(id).run(); break;
      }
      matcher.reload(c, id);
      expect_same(matcher, c, "o1", 3);
    }
  });
}

}  // namespace
}  // namespace quenza
