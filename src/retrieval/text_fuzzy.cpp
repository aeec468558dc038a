/*
 * Judges whether short chat words mean the same despite slang, foreign greetings or a typo. Text
 * is cut into words, each word is swapped for its entry in a fixed table, and two words are then
 * compared by length limits and edit distance. The table look-up and the comparison both work on
 * the bytes as given; only the phrase form lowers its input first, so other callers get
 * case-sensitive results. Nothing is shared between calls but constant tables built at compile
 * time.
 */
#include "retrieval/text_fuzzy.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace quenza::fuzzy {

namespace {

struct Abbr {
  std::string_view token;
  // Many tokens share one expansion, which is what makes different words equal: "thx" and "merci"
  // both become "thanks". No expansion is itself a token of the table, so expanding a word twice
  // gives the same result as once.
  std::string_view expansion;
};

// Ordered by byte length, so a look-up only compares entries of its own length.
constexpr Abbr kAbbreviations[] = {
  // 1 bytes
  {"u", "you"},
  // 2 bytes
  {"ur", "your"}, {"rn", "now"}, {"np", "nope"}, {"na", "nah"}, {"ya", "yeah"}, {"ye", "yeah"},
  {"gn", "bye"}, {"cu", "bye"}, {"ty", "thanks"}, {"yw", "thanks"}, {"fr", "yes"}, {"fs", "yes"},
  {"ha", "yes"}, {"ji", "yes"}, {"si", "yes"}, {"ja", "yes"}, {"oo", "yes"}, {"gm", "hello"},
  {"kk", "okay"}, {"ig", "okay"},
  // 3 bytes
  {"pls", "please"}, {"plz", "please"}, {"nop", "nope"}, {"naw", "nah"}, {"hai", "hey"},
  {"yah", "yeah"}, {"laa", "no"}, {"la2", "no"}, {"non", "no"}, {"nao", "no"}, {"brb", "bye"},
  {"gtg", "bye"}, {"cya", "bye"}, {"thx", "thanks"}, {"yas", "yes"}, {"bet", "yes"},
  {"han", "yes"}, {"sí", "yes"}, {"oui", "yes"}, {"sim", "yes"}, {"opo", "yes"},
  {"sup", "hello"}, {"hru", "hello"}, {"wyd", "hello"}, {"ola", "hello"}, {"okk", "okay"},
  {"tbh", "okay"}, {"idc", "okay"}, {"omg", "okay"}, {"lol", "okay"}, {"imo", "okay"},
  {"dac", "okay"}, {"gut", "okay"},
  // 4 bytes
  {"heyo", "hey"}, {"heya", "hey"}, {"nahi", "no"}, {"não", "no"}, {"nein", "no"},
  {"ttyl", "bye"}, {"chao", "bye"}, {"tyvm", "thanks"}, {"tysm", "thanks"}, {"grax", "thanks"},
  {"yess", "yes"}, {"yass", "yes"}, {"frfr", "yes"}, {"copy", "yes"}, {"naam", "yes"},
  {"aiwa", "yes"}, {"aywa", "yes"}, {"haan", "yes"}, {"sige", "yes"}, {"wsup", "hello"},
  {"ahle", "hello"}, {"hola", "hello"}, {"olá", "hello"}, {"okie", "okay"}, {"kewl", "okay"},
  {"lmao", "okay"}, {"haha", "okay"}, {"imho", "okay"}, {"tmam", "okay"}, {"thik", "okay"},
  {"acha", "okay"}, {"sahi", "okay"}, {"vale", "okay"},
  // 5 bytes
  {"nahin", "no"}, {"hindi", "no"}, {"adios", "bye"}, {"hasta", "bye"}, {"shukr", "thanks"},
  {"afwan", "thanks"}, {"merci", "thanks"}, {"valeu", "thanks"}, {"danke", "thanks"},
  {"yesss", "yes"}, {"roger", "yes"}, {"na3am", "yes"}, {"ouais", "yes"}, {"ahlan", "hello"},
  {"salam", "hello"}, {"salut", "hello"}, {"hallo", "hello"}, {"guten", "hello"},
  {"musta", "hello"}, {"afaik", "okay"}, {"yalla", "okay"}, {"yalah", "okay"}, {"tamam", "okay"},
  {"theek", "okay"}, {"accha", "okay"}, {"achha", "okay"}, {"claro", "okay"}, {"bueno", "okay"},
  // 6 bytes
  {"adiós", "bye"}, {"wassup", "hello"}, {"salaam", "hello"}, {"asalam", "hello"},
  {"habibi", "hello"}, {"coucou", "hello"}, {"hahaha", "okay"}, {"tammam", "okay"},
  {"khalas", "okay"}, {"bilkul", "okay"},
  // 7 bytes
  {"shukran", "thanks"}, {"shukria", "thanks"}, {"sukriya", "thanks"}, {"gracias", "thanks"},
  {"salamat", "thanks"}, {"marhaba", "hello"}, {"assalam", "hello"}, {"habibti", "hello"},
  {"namaste", "hello"}, {"bonjour", "hello"}, {"kumusta", "hello"}, {"khallas", "okay"},
  {"daccord", "okay"},
  // 8 bytes
  {"shukriya", "thanks"}, {"obrigado", "thanks"}, {"obrigada", "thanks"}, {"marhaban", "hello"},
  {"namaskar", "hello"}, {"enshalla", "okay"},
  // 9 bytes
  {"mashallah", "nice"}, {"dhanyavad", "thanks"}, {"inshallah", "okay"},
  // 10 bytes
  {"mashaallah", "nice"}, {"dhanyavaad", "thanks"}, {"namaskaram", "hello"},
  {"inshaallah", "okay"},
};

constexpr std::size_t kMaxAbbrBytes = 10;

// kAbbrStart[n] is the first entry of n bytes; entries of n bytes end at kAbbrStart[n + 1].
constexpr auto kAbbrStart = [] {
  // Two more slots than the longest length, so that the end of the last group, index 11, can be
  // read like any other.
  std::array<std::size_t, kMaxAbbrBytes + 2> start{};
  for (std::size_t n = 0; n <= kMaxAbbrBytes + 1; ++n) {
    std::size_t i = 0;
    while (i < std::size(kAbbreviations) && kAbbreviations[i].token.size() < n) ++i;
    // The count of entries shorter than n, which is the group's start only while the table stays
    // sorted by length. The 1-byte group holds one entry and the 2-byte group twenty, so start[2]
    // is 1 and start[3] is 21.
    start[n] = i;
  }
  return start;
}();

static_assert(std::size(kAbbreviations) == 151);
// Holds when no token is empty and none is longer than kMaxAbbrBytes; a longer entry needs that
// constant raised.
static_assert(kAbbrStart[1] == 0 && kAbbrStart[kMaxAbbrBytes + 1] == std::size(kAbbreviations));

// The scalar values of a short text without allocating; longer texts spill
// to the heap.
class Chars {
 public:
  explicit Chars(std::string_view s) {
    // The byte count picks the storage before anything is decoded. A character takes at least one
    // byte, so 64 bytes or fewer always fit the inline array.
    if (s.size() > kInline) m_heap.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
      char32_t c = text::next_char(s, pos);
      if (s.size() > kInline)
        m_heap.push_back(c);
      else
        m_inline[m_size] = c;
      ++m_size;
    }
  }
  std::size_t size() const { return m_size; }
  char32_t operator[](std::size_t i) const { return m_heap.empty() ? m_inline[i] : m_heap[i]; }

 private:
  static constexpr std::size_t kInline = 64;
  std::array<char32_t, kInline> m_inline;
  std::vector<char32_t> m_heap;
  std::size_t m_size = 0;
};

}  // namespace

std::string_view expand_abbr(std::string_view token) {
  std::size_t n = token.size();
  // Keeps n + 1 inside kAbbrStart.
  if (n == 0 || n > kMaxAbbrBytes) return token;
  for (std::size_t i = kAbbrStart[n]; i < kAbbrStart[n + 1]; ++i)
    if (kAbbreviations[i].token == token) return kAbbreviations[i].expansion;
  return token;
}

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t word = std::string_view::npos;
  // Closes the open word just before `end`. With no word open it does nothing, so neighbouring
  // separators yield no empty tokens: "thx, u!" gives "thanks" and "you".
  auto flush = [&](std::size_t end) {
    if (word == std::string_view::npos) return;
    out.emplace_back(expand_abbr(text.substr(word, end - word)));
    word = std::string_view::npos;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    // Kept because next_char moves pos past the character, while a word must begin at it or end
    // before it.
    std::size_t start = pos;
    if (text::is_alnum(text::next_char(text, pos))) {
      if (word == std::string_view::npos) word = start;
    } else {
      flush(start);
    }
  }
  flush(text.size());
  return out;
}

std::string soft_phrase(std::string_view text) {
  std::string out;
  // Lowering comes first because the table is matched byte for byte: "THX" would otherwise stay
  // unexpanded.
  for (const std::string& t : tokens(text::to_lower(text))) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::size_t edit_distance_within(std::string_view a, std::string_view b, std::size_t bound) {
  Chars x(a), y(b);
  std::size_t n = x.size(), m = y.size();
  // Each edit changes the length by at most one, so the length difference is a lower bound on the
  // distance. The larger is subtracted from because the counts are unsigned.
  if ((n > m ? n - m : m - n) > bound) return bound + 1;
  if (n == 0 || m == 0) return std::max(n, m);
  // Two rows of m + 1 counters; a row whose least cell is over the bound can
  // only grow, so the walk stops there.
  std::array<std::size_t, 2 * 65> inline_rows;
  std::vector<std::size_t> heap_rows;
  std::size_t* prev = inline_rows.data();
  if (m + 1 > 65) {
    heap_rows.resize(2 * (m + 1));
    prev = heap_rows.data();
  }
  std::size_t* cur = prev + m + 1;
  // Row 0: reaching the first j characters of b from nothing takes j insertions.
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    std::size_t least = cur[0];
    for (std::size_t j = 1; j <= m; ++j) {
      std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      // The cheapest of inserting b's character, deleting a's, or pairing the two, which is free
      // when they match.
      cur[j] = std::min({cur[j - 1] + 1, prev[j] + 1, prev[j - 1] + cost});
      least = std::min(least, cur[j]);
    }
    if (least > bound) return bound + 1;
    // The finished row becomes the previous one, so after the last round the answer stands in
    // prev, not cur.
    std::swap(prev, cur);
  }
  // The last row may hold a cell within the bound while its final cell is over it, hence the cap.
  return std::min(prev[m], bound + 1);
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  const std::size_t n = text::char_count(a);
  const std::size_t m = text::char_count(b);
  if (n == 0) return m;
  if (m == 0) return n;
  if ((n > m ? n - m : m - n) >= 4) return 99;
  // The distance never exceeds the longer length, so this bound never cuts the result short.
  return edit_distance_within(a, b, std::max(n, m));
}

bool tokens_fuzzy_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::string_view ea = expand_abbr(a);
  std::string_view eb = expand_abbr(b);
  if (ea == eb) return true;
  std::size_t shorter = std::min(ea.size(), eb.size());
  std::size_t longer = std::max(ea.size(), eb.size());
  // These limits count bytes of the expanded words. When both have three bytes or fewer, one edit
  // would join unrelated words, so only exact equality counts.
  if (longer <= 3 || shorter == 0 || longer > 24 || longer - shorter > 2) return false;
  // "helo" and "hello" pass with one edit; "tommorow" and "tomorrow" pass with two, both having 8
  // bytes. Swapped neighbours cost two edits, so "thnaks" does not match "thanks".
  std::size_t allowed = shorter >= 8 ? 2 : 1;
  return edit_distance(ea, eb) <= allowed;
}

// Both sides are expanded during the comparison, so a raw token "merci" matches the word "thanks".
bool has_fuzzy_token(const std::vector<std::string>& tokens,
                     std::span<const std::string_view> words) {
  for (const std::string& token : tokens)
    for (std::string_view word : words)
      if (tokens_fuzzy_equal(token, word)) return true;
  return false;
}

}  // namespace quenza::fuzzy
