// Match scoring of items and questions against an organisation's topics.
// Built without fused multiply-add so that scores agree across machines.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "intel/context_intel.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

constexpr double kBodyWeight = 0.85;
constexpr double kOverlapShare = 0.55;
constexpr double kSummaryWeight = 0.6;
constexpr double kSummaryShare = 0.2;
constexpr double kKeywordBonus = 0.35;
constexpr double kLexicalWeight = 0.35;
constexpr double kCosineWeight = 0.65;
constexpr double kNameBonus = 0.12;
constexpr std::size_t kDenominatorCap = 24;

struct Family {
  std::vector<std::string_view> item;
  std::vector<std::string_view> topic;
};

const std::array<Family, 6>& families() {
  static const std::array<Family, 6> table{{
      {{"leave", "leaves", "pto", "time off", "annual leave", "sick leave"},
       {"leave", "hr", "time off", "pto", "absence"}},
      {{"remote", "wfh", "work from home", "hybrid"}, {"remote", "wfh", "hybrid", "home"}},
      {{"policy", "policies", "handbook"}, {"policy", "hr", "handbook", "guideline"}},
      {{"expense", "budget", "finance", "reimburse"}, {"finance", "expense", "budget", "reimburse"}},
      {{"oauth", "sso", "auth", "login", "project abc"},
       {"oauth", "sso", "auth", "project abc", "identity"}},
      {{"vpn", "tailscale", "infrastructure", "incident"},
       {"vpn", "infrastructure", "incident", "tailscale"}},
  }};
  return table;
}

bool contains_any(std::string_view text, const std::vector<std::string_view>& words) {
  return std::any_of(words.begin(), words.end(),
                     [text](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Bit f is set when the lower-cased text holds an item (or topic) word of
// family f.
unsigned family_mask(std::string_view lower, bool item_side) {
  unsigned mask = 0;
  for (std::size_t f = 0; f < families().size(); ++f) {
    const Family& fam = families()[f];
    if (contains_any(lower, item_side ? fam.item : fam.topic)) mask |= 1u << f;
  }
  return mask;
}

// A token list as the second side of an overlap: its set and its length.
struct TokenSet {
  std::unordered_set<std::string> set;
  std::size_t size = 0;
  explicit TokenSet(std::vector<std::string> tokens) : size(tokens.size()) {
    set.insert(std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
  }
};

// The overlap of two token lists, as `lexical_overlap` defines it.
double overlap_of(const std::vector<std::string>& a, const TokenSet& b) {
  if (a.empty() || b.size == 0) return 0.0;
  std::size_t hits = 0;
  for (const std::string& t : a)
    if (b.set.count(t)) ++hits;
  double denominator = static_cast<double>(std::max(a.size(), std::min(b.size, kDenominatorCap)));
  return std::min(static_cast<double>(hits) / denominator, 1.0);
}

double cosine(const Embedding& a, const Embedding& b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na == 0 || nb == 0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// The asking side of a match, prepared once per call.
struct Query {
  std::vector<std::string> title_tokens;
  std::vector<std::string> body_tokens;
  std::string lower_title;
  std::string lower_body;
  unsigned title_families = 0;
  unsigned body_families = 0;
};

// The topic side of a match: what its scoring reads, worked out once per
// version of the topic instead of once per item and topic.
struct PreparedTopic {
  TokenSet name_tokens;
  std::optional<TokenSet> summary_tokens;
  unsigned families = 0;
  std::string lower_name;
  std::optional<Embedding> embedding;
};

PreparedTopic prepare_topic(const KnowledgeContext& topic, std::optional<Embedding> embedding) {
  std::string names = topic.name + " ";
  for (std::size_t i = 0; i < topic.aliases.size(); ++i) {
    if (i > 0) names += ' ';
    names += topic.aliases[i];
  }
  PreparedTopic out{TokenSet(tokenize(text::to_lower(names))), std::nullopt, 0, text::to_lower(topic.name),
                    std::move(embedding)};
  if (!topic.summary.empty()) out.summary_tokens.emplace(tokenize(text::to_lower(topic.summary)));
  out.families = family_mask(text::to_lower(names + " " + topic.summary), false);
  return out;
}

double score_topic(const Query& q, const PreparedTopic& topic, const std::optional<Embedding>& embedding) {
  double t = overlap_of(q.title_tokens, topic.name_tokens);
  double b = overlap_of(q.body_tokens, topic.name_tokens);
  double s = 0;
  if (topic.summary_tokens) s = overlap_of(q.body_tokens, *topic.summary_tokens) * kSummaryWeight * kSummaryShare;
  double lexical = std::min(std::max(t, b * kBodyWeight) * kOverlapShare + s, 1.0);
  if (q.title_families & topic.families) lexical = std::min(lexical + kKeywordBonus, 1.0);
  if (q.body_families & topic.families) lexical = std::min(lexical + kKeywordBonus, 1.0);

  double score = lexical;
  if (embedding && topic.embedding)
    score = kLexicalWeight * lexical + kCosineWeight * cosine(*embedding, *topic.embedding);

  const std::string& n = topic.lower_name;
  if (!n.empty() && (q.lower_title.find(n) != std::string::npos ||
                     q.lower_body.find(n) != std::string::npos))
    score = std::min(score + kNameBonus, 1.0);
  return score;
}

// The prepared topics of the organisations matched lately, each under the
// texts it was prepared from: a topic whose name, aliases, summary or
// update time changed (every writer of its centroid moves the time) is
// prepared again, and only then is its centroid read and parsed.
class PreparedTopics {
 public:
  struct Entry {
    std::string version;
    std::shared_ptr<const PreparedTopic> topic;
  };
  using Org = std::unordered_map<std::string, Entry>;

  std::shared_ptr<Org> take(const std::string& org) {
    std::lock_guard lock(m_mutex);
    auto it = m_orgs.find(org);
    return it == m_orgs.end() ? std::make_shared<Org>() : it->second;
  }
  void keep(const std::string& org, std::shared_ptr<Org> topics) {
    std::lock_guard lock(m_mutex);
    m_orgs[org] = std::move(topics);
  }

 private:
  std::mutex m_mutex;
  std::unordered_map<std::string, std::shared_ptr<Org>> m_orgs;
};

PreparedTopics& prepared_topics() {
  // Never destroyed: a match may still run while the process exits.
  static auto* topics = new PreparedTopics();
  return *topics;
}

}  // namespace

std::string normalize_token(std::string token) {
  if (token.size() >= 5 && token.ends_with("ies")) {
    token.resize(token.size() - 3);
    token += 'y';
  } else if (token.size() >= 6 && token.ends_with("ing")) {
    token.resize(token.size() - 3);
  } else if (token.size() >= 4 && token.ends_with('s') && !token.ends_with("ss")) {
    token.pop_back();
  }
  return token;
}

std::vector<std::string> tokenize(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0, pos = 0;
  auto flush = [&](std::size_t end) {
    if (end - start >= 2) {
      std::string token = normalize_token(std::string(s.substr(start, end - start)));
      if (token.size() >= 2) out.push_back(std::move(token));
    }
  };
  while (pos < s.size()) {
    std::size_t here = pos;
    char32_t c = text::next_char(s, pos);
    if (c != U'_' && c != U'-' && !text::is_alnum(c)) {
      flush(here);
      start = pos;
    }
  }
  flush(s.size());
  return out;
}

double lexical_overlap(std::string_view a, std::string_view b) {
  return overlap_of(tokenize(text::to_lower(a)), TokenSet(tokenize(text::to_lower(b))));
}

double domain_query_boost(std::string_view item, std::string_view topic) {
  unsigned hits = family_mask(text::to_lower(item), true) & family_mask(text::to_lower(topic), false);
  return hits ? kKeywordBonus : 0.0;
}

Task<std::optional<ContextMatch>> match_best_context(const DbPool& pool, std::string_view org_id,
                                                     std::string_view title,
                                                     std::string_view body,
                                                     const std::optional<Embedding>& embedding) {
  Query q;
  q.lower_title = text::to_lower(title);
  q.lower_body = text::to_lower(body);
  q.title_tokens = tokenize(q.lower_title);
  q.body_tokens = tokenize(q.lower_body);
  q.title_families = family_mask(q.lower_title, true);
  q.body_families = family_mask(q.lower_body, true);
  std::string org(org_id);
  co_return co_await pool.with([&](sql::Connection& c) -> std::optional<ContextMatch> {
    auto st = c.prepare(
        "SELECT id, org_id, name, aliases_json, summary, status, artifact_count, created_at, "
        "updated_at, embedding_json FROM contexts WHERE org_id = ?1 AND status = 'active' "
        "ORDER BY rowid");
    st.bind_all(org);
    std::shared_ptr<PreparedTopics::Org> known = prepared_topics().take(org);
    auto seen = std::make_shared<PreparedTopics::Org>();
    std::optional<ContextMatch> best;
    std::string version;
    while (st.step()) {
      std::string id = st.text_or(0);
      version.clear();
      for (int col : {2, 3, 4, 7, 8}) {
        version += st.text_or(col);
        version.push_back('\x1f');
      }
      std::shared_ptr<const PreparedTopic> topic;
      std::optional<KnowledgeContext> row;
      if (auto it = known->find(id); it != known->end() && it->second.version == version) {
        topic = it->second.topic;
      } else {
        row = context_from_row(st);
        // The centroid is read only here: a large organisation's rows are
        // parsed once per change, not once per item.
        topic = std::make_shared<const PreparedTopic>(prepare_topic(*row, parse_embedding(st.get_text(9))));
      }
      double score = score_topic(q, *topic, embedding);
      if (!best || score > best->score) best = ContextMatch{row ? std::move(*row) : context_from_row(st), score};
      (*seen)[std::move(id)] = PreparedTopics::Entry{version, std::move(topic)};
    }
    prepared_topics().keep(org, std::move(seen));
    return best;
  });
}

std::string detect_artifact_kind(std::string_view path, std::string_view body) {
  std::string p = text::to_lower(path);
  std::string t = text::to_lower(body);
  auto has = [](const std::string& s, std::string_view w) { return s.find(w) != std::string::npos; };
  if (has(p, "chat") || t.starts_with("# chat knowledge") || has(t, "## assistant"))
    return "chat_summary";
  if (has(p, "screenshot") || has(p, "diagram") || has(t, "## image") ||
      has(t, "vision transcription") || has(t, "ocr / vision") || has(t, "**image description**"))
    return "image";
  if (p.ends_with(".png.md") || p.ends_with(".jpg.md") || p.ends_with(".jpeg.md") ||
      p.ends_with(".webp.md"))
    return "image";
  return "document";
}

std::string suggest_context_name(std::string_view name, std::string_view body) {
  std::string n(text::trim(name));
  while (n.ends_with(".md")) n.resize(n.size() - 3);
  while (n.ends_with(".MD")) n.resize(n.size() - 3);
  std::replace(n.begin(), n.end(), '_', ' ');
  std::replace(n.begin(), n.end(), '-', ' ');
  // The title whole, up to a length a topic list shows at a glance; a longer
  // one ends after its last whole word that fits, with an ellipsis, so a
  // question never reads as if it stopped mid-phrase.
  constexpr std::size_t kNameChars = 60;
  std::string joined;
  std::size_t joined_chars = 0;
  std::size_t taken = 0;
  auto words = text::split_whitespace(n);
  for (std::string_view word : words) {
    std::size_t need = text::char_count(word) + (taken > 0 ? 1 : 0);
    if (joined_chars + need > kNameChars) break;
    if (taken > 0) joined += ' ';
    joined += word;
    joined_chars += need;
    ++taken;
  }
  if (taken == 0 && !words.empty()) joined = std::string(text::take_chars(words.front(), kNameChars));
  if (taken < words.size()) joined += "\u2026";
  if (text::char_count(joined) >= 3) return joined;

  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(text::trim(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (std::string_view line : lines)
    if (line.size() >= 3 && !line.starts_with('#')) return std::string(text::take_chars(line, 48));
  for (std::string_view line : lines)
    if (!line.empty()) return std::string(text::take_chars(line, 48));
  return "Untitled context";
}

}  // namespace quenza
