// Match scoring of items and questions against an organisation's topics.
// Built without fused multiply-add so that scores agree across machines.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "intel/context_intel.hpp"
#include "util/phrase_match.hpp"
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

// Bit f is set when the lower-cased text holds an item (or topic) word of
// family f.
unsigned family_mask(std::string_view lower, bool item_side) {
  unsigned mask = 0;
  for (std::size_t f = 0; f < families().size(); ++f) {
    const Family& fam = families()[f];
    if (phrase::contains_any(lower, item_side ? fam.item : fam.topic)) mask |= 1u << f;
  }
  return mask;
}

// The overlap of `a_size` asking tokens, `hits` of them found among the
// other side's `b_size` tokens, as `lexical_overlap` defines it.
double overlap_counts(std::size_t a_size, std::size_t hits, std::size_t b_size) {
  if (a_size == 0 || b_size == 0) return 0.0;
  double denominator = static_cast<double>(std::max(a_size, std::min(b_size, kDenominatorCap)));
  return std::min(static_cast<double>(hits) / denominator, 1.0);
}

// A token list as the other side of an overlap: its distinct tokens and its
// length with repeats.
struct TokenSet {
  std::vector<std::string> distinct;
  std::size_t size = 0;
  explicit TokenSet(std::vector<std::string> tokens) : size(tokens.size()) {
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    distinct = std::move(tokens);
  }
};

// The sum of squares of a vector and its square root, as the cosine reads
// them; worked out once per vector instead of once per pair.
struct Norm {
  double squares = 0;
  double root = 0;
};

Norm norm_of(const Embedding& v) {
  Norm n;
  for (float x : v) {
    double d = x;
    n.squares += d * d;
  }
  n.root = std::sqrt(n.squares);
  return n;
}

// The cosine of two embeddings with their norms: the same sums, each taken
// in the same order, as one loop over both would take.
double cosine(const Embedding& a, const Norm& na, const Embedding& b, const Norm& nb) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    double x = a[i], y = b[i];
    dot += x * y;
  }
  if (na.squares == 0 || nb.squares == 0) return 0.0;
  return dot / (na.root * nb.root);
}

// A name of at least three bytes is looked for in a text only when its
// first three bytes occur there: a filter of the text's three-byte pieces
// (false hits only cost the search they would have cost anyway).
constexpr std::size_t kGramBits = 1u << 16;

std::size_t gram_of(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) * 961 + b(1) * 31 + b(2)) & (kGramBits - 1);
}

// The asking side of a match, prepared once per call.
struct Query {
  std::vector<std::string> title_tokens;
  std::vector<std::string> body_tokens;
  std::string lower_title;
  std::string lower_body;
  unsigned title_families = 0;
  unsigned body_families = 0;
  const Embedding* embedding = nullptr;
  Norm norm;
  std::vector<bool> grams = std::vector<bool>(kGramBits);

  Query(std::string_view title, std::string_view body, const std::optional<Embedding>& vector)
      : lower_title(text::to_lower(title)), lower_body(text::to_lower(body)) {
    title_tokens = topic_tokens(lower_title);
    body_tokens = topic_tokens(lower_body);
    title_families = family_mask(lower_title, true);
    body_families = family_mask(lower_body, true);
    if (vector) {
      embedding = &*vector;
      norm = norm_of(*vector);
    }
    for (const std::string* s : {&lower_title, &lower_body})
      for (std::size_t at = 0; at + 3 <= s->size(); ++at) grams[gram_of(*s, at)] = true;
  }

  bool mentions(const std::string& name, std::size_t gram) const {
    if (name.empty()) return false;
    if (name.size() >= 3 && !grams[gram]) return false;
    return lower_title.find(name) != std::string::npos || lower_body.find(name) != std::string::npos;
  }
};

// The topic side of a match: what its scoring reads, worked out once per
// version of the topic instead of once per item and topic.
struct PreparedTopic {
  TokenSet name_tokens;
  std::optional<TokenSet> summary_tokens;
  unsigned families = 0;
  std::string lower_name;
  std::size_t name_gram = 0;
  std::optional<Embedding> embedding;
  Norm norm;
};

PreparedTopic prepare_topic(const KnowledgeContext& topic, std::optional<Embedding> embedding) {
  std::string names = topic.name + " ";
  for (std::size_t i = 0; i < topic.aliases.size(); ++i) {
    if (i > 0) names += ' ';
    names += topic.aliases[i];
  }
  PreparedTopic out{TokenSet(topic_tokens(text::to_lower(names))), std::nullopt, 0, text::to_lower(topic.name),
                    0, std::move(embedding), {}};
  if (!topic.summary.empty()) out.summary_tokens.emplace(topic_tokens(text::to_lower(topic.summary)));
  out.families = family_mask(text::to_lower(names + " " + topic.summary), false);
  if (out.lower_name.size() >= 3) out.name_gram = gram_of(out.lower_name, 0);
  if (out.embedding) out.norm = norm_of(*out.embedding);
  return out;
}

// How many of the asking tokens a topic holds: of the title among its names,
// of the body among its names and among its summary's tokens.
struct Hits {
  std::uint32_t title = 0;
  std::uint32_t body = 0;
  std::uint32_t summary = 0;
};

double score_topic(const Query& q, const PreparedTopic& topic, const Hits& hits) {
  double t = overlap_counts(q.title_tokens.size(), hits.title, topic.name_tokens.size);
  double b = overlap_counts(q.body_tokens.size(), hits.body, topic.name_tokens.size);
  double s = 0;
  if (topic.summary_tokens)
    s = overlap_counts(q.body_tokens.size(), hits.summary, topic.summary_tokens->size) * kSummaryWeight *
        kSummaryShare;
  double lexical = std::min(std::max(t, b * kBodyWeight) * kOverlapShare + s, 1.0);
  if (q.title_families & topic.families) lexical = std::min(lexical + kKeywordBonus, 1.0);
  if (q.body_families & topic.families) lexical = std::min(lexical + kKeywordBonus, 1.0);

  double score = lexical;
  if (q.embedding && topic.embedding)
    score = kLexicalWeight * lexical + kCosineWeight * cosine(*q.embedding, q.norm, *topic.embedding, topic.norm);

  if (q.mentions(topic.lower_name, topic.name_gram)) score = std::min(score + kNameBonus, 1.0);
  return score;
}

// The prepared topics of the organisations matched lately, each under the
// texts it was prepared from: a topic whose name, aliases, summary, item
// count or update time changed (every writer of its centroid moves the
// time) is prepared again, and only then is its centroid read and parsed.
class PreparedTopics {
 public:
  struct Entry {
    std::string version;
    std::shared_ptr<const KnowledgeContext> row;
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

// The topic columns, the centroid and the row id.
constexpr std::string_view kMatchColumns =
    "id, org_id, name, aliases_json, summary, status, artifact_count, created_at, updated_at, "
    "embedding_json, rowid";

// What a prepared topic was made from: every column of the record but the
// fixed ones (id, organisation, status), each ended by a unit separator.
std::string version_of(const sql::Statement& row) {
  std::string version;
  for (int col : {2, 3, 4, 7, 8}) {
    version += row.text_or(col);
    version.push_back('\x1f');
  }
  version += std::to_string(row.get_int(6).value_or(0));
  return version;
}

PreparedTopics::Entry entry_of(const sql::Statement& row, const PreparedTopics::Org& known) {
  std::string id = row.text_or(0);
  std::string version = version_of(row);
  if (auto it = known.find(id); it != known.end() && it->second.version == version) return it->second;
  auto record = std::make_shared<const KnowledgeContext>(context_from_row(row));
  // The centroid is read only here: a large organisation's rows are parsed
  // once per change, not once per item.
  auto topic = std::make_shared<const PreparedTopic>(prepare_topic(*record, parse_embedding(row.get_text(9))));
  return PreparedTopics::Entry{std::move(version), std::move(record), std::move(topic)};
}

}  // namespace

// The topics in row order, and for every token the topics whose names or
// summary hold it, so that an item's hits are counted from the lists of its
// own tokens instead of looking each of its tokens up in every topic.
struct TopicMatcher::Impl {
  struct Slot {
    std::int64_t rowid = 0;
    PreparedTopics::Entry entry;
    std::vector<std::uint32_t> name_ids;
    std::vector<std::uint32_t> summary_ids;
  };

  // Live slots in row order.
  using Ordered = std::set<std::pair<std::int64_t, std::uint32_t>>;

  std::string org;
  std::vector<Slot> slots;                       // a removed topic leaves its slot empty
  std::vector<std::uint32_t> order;              // live slots by row id
  std::unordered_map<std::string, std::uint32_t> slot_of;
  std::unordered_map<std::string, std::uint32_t> token_ids;
  std::vector<std::vector<std::uint32_t>> name_lists;
  std::vector<std::vector<std::uint32_t>> summary_lists;
  // The topics of each keyword-family mask, and those with a centroid.
  std::array<Ordered, 64> by_families;
  std::set<std::uint32_t> with_centroid;
  // The topics of each distinct lower-cased name, and the names filed under
  // one three-byte piece of theirs (the piece with the fewest names when the
  // name came), or among the short names when it has fewer than three bytes.
  std::unordered_map<std::string, Ordered> by_name;
  std::unordered_map<std::uint32_t, std::vector<std::string>> names_by_piece;
  std::unordered_map<std::string, std::uint32_t> piece_of_name;
  std::set<std::string> short_names;
  std::vector<std::uint32_t> seen;               // per slot: the match that scored it last
  std::vector<std::uint32_t> touched_in;         // per slot: the match that counted its hits last
  std::vector<Hits> hits;                        // per slot, zero between matches
  std::uint32_t match_number = 0;

  std::uint32_t intern(const std::string& token) {
    auto [it, fresh] = token_ids.try_emplace(token, static_cast<std::uint32_t>(name_lists.size()));
    if (fresh) {
      name_lists.emplace_back();
      summary_lists.emplace_back();
    }
    return it->second;
  }

  void enlist(std::uint32_t slot) {
    Slot& s = slots[slot];
    const PreparedTopic& topic = *s.entry.topic;
    s.name_ids.clear();
    s.summary_ids.clear();
    for (const std::string& t : topic.name_tokens.distinct) s.name_ids.push_back(intern(t));
    if (topic.summary_tokens)
      for (const std::string& t : topic.summary_tokens->distinct) s.summary_ids.push_back(intern(t));
    for (std::uint32_t id : s.name_ids) name_lists[id].push_back(slot);
    for (std::uint32_t id : s.summary_ids) summary_lists[id].push_back(slot);
    std::sort(s.name_ids.begin(), s.name_ids.end());
    std::sort(s.summary_ids.begin(), s.summary_ids.end());
  }

  void delist(std::uint32_t slot) {
    Slot& s = slots[slot];
    for (std::uint32_t id : s.name_ids) std::erase(name_lists[id], slot);
    for (std::uint32_t id : s.summary_ids) std::erase(summary_lists[id], slot);
    s.name_ids.clear();
    s.summary_ids.clear();
  }

  static std::uint32_t piece_key(std::string_view name, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(name[at + i])); };
    return b(0) << 16 | b(1) << 8 | b(2);
  }

  void file_name(const std::string& name) {
    if (name.empty()) return;
    if (name.size() < 3) {
      short_names.insert(name);
      return;
    }
    std::uint32_t best = piece_key(name, 0);
    std::size_t fewest = SIZE_MAX;
    for (std::size_t at = 0; at + 3 <= name.size(); ++at) {
      std::uint32_t key = piece_key(name, at);
      auto it = names_by_piece.find(key);
      std::size_t n = it == names_by_piece.end() ? 0 : it->second.size();
      if (n < fewest) {
        fewest = n;
        best = key;
      }
    }
    names_by_piece[best].push_back(name);
    piece_of_name[name] = best;
  }

  void unfile_name(const std::string& name) {
    if (name.size() < 3) {
      short_names.erase(name);
      return;
    }
    auto it = piece_of_name.find(name);
    if (it == piece_of_name.end()) return;
    std::erase(names_by_piece[it->second], name);
    piece_of_name.erase(it);
  }

  // Files the slot under its families, centroid and name.
  void sort_in(std::uint32_t slot) {
    const Slot& s = slots[slot];
    const PreparedTopic& topic = *s.entry.topic;
    by_families[topic.families].emplace(s.rowid, slot);
    if (topic.embedding) with_centroid.insert(slot);
    Ordered& named = by_name[topic.lower_name];
    if (named.empty()) file_name(topic.lower_name);
    named.emplace(s.rowid, slot);
  }

  void sort_out(std::uint32_t slot) {
    const Slot& s = slots[slot];
    const PreparedTopic& topic = *s.entry.topic;
    by_families[topic.families].erase({s.rowid, slot});
    with_centroid.erase(slot);
    auto named = by_name.find(topic.lower_name);
    if (named == by_name.end()) return;
    named->second.erase({s.rowid, slot});
    if (named->second.empty()) {
      unfile_name(topic.lower_name);
      by_name.erase(named);
    }
  }

  void add(std::int64_t rowid, PreparedTopics::Entry entry) {
    auto slot = static_cast<std::uint32_t>(slots.size());
    slot_of[entry.row->id] = slot;
    slots.push_back(Slot{rowid, std::move(entry), {}, {}});
    seen.push_back(0);
    touched_in.push_back(0);
    hits.emplace_back();
    enlist(slot);
    sort_in(slot);
    // A new row's id is above the others', so it almost always goes last.
    auto at = std::upper_bound(order.begin(), order.end(), rowid,
                               [&](std::int64_t r, std::uint32_t s) { return r < slots[s].rowid; });
    order.insert(at, slot);
  }

  void remove(std::uint32_t slot) {
    sort_out(slot);
    delist(slot);
    std::erase(order, slot);
    slot_of.erase(slots[slot].entry.row->id);
    slots[slot].entry = {};
  }

  void replace(std::uint32_t slot, PreparedTopics::Entry entry) {
    Slot& s = slots[slot];
    bool same_tokens = s.entry.topic->name_tokens.distinct == entry.topic->name_tokens.distinct &&
                       s.entry.topic->summary_tokens.has_value() == entry.topic->summary_tokens.has_value() &&
                       (!entry.topic->summary_tokens ||
                        s.entry.topic->summary_tokens->distinct == entry.topic->summary_tokens->distinct);
    sort_out(slot);
    if (same_tokens) {
      s.entry = std::move(entry);
    } else {
      delist(slot);
      s.entry = std::move(entry);
      enlist(slot);
    }
    sort_in(slot);
  }

  std::shared_ptr<PreparedTopics::Org> entries() const {
    auto out = std::make_shared<PreparedTopics::Org>();
    for (std::uint32_t slot : order) (*out)[slots[slot].entry.row->id] = slots[slot].entry;
    return out;
  }
};

TopicMatcher::TopicMatcher() : m_impl(std::make_unique<Impl>()) {}
TopicMatcher::TopicMatcher(TopicMatcher&&) noexcept = default;
TopicMatcher& TopicMatcher::operator=(TopicMatcher&&) noexcept = default;
TopicMatcher::~TopicMatcher() = default;

TopicMatcher TopicMatcher::load(sql::Connection& c, std::string org_id) {
  TopicMatcher matcher;
  Impl& m = *matcher.m_impl;
  m.org = std::move(org_id);
  auto st = c.prepare("SELECT " + std::string(kMatchColumns) +
                      " FROM contexts WHERE org_id = ?1 AND status = 'active' ORDER BY rowid");
  st.bind_all(m.org);
  std::shared_ptr<PreparedTopics::Org> known = prepared_topics().take(m.org);
  while (st.step()) m.add(st.get_int(10).value_or(0), entry_of(st, *known));
  prepared_topics().keep(m.org, m.entries());
  return matcher;
}

namespace {

// One kept matcher per organisation, with the database's stamp when kept.
struct KeptMatchers {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<sql::Connection::ChangeStamp, TopicMatcher>> by_org;
};

KeptMatchers& kept_matchers() {
  // Never destroyed: an import may still run while the process exits.
  static auto* kept = new KeptMatchers();
  return *kept;
}

}  // namespace

TopicMatcher TopicMatcher::load_kept(sql::Connection& c, std::string org_id) {
  sql::Connection::ChangeStamp now = c.change_stamp();
  {
    KeptMatchers& kept = kept_matchers();
    std::lock_guard lock(kept.mutex);
    auto it = kept.by_org.find(org_id);
    if (it != kept.by_org.end()) {
      bool current = it->second.first == now;
      TopicMatcher matcher = std::move(it->second.second);
      kept.by_org.erase(it);
      if (current) return matcher;
    }
  }
  return load(c, std::move(org_id));
}

void TopicMatcher::keep(sql::Connection& c, TopicMatcher matcher) {
  sql::Connection::ChangeStamp now = c.change_stamp();
  KeptMatchers& kept = kept_matchers();
  std::lock_guard lock(kept.mutex);
  std::string org = matcher.m_impl->org;
  kept.by_org.insert_or_assign(std::move(org), std::make_pair(now, std::move(matcher)));
}

void TopicMatcher::reload(sql::Connection& c, std::string_view context_id) {
  Impl& m = *m_impl;
  std::string id(context_id);
  auto st = c.prepare("SELECT " + std::string(kMatchColumns) + " FROM contexts WHERE id = ?1");
  st.bind_all(id);
  bool live = st.step() && st.text_or(1) == m.org && st.text_or(5, "active") == "active";
  auto it = m.slot_of.find(id);
  if (!live) {
    if (it != m.slot_of.end()) m.remove(it->second);
    return;
  }
  PreparedTopics::Org known;
  if (it != m.slot_of.end()) known.emplace(id, m.slots[it->second].entry);
  PreparedTopics::Entry entry = entry_of(st, known);
  std::int64_t rowid = st.get_int(10).value_or(0);
  if (it == m.slot_of.end()) {
    m.add(rowid, std::move(entry));
  } else if (m.slots[it->second].rowid != rowid) {
    m.remove(it->second);
    m.add(rowid, std::move(entry));
  } else {
    m.replace(it->second, std::move(entry));
  }
}

namespace {

// Topics of a token scored one by one; a token held by more topics has its
// topics' hits counted from the lists instead.
constexpr std::size_t kScoredOneByOne = 64;

// An asking token known to the index: how often the title and the body hold
// it, and whether any topic's names or summary hold it.
struct AskingToken {
  std::uint32_t id = 0;
  std::uint32_t title = 0;
  std::uint32_t body = 0;
  bool in_names = false;
  bool in_summaries = false;
  std::size_t postings = 0;
};

// The highest score a topic without centroid (or any topic, for a question
// without embedding) can reach whose hits come only from tokens holding at
// most `title`, `body` and `summary` of the asking tokens, with `bonuses`
// keyword-family bonuses and no name bonus: the score's own steps on hits
// that can only be larger and denominators that can only be smaller, each
// step rounding upwards of the step it stands for.
double score_bound(const Query& q, std::uint32_t title, std::uint32_t body, std::uint32_t summary, int bonuses) {
  auto ratio = [](std::uint32_t hits, std::size_t size) {
    return size == 0 ? 0.0 : std::min(static_cast<double>(hits) / static_cast<double>(size), 1.0);
  };
  double t = ratio(title, q.title_tokens.size());
  double b = ratio(body, q.body_tokens.size());
  double s = ratio(summary, q.body_tokens.size()) * kSummaryWeight * kSummaryShare;
  double lexical = std::min(std::max(t, b * kBodyWeight) * kOverlapShare + s, 1.0);
  for (int i = 0; i < bonuses; ++i) lexical = std::min(lexical + kKeywordBonus, 1.0);
  return lexical;
}

}  // namespace

// The best topic without scoring every topic: each candidate is scored
// exactly as before, and a topic is left out only when a bound of its score
// lies below the best score found, so the result is the scan's to the last
// bit. Scored are the first topic; the first topic without the item's words
// of each keyword-family mask that earns a bonus (all later such topics of
// the mask score the same or less); every topic whose name the texts
// mention; with an embedding, every topic with a centroid; and the topics
// holding an asking token, rarest token first, until the tokens left cannot
// lift a topic that holds only them above the best.
std::optional<ContextMatch> TopicMatcher::best(std::string_view title, std::string_view body,
                                               const std::optional<Embedding>& embedding, double floor) {
  Impl& m = *m_impl;
  if (m.order.empty()) return std::nullopt;
  Query q(title, body, embedding);
  const bool by_vector = q.embedding != nullptr;

  // Every asking token counts once per occurrence, as in the overlap.
  std::unordered_map<std::uint32_t, std::size_t> at;
  std::vector<AskingToken> asking;
  auto count = [&](const std::vector<std::string>& tokens, bool in_title) {
    for (const std::string& t : tokens) {
      auto it = m.token_ids.find(t);
      if (it == m.token_ids.end()) continue;
      auto [pos, fresh] = at.try_emplace(it->second, asking.size());
      if (fresh) {
        AskingToken a;
        a.id = it->second;
        a.in_names = !m.name_lists[a.id].empty();
        a.in_summaries = !m.summary_lists[a.id].empty();
        a.postings = m.name_lists[a.id].size() + m.summary_lists[a.id].size();
        asking.push_back(a);
      }
      ++(in_title ? asking[pos->second].title : asking[pos->second].body);
    }
  };
  count(q.title_tokens, true);
  count(q.body_tokens, false);

  if (++m.match_number == 0) {
    std::fill(m.seen.begin(), m.seen.end(), 0);
    std::fill(m.touched_in.begin(), m.touched_in.end(), 0);
    m.match_number = 1;
  }
  std::optional<std::uint32_t> best;
  double best_score = 0;
  auto consider = [&](std::uint32_t slot) {
    if (m.seen[slot] == m.match_number) return;
    m.seen[slot] = m.match_number;
    const Impl::Slot& s = m.slots[slot];
    Hits hits;
    for (const AskingToken& a : asking) {
      if (std::binary_search(s.name_ids.begin(), s.name_ids.end(), a.id)) {
        hits.title += a.title;
        hits.body += a.body;
      }
      if (std::binary_search(s.summary_ids.begin(), s.summary_ids.end(), a.id)) hits.summary += a.body;
    }
    double score = score_topic(q, *s.entry.topic, hits);
    // The first topic in row order with the highest score wins.
    if (!best || score > best_score || (score == best_score && s.rowid < m.slots[*best].rowid)) {
      best = slot;
      best_score = score;
    }
  };
  // Topics whose score follows their centroid are scored one by one.
  auto by_centroid = [&](std::uint32_t slot) { return by_vector && m.slots[slot].entry.topic->embedding; };
  // The first topic of a row-ordered set that scores by its words alone.
  auto first_by_words = [&](const Impl::Ordered& set) {
    for (const auto& [rowid, slot] : set)
      if (!by_centroid(slot)) {
        consider(slot);
        return;
      }
  };

  consider(m.order.front());
  if (by_vector)
    for (std::uint32_t slot : m.with_centroid) consider(slot);
  int most_bonuses = 0;
  for (unsigned mask = 0; mask < m.by_families.size(); ++mask) {
    if (m.by_families[mask].empty()) continue;
    int bonuses = ((q.title_families & mask) ? 1 : 0) + ((q.body_families & mask) ? 1 : 0);
    most_bonuses = std::max(most_bonuses, bonuses);
    if (bonuses > 0) first_by_words(m.by_families[mask]);
  }
  if (by_vector) {
    // The first of them all, and of each mask, among the topics scored by
    // their words: a topic with a centroid ahead of them decides nothing.
    first_by_words(m.by_families[0]);
    Impl::Ordered firsts;
    for (const Impl::Ordered& set : m.by_families)
      for (const auto& entry : set)
        if (!by_centroid(entry.second)) {
          firsts.insert(entry);
          break;
        }
    if (!firsts.empty()) consider(firsts.begin()->second);
  }
  // Names the texts mention: every topic of such a name.
  auto mentioned = [&](const std::string& name) {
    if (q.lower_title.find(name) == std::string::npos && q.lower_body.find(name) == std::string::npos) return;
    for (const auto& [rowid, slot] : m.by_name[name]) consider(slot);
  };
  for (const std::string& name : m.short_names) mentioned(name);
  std::unordered_set<std::uint32_t> pieces;
  for (const std::string* text : {&q.lower_title, &q.lower_body})
    for (std::size_t i = 0; i + 3 <= text->size(); ++i) pieces.insert(Impl::piece_key(*text, i));
  for (std::uint32_t piece : pieces)
    if (auto it = m.names_by_piece.find(piece); it != m.names_by_piece.end())
      for (const std::string& name : it->second) mentioned(name);

  // The topics of each asking token, rarest first, while the tokens not yet
  // walked could still lift a topic holding only them to the best score.
  std::sort(asking.begin(), asking.end(),
            [](const AskingToken& a, const AskingToken& b) { return a.postings < b.postings; });
  std::vector<std::array<std::uint32_t, 3>> rest(asking.size() + 1, {0, 0, 0});
  for (std::size_t k = asking.size(); k-- > 0;) {
    const AskingToken& a = asking[k];
    rest[k] = rest[k + 1];
    if (a.in_names) {
      rest[k][0] += a.title;
      rest[k][1] += a.body;
    }
    if (a.in_summaries) rest[k][2] += a.body;
  }
  // A rare token's few topics are scored one by one; once the tokens left
  // are common ones, the hits of the topics not scored yet are counted from
  // those tokens' lists alone (such a topic holds none of the rarer tokens,
  // or it would have been scored), and each of them is scored once.
  // A topic whose bound lies below the floor could only give an answer
  // below it, which is none.
  auto out_of_reach = [&](std::size_t k) {
    return score_bound(q, rest[k][0], rest[k][1], rest[k][2], most_bonuses) < std::max(best_score, floor);
  };
  std::size_t k = 0;
  for (; k < asking.size() && asking[k].postings <= kScoredOneByOne; ++k) {
    if (out_of_reach(k)) break;
    for (std::uint32_t slot : m.name_lists[asking[k].id])
      if (!by_centroid(slot)) consider(slot);
    for (std::uint32_t slot : m.summary_lists[asking[k].id])
      if (!by_centroid(slot)) consider(slot);
  }
  if (k < asking.size() && asking[k].postings > kScoredOneByOne && !out_of_reach(k)) {
    std::vector<std::uint32_t> touched;
    auto touch = [&](std::uint32_t slot) -> Hits* {
      if (m.seen[slot] == m.match_number || by_centroid(slot)) return nullptr;
      if (m.touched_in[slot] != m.match_number) {
        m.touched_in[slot] = m.match_number;
        touched.push_back(slot);
      }
      return &m.hits[slot];
    };
    for (std::size_t j = k; j < asking.size(); ++j) {
      const AskingToken& a = asking[j];
      for (std::uint32_t slot : m.name_lists[a.id])
        if (Hits* h = touch(slot)) {
          h->title += a.title;
          h->body += a.body;
        }
      for (std::uint32_t slot : m.summary_lists[a.id])
        if (Hits* h = touch(slot)) h->summary += a.body;
    }
    for (std::uint32_t slot : touched) {
      const Impl::Slot& s = m.slots[slot];
      double score = score_topic(q, *s.entry.topic, m.hits[slot]);
      m.hits[slot] = Hits{};
      if (score > best_score || (score == best_score && s.rowid < m.slots[*best].rowid)) {
        best = slot;
        best_score = score;
      }
    }
  }
  if (best_score < floor) return std::nullopt;
  return ContextMatch{*m.slots[*best].entry.row, best_score};
}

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

std::vector<std::string> topic_tokens(std::string_view s) {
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
  std::vector<std::string> asking = topic_tokens(text::to_lower(a));
  TokenSet other(topic_tokens(text::to_lower(b)));
  std::size_t hits = 0;
  for (const std::string& t : asking)
    if (std::binary_search(other.distinct.begin(), other.distinct.end(), t)) ++hits;
  return overlap_counts(asking.size(), hits, other.size);
}

double domain_query_boost(std::string_view item, std::string_view topic) {
  unsigned hits = family_mask(text::to_lower(item), true) & family_mask(text::to_lower(topic), false);
  return hits ? kKeywordBonus : 0.0;
}

std::optional<ContextMatch> match_best_context(sql::Connection& c, std::string_view org_id,
                                               std::string_view title, std::string_view body,
                                               const std::optional<Embedding>& embedding) {
  return TopicMatcher::load(c, std::string(org_id)).best(title, body, embedding);
}

Task<std::optional<ContextMatch>> match_best_context(const DbPool& pool, std::string_view org_id,
                                                     std::string_view title,
                                                     std::string_view body,
                                                     const std::optional<Embedding>& embedding) {
  std::string org(org_id), t(title), b(body);
  co_return co_await pool.with([&](sql::Connection& c) { return match_best_context(c, org, t, b, embedding); });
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
