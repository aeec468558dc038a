/*
 * Turns chat messages and their text attachments into stored team knowledge and serves it to the
 * app. A processing run takes messages not yet marked as processed, keeps sentences with a
 * decision or lesson phrase, adds summaries of readable text attachments, and stores each as an
 * extract unless its normalised body is already held. A stored extract refreshes the contexts
 * named by tags and by its channel, and a decision also queues a promotion. Sync reads these
 * tables back, and an acknowledgement ends a promotion's pending state. What passes between the
 * routes lives in the database, where updated_ms decides which contexts and extracts a sync sends.
 */
#include "extract.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quenza::cp {

namespace {

// Written to each new extract and context, and also the value sync reports when the stored column
// is null.
constexpr double kExtractConfidence = 0.7;
// Counted in code points, with the ellipsis of a cut title included.
constexpr std::size_t kMaxTitleChars = 80;
constexpr std::size_t kMaxTagChars = 50;
// One message yields at most this many findings; the rest is chatter.
constexpr std::size_t kMaxFindingsPerMessage = 20;
// What of a text attachment its summary reads.
constexpr std::size_t kSummaryReadBytes = 64 * 1024;
constexpr std::size_t kSummaryLines = 5;
// Applies to the joined lines together, in characters rather than bytes.
constexpr std::size_t kMaxSummaryChars = 1000;
// The app stores its own clock as the cursor after it has projected an
// answer; the overlap covers what changed meanwhile and clock skew.
constexpr std::int64_t kSinceOverlapMs = 5 * 60 * 1000;

// Compared with lower-cased text whose curly apostrophes were made plain, so a new phrase must be
// written in lower case with a plain apostrophe or it can never match.
constexpr std::array<std::string_view, 4> kDecisionPhrases = {"we decided", "decision:", "agreed", "let's go with"};
constexpr std::array<std::string_view, 2> kLessonPhrases = {"lesson:", "we learned"};
// Compared with a lower-cased type whose parameters were cut off, so entries are bare lower-case
// types.
constexpr std::array<std::string_view, 3> kTextTypes = {"text/plain", "text/markdown", "text/csv"};
constexpr std::array<std::string_view, 5> kTextExtensions = {".txt", ".md", ".markdown", ".csv", ".text"};

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A phrase counts where it starts a word (and, ending in a letter, ends one),
// so "disagreed" is no agreement. Bytes of 0x80 and above are letters of
// other scripts.
bool has_phrase(std::string_view lowered, std::string_view phrase) {
  // A hit inside another word does not end the search: in "disagreed, then agreed" the first hit
  // at 3 is rejected and the later one counts.
  for (std::size_t at = lowered.find(phrase); at != std::string_view::npos; at = lowered.find(phrase, at + 1)) {
    bool starts = at == 0 || !(ascii_alnum(lowered[at - 1]) || static_cast<unsigned char>(lowered[at - 1]) >= 0x80);
    std::size_t end = at + phrase.size();
    // A phrase ending in a colon needs no boundary after it, so "decision:ship" matches, while
    // "agreed" must not run on into another letter or digit.
    bool ends = !ascii_alnum(phrase.back()) || end == lowered.size() ||
                !(ascii_alnum(lowered[end]) || static_cast<unsigned char>(lowered[end]) >= 0x80);
    if (starts && ends) return true;
  }
  return false;
}

template <std::size_t N>
bool has_any(std::string_view lowered, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return has_phrase(lowered, p); });
}

// Sentences end at ".", "!" or "?" followed by white space or the end, and
// at line breaks.
std::vector<std::string_view> sentences_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    std::string_view s = text::trim(text.substr(start, end - start));
    if (!s.empty()) out.push_back(s);
    // The next piece starts at the cut. After a line break that is the break itself, which
    // trimming removes; the empty piece between "\r" and "\n" is dropped.
    start = end;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      flush(i);
    } else if ((c == '.' || c == '!' || c == '?') &&
               (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t' || text[i + 1] == '\n' ||
                text[i + 1] == '\r')) {
      // One past the mark, so the sentence keeps its own punctuation.
      flush(i + 1);
    }
  }
  // Takes the last piece when the text ends without a mark or line break; otherwise what is left
  // is empty and dropped.
  flush(text.size());
  return out;
}

// White space runs as one space, at most 80 code points ("…" ends a cut).
std::string title_of(std::string_view text) {
  std::string joined;
  for (std::string_view word : text::split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (text::char_count(joined) <= kMaxTitleChars) return joined;
  // Leaves one place for the ellipsis: a text of 100 characters becomes at most 79 plus the mark.
  // Trimming first avoids a space before it.
  std::string cut(text::trim_end(text::take_chars(joined, kMaxTitleChars - 1)));
  return cut + "\u2026";
}

// Any other character ends a tag, so "#v2.1" gives "v2".
bool tag_char(char32_t c) { return text::is_alnum(c) || c == U'-' || c == U'_'; }

std::int64_t now_millis() { return unix_ms_now(); }

std::string stamp_of(std::int64_t ms) {
  // The remainder becomes nanoseconds: 5123 ms is second 5 and 123,000,000 ns.
  return rfc3339(ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u);
}

// Filled by position in pending_messages, so the order of the fields matters there.
struct Pending {
  std::string message_id, body, room_id, room_kind, room_name;
  bool confidential = false;
};

// What store_extract needs of a finding or a summary, whichever it came from. Built by position as
// well.
struct Candidate {
  std::string kind, title, body;
  std::vector<std::string> context_names;
};

bool is_text_attachment(std::string_view content_type, std::string_view filename) {
  // Parameters do not count: "Text/Plain; charset=utf-8" is compared as "text/plain". Without a
  // semicolon the whole value is taken.
  std::string type = text::ascii_lower(text::trim(content_type.substr(0, content_type.find(';'))));
  if (std::find(kTextTypes.begin(), kTextTypes.end(), type) != kTextTypes.end()) return true;
  // An upload without a type of its own is told by its name.
  if (type != "application/octet-stream" && !type.empty()) return false;
  std::string name = text::ascii_lower(filename);
  // The name must be longer than the extension, so a file called just ".txt" is not taken as text.
  return std::any_of(kTextExtensions.begin(), kTextExtensions.end(),
                     [&](std::string_view ext) { return name.size() > ext.size() && name.ends_with(ext); });
}

// The first non-blank lines of a stored attachment, "" when unreadable.
std::string first_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes(kSummaryReadBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short file ends the read early, so the buffer is cut to what was really read; otherwise its
  // zero filling would become part of the text.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // The read limit can fall in the middle of a multi-byte character, and stored text must be valid
  // UTF-8 to go out as JSON.
  std::string valid = text::to_valid_utf8(bytes);
  std::string out;
  std::size_t taken = 0;
  std::string_view rest = valid;
  while (!rest.empty() && taken < kSummaryLines) {
    std::size_t nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Blank lines are skipped without being counted, so five lines with text are found even when
    // blank ones stand between them.
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
    ++taken;
  }
  return std::string(text::take_chars(out, kMaxSummaryChars));
}

std::vector<std::string> context_names_for(const Pending& m, std::string_view tagged_text) {
  std::vector<std::string> names = tags_in(tagged_text);
  if (m.room_kind == "channel") {
    // A tag that already names the channel, compared without case, keeps its own spelling:
    // "#Design" in channel "design" gives only "Design". Rooms of other kinds add no name.
    std::string key = text::to_lower(m.room_name);
    bool known = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return text::to_lower(n) == key; });
    if (!known && !text::is_blank(m.room_name)) names.push_back(m.room_name);
  }
  return names;
}

// One row per organisation and lower-cased name. On a conflict just the summary and the update
// times change, so the id, the creation time and the first spelling of the name stay, and the
// latest title becomes the summary.
void upsert_context(Db& db, const std::string& org_id, const std::string& name,
                    const std::string& summary, std::int64_t ms) {
  std::string stamp = stamp_of(ms);
  db.prepare(
        "INSERT INTO collab_contexts (id, org_id, name, name_key, summary, confidence, created_at, updated_at, "
        "updated_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8) "
        "ON CONFLICT (org_id, name_key) DO UPDATE SET summary = excluded.summary, "
        "updated_at = excluded.updated_at, updated_ms = excluded.updated_ms")
      .bind_all(uuid_v4(), org_id, name, text::to_lower(name), summary, kExtractConfidence, stamp, ms)
      .run();
}

// Stores one extract (and, for a decision, its promotion) unless the
// organisation already holds the same knowledge; true when stored.
bool store_extract(Db& db, const std::string& org_id, const Pending& m,
                   const std::optional<std::string>& attachment_id, const Candidate& x, std::int64_t ms) {
  // Stored as body_key and compared by duplicate_notices too, so all three uses must go through
  // normalised_text.
  std::string key = normalised_text(x.body);
  {
    auto same = db.prepare("SELECT 1 FROM collab_extracts WHERE org_id = ?1 AND kind = ?2 AND body_key = ?3");
    same.bind_all(org_id, x.kind, key);
    // Leaves before any write, so a repeated statement neither refreshes its contexts nor queues a
    // second promotion. The same body under another kind is still stored.
    if (same.step()) return false;
  }
  std::string id = uuid_v4();
  std::string stamp = stamp_of(ms);
  Json names = x.context_names;
  std::int64_t seq = 1;
  {
    // Inside the write transaction, so two runs never take the same number.
    auto last = db.prepare("SELECT max(seq) FROM collab_extracts WHERE org_id = ?1");
    last.bind(1, org_id);
    // max(seq) is null while the organisation has no extracts, which makes the first number 1.
    // Numbers count per organisation and order rows that share one updated_ms.
    if (last.step()) seq = last.get_int(0).value_or(0) + 1;
  }
  db.prepare(
        "INSERT INTO collab_extracts (id, org_id, room_id, message_id, attachment_id, kind, title, body, body_key, "
        "status, confidence, context_names, created_at, updated_at, updated_ms, seq) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'new', ?10, ?11, ?12, ?12, ?13, ?14)")
      .bind_all(id, org_id, m.room_id, m.message_id, attachment_id, x.kind, x.title, x.body, key,
                kExtractConfidence, dump_json(names), stamp, ms, seq)
      .run();
  for (const std::string& name : x.context_names) upsert_context(db, org_id, name, x.title, ms);
  // The promotion refers to the extract by id and starts as pending, the state sync looks for and
  // ack_promotion ends.
  if (x.kind == "decision") {
    db.prepare(
          "INSERT INTO collab_promotions (id, org_id, extract_id, status, created_at, created_ms, updated_at) "
          "VALUES (?1, ?2, ?3, 'pending', ?4, ?5, ?4)")
        .bind_all(uuid_v4(), org_id, id, stamp, ms)
        .run();
  }
  return true;
}

// Messages of the organisation without a row in collab_processed, in message order, so that of two
// equal statements the earlier one is stored. The full list is gathered before process_jobs begins
// writing to the table this query tests.
std::vector<Pending> pending_messages(Db& db, const std::string& org_id) {
  auto stmt = db.prepare(
      "SELECT m.id, m.body, m.confidential, r.id, r.kind, r.name FROM messages m "
      "JOIN rooms r ON r.id = m.room_id "
      "WHERE r.org_id = ?1 AND NOT EXISTS (SELECT 1 FROM collab_processed p WHERE p.message_id = m.id) "
      "ORDER BY m.seq");
  stmt.bind(1, org_id);
  std::vector<Pending> list;
  // The confidential flag is column 2 but the last field, hence the changed order. A null flag
  // counts as confidential, so such a message is not learned from.
  while (stmt.step())
    list.push_back(Pending{stmt.text_or(0), stmt.text_or(1), stmt.text_or(3), stmt.text_or(4), stmt.text_or(5),
                           stmt.get_int(2).value_or(1) != 0});
  return list;
}

Response process_jobs(Service& s, const Request& req) {
  const Caller& c = req.who();
  // Taken once, so all rows of a run carry the same time; sync then orders extracts by seq within
  // it.
  const std::int64_t ms = now_millis();
  struct Counts {
    std::int64_t messages = 0, extracts = 0;
  };
  // The whole run is one write, so the processed marks and the extracts made from those messages
  // belong together.
  Counts counts = s.store.write([&](Db& db) {
    Counts n;
    for (const Pending& m : pending_messages(db, c.org_id)) {
      // Marked before the confidential check, so a confidential message is not picked up by a
      // later run either, and it still counts in "processed".
      db.prepare("INSERT INTO collab_processed (message_id, org_id, processed_at) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT (message_id) DO NOTHING")
          .bind_all(m.message_id, c.org_id, stamp_of(ms))
          .run();
      ++n.messages;
      // What was said while the room was confidential never teaches.
      if (m.confidential) continue;
      // Tags are read from the whole message, so each finding carries them even when the tag
      // stands in another sentence.
      std::vector<std::string> names = context_names_for(m, m.body);
      for (const Finding& f : findings_in(m.body)) {
        Candidate x{f.kind, title_of(f.sentence), f.sentence, names};
        // Counts what was stored, so duplicates do not show in "extracts".
        if (store_extract(db, c.org_id, m, std::nullopt, x, ms)) ++n.extracts;
      }
      auto files = db.prepare("SELECT id, filename, content_type FROM attachments WHERE message_id = ?1");
      files.bind(1, m.message_id);
      struct File {
        std::string id, filename, content_type;
      };
      // Read in full before the loop below updates the same table.
      std::vector<File> list;
      while (files.step()) list.push_back(File{files.text_or(0), files.text_or(1), files.text_or(2)});
      for (const File& f : list) {
        if (!is_text_attachment(f.content_type, f.filename)) continue;
        // The stored file is found by the attachment's id; the uploaded name serves only for the
        // type check and the title.
        std::string summary = first_lines(s.store.org_dir(c.org_id) / f.id);
        if (summary.empty()) continue;
        // The line break keeps the two texts apart: a tag ending the message does not run on into
        // the summary, and a "#" opening the summary still begins a tag.
        Candidate x{"summary", title_of(f.filename), summary, context_names_for(m, m.body + "\n" + summary)};
        if (store_extract(db, c.org_id, m, f.id, x, ms)) ++n.extracts;
        // Set even when the summary was a duplicate, since its content is then already held;
        // attachments skipped above keep their value.
        db.prepare("UPDATE attachments SET learned = 1 WHERE id = ?1").bind(1, f.id).run();
      }
    }
    return n;
  });
  return Response::json(Json{{"ok", true}, {"processed", counts.messages}, {"extracts", counts.extracts}});
}

Json names_of(const std::string& stored) {
  // Parsing without exceptions gives a discarded value for malformed text, which is no array, so
  // one bad row yields an empty list instead of failing the whole sync.
  Json names = Json::parse(stored, nullptr, false);
  return names.is_array() ? names : Json::array();
}

// Without "since" the lower bound is 0 and everything is sent. With it, the bound lies five
// minutes earlier: a cursor of 10:05 asks for rows from 10:00 on. Rows can therefore come again in
// a later answer, and the receiver has to match them by id.
Response sync_answer(Service& s, const Request& req) {
  const Caller& c = req.who();
  std::int64_t from_ms = 0;
  if (auto since = req.query_param("since")) {
    // A "+" sent unescaped arrives as a space.
    std::replace(since->begin(), since->end(), ' ', '+');
    auto t = parse_rfc3339(*since);
    if (!t) throw HttpError(400, "Invalid since");
    from_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count() - kSinceOverlapMs;
  }
  Json answer = s.store.read([&](Db& db) {
    Json contexts = Json::array();
    auto cs = db.prepare(
        "SELECT id, name, summary, confidence, updated_at FROM collab_contexts "
        "WHERE org_id = ?1 AND updated_ms >= ?2 ORDER BY updated_ms, name_key");
    cs.bind_all(c.org_id, from_ms);
    while (cs.step())
      contexts.push_back(Json{{"id", cs.text_or(0)}, {"name", cs.text_or(1)}, {"summary", cs.text_or(2)},
                              {"confidence", cs.get_double(3).value_or(kExtractConfidence)},
                              {"updatedAt", cs.text_or(4)}});
    // A room made confidential later takes back what it taught.
    Json extracts = Json::array();
    auto es = db.prepare(
        "SELECT e.id, e.kind, e.title, e.body, e.status, e.confidence, e.context_names, e.updated_at "
        "FROM collab_extracts e JOIN rooms r ON r.id = e.room_id "
        "WHERE e.org_id = ?1 AND r.confidential = 0 AND e.updated_ms >= ?2 ORDER BY e.updated_ms, e.seq");
    es.bind_all(c.org_id, from_ms);
    while (es.step())
      extracts.push_back(Json{{"id", es.text_or(0)}, {"kind", es.text_or(1)}, {"title", es.text_or(2)},
                              {"body", es.text_or(3)}, {"status", es.text_or(4)},
                              {"confidence", es.get_double(5).value_or(kExtractConfidence)},
                              {"contextNames", names_of(es.text_or(6))}, {"updatedAt", es.text_or(7)}});
    // These ignore "since": a pending promotion is sent with each sync until it is acknowledged,
    // however old it is.
    Json promotions = Json::array();
    auto ps = db.prepare(
        "SELECT p.id, e.id, e.kind, e.title, e.body FROM collab_promotions p "
        "JOIN collab_extracts e ON e.id = p.extract_id JOIN rooms r ON r.id = e.room_id "
        "WHERE p.org_id = ?1 AND p.status = 'pending' AND r.confidential = 0 ORDER BY e.seq");
    ps.bind(1, c.org_id);
    while (ps.step())
      promotions.push_back(Json{{"id", ps.text_or(0)}, {"extractId", ps.text_or(1)}, {"kind", ps.text_or(2)},
                                {"title", ps.text_or(3)}, {"body", ps.text_or(4)}});
    return Json{{"contexts", std::move(contexts)}, {"extracts", std::move(extracts)},
                {"promotions", std::move(promotions)}};
  });
  return Response::json(answer);
}

Response ack_promotion(Service& s, const Request& req) {
  const Caller& c = req.who();
  Json body = req.json_body();
  auto it = body.find("status");
  // A missing status or one that is not a string becomes empty and is refused below like any
  // unknown word.
  std::string status = it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
  if (status != "promoted" && status != "skipped") throw HttpError(400, "Invalid status");
  std::string final_status = s.store.write([&](Db& db) {
    // Looking up by organisation as well makes another organisation's promotion answer 404, and
    // lets the update below go by id alone. The id is the path's {id}, which the router never
    // passes on empty.
    auto stmt = db.prepare("SELECT status FROM collab_promotions WHERE id = ?1 AND org_id = ?2");
    stmt.bind_all(req.params[0], c.org_id);
    if (!stmt.step()) throw HttpError(404, "Promotion not found");
    std::string current = stmt.text_or(0);
    // The first acknowledgement stands; a repeated one changes nothing.
    if (current != "pending") return current;
    db.prepare("UPDATE collab_promotions SET status = ?1, updated_at = ?2 WHERE id = ?3")
        .bind_all(status, rfc3339_now(), req.params[0])
        .run();
    return status;
  });
  // Reports the status that holds, not the one sent: "skipped" sent after "promoted" is answered
  // with "promoted".
  return Response::json(Json{{"promotion", Json{{"id", req.params[0]}, {"status", final_status}}}});
}

}  // namespace

// "  We  Decided\n X" becomes "we decided x", and blank text becomes empty. Its results are stored
// as body_key, so after a change here new text would no longer match rows already stored.
std::string normalised_text(std::string_view text) {
  std::string out;
  for (std::string_view word : text::split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return text::to_lower(out);
}

std::vector<Finding> findings_in(std::string_view text) {
  std::vector<Finding> out;
  for (std::string_view sentence : sentences_of(text)) {
    // The limit counts findings, not sentences, so a long message is read on until twenty are
    // found.
    if (out.size() >= kMaxFindingsPerMessage) break;
    // Matching works on this copy; the finding keeps the sentence as written. A curly apostrophe
    // takes three bytes in UTF-8 and is replaced by one, so offsets in the copy must not be used
    // on the sentence.
    std::string lowered = text::to_lower(sentence);
    // Typed apostrophes count as plain ones.
    for (std::size_t at = lowered.find("\u2019"); at != std::string::npos; at = lowered.find("\u2019", at))
      lowered.replace(at, 3, "'");
    // A sentence gives at most one finding, and the decision wins: "Lesson: we decided too late"
    // is stored as a decision.
    if (has_any(lowered, kDecisionPhrases)) out.push_back(Finding{"decision", std::string(sentence)});
    else if (has_any(lowered, kLessonPhrases)) out.push_back(Finding{"lesson", std::string(sentence)});
  }
  return out;
}

std::vector<std::string> tags_in(std::string_view s) {
  std::vector<std::string> tags;
  std::vector<std::string> keys;
  std::size_t pos = 0;
  // Starts as a space so that a "#" opening the text counts.
  char32_t previous = U' ';
  while (pos < s.size()) {
    char32_t c = text::next_char(s, pos);
    // A "#" inside a word starts nothing, so "a#b" has no tag.
    if (c == U'#' && (text::is_space(previous) || previous == U'(')) {
      std::size_t start = pos, end = pos;
      while (end < s.size()) {
        std::size_t next = end;
        if (!tag_char(text::next_char(s, next))) break;
        end = next;
      }
      // Cut before the comparison, so two tags that share their first 50 characters count as one.
      // The scan still goes on after the full tag.
      std::string tag(text::take_chars(s.substr(start, end - start), kMaxTagChars));
      if (!tag.empty()) {
        std::string key = text::to_lower(tag);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
          keys.push_back(key);
          tags.push_back(tag);
        }
      }
      pos = end;
      // Stands for a word character, so a "#" right behind a tag starts no new one: "#a#b" gives
      // only "a", and "##b" gives none.
      previous = U'x';
      continue;
    }
    previous = c;
  }
  return tags;
}

// Compares the whole body, so a message that holds a known sentence among others gets no notice.
// Unlike store_extract it matches extracts of every kind.
Json duplicate_notices(Db& db, const std::string& org_id, std::string_view body) {
  Json notices = Json::array();
  std::string key = normalised_text(body);
  // A blank body says nothing that could be a repeat, so the query is spared.
  if (key.empty()) return notices;
  auto stmt = db.prepare(
      "SELECT e.id, e.title FROM collab_extracts e JOIN rooms r ON r.id = e.room_id "
      "WHERE e.org_id = ?1 AND e.body_key = ?2 AND r.confidential = 0 ORDER BY e.seq");
  stmt.bind_all(org_id, key);
  while (stmt.step())
    notices.push_back(Json{{"extractId", stmt.text_or(0)},
                           {"message", "Similar knowledge already exists: " + stmt.text_or(1)}});
  return notices;
}

void add_extract_routes(Router& router, Service& s) {
  auto add = [&](const char* method, const char* path, auto fn) {
    // The handler copies fn but refers to the service, which must therefore outlive the router. An
    // HttpError thrown by a handler becomes the answer with its status in Server::Impl::answer.
    router.add(Route{method, path, [&s, fn](Request& req) { return fn(s, req); }});
  };
  add("POST", "/collab/jobs/process", process_jobs);
  add("GET", "/collab/sync", sync_answer);
  add("POST", "/collab/promotions/{id}/ack", ack_promotion);
}

}  // namespace quenza::cp
