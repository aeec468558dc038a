// Match scoring of items and questions against an organisation's topics.
// Built without fused multiply-add so that scores agree across machines.
#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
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

// The overlap of two token lists, as `lexical_overlap` defines it.
double overlap_of(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return 0.0;
  std::unordered_set<std::string_view> set(b.begin(), b.end());
  std::size_t hits = 0;
  for (const std::string& t : a)
    if (set.count(t)) ++hits;
  double denominator = static_cast<double>(std::max(a.size(), std::min(b.size(), kDenominatorCap)));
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

double score_topic(const Query& q, const KnowledgeContext& topic,
                   const std::optional<Embedding>& topic_embedding,
                   const std::optional<Embedding>& embedding) {
  std::string names = topic.name + " ";
  for (std::size_t i = 0; i < topic.aliases.size(); ++i) {
    if (i > 0) names += ' ';
    names += topic.aliases[i];
  }
  std::vector<std::string> name_tokens = tokenize(text::to_lower(names));
  double t = overlap_of(q.title_tokens, name_tokens);
  double b = overlap_of(q.body_tokens, name_tokens);
  double s = 0;
  if (!topic.summary.empty())
    s = overlap_of(q.body_tokens, tokenize(text::to_lower(topic.summary))) * kSummaryWeight *
        kSummaryShare;
  std::string topic_text = names + " " + topic.summary;
  unsigned topic_families = family_mask(text::to_lower(topic_text), false);
  double lexical = std::min(std::max(t, b * kBodyWeight) * kOverlapShare + s, 1.0);
  if (q.title_families & topic_families) lexical = std::min(lexical + kKeywordBonus, 1.0);
  if (q.body_families & topic_families) lexical = std::min(lexical + kKeywordBonus, 1.0);

  double score = lexical;
  if (embedding && topic_embedding)
    score = kLexicalWeight * lexical + kCosineWeight * cosine(*embedding, *topic_embedding);

  std::string n = text::to_lower(topic.name);
  if (!n.empty() && (q.lower_title.find(n) != std::string::npos ||
                     q.lower_body.find(n) != std::string::npos))
    score = std::min(score + kNameBonus, 1.0);
  return score;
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
  return overlap_of(tokenize(text::to_lower(a)), tokenize(text::to_lower(b)));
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
  // Scored while the rows are read, so that a large organisation never
  // holds all its centroids in memory at once.
  co_return co_await pool.with([&](sql::Connection& c) -> std::optional<ContextMatch> {
    auto st = c.prepare(
        "SELECT id, org_id, name, aliases_json, summary, status, artifact_count, created_at, "
        "updated_at, embedding_json FROM contexts WHERE org_id = ?1 AND status = 'active' "
        "ORDER BY rowid");
    st.bind_all(org);
    std::optional<ContextMatch> best;
    while (st.step()) {
      KnowledgeContext topic = context_from_row(st);
      std::optional<Embedding> topic_embedding = parse_embedding(st.get_text(9));
      double score = score_topic(q, topic, topic_embedding, embedding);
      if (!best || score > best->score) best = ContextMatch{std::move(topic), score};
    }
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
  std::string joined;
  auto words = text::split_whitespace(n);
  for (std::size_t i = 0; i < words.size() && i < 8; ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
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
