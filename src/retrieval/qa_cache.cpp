#include "retrieval/qa_cache.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "db/sqlite.hpp"
#include "shell/app.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "workspace/projects.hpp"

namespace quenza {

namespace {

constexpr std::size_t kMinQuestionChars = 8;
constexpr std::size_t kMinAnswerChars = 40;
constexpr int kListedEntries = 100;

// Unicode Alphabetic or Numeric (General Categories Nd, Nl, No).
bool is_letter_or_number(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

constexpr std::array<std::string_view, 13> kFailurePhrases = {
    "api error",        "all ai models failed", "no ai models available", "rate limit",
    "do not include",   "does not include",     "do not contain",         "does not contain",
    "do not provide",   "does not provide",     "excerpts do not",        "excerpts don't",
    "excerpts provided do not"};
constexpr std::array<std::string_view, 3> kExcerptHedges = {"do not", "primarily", "focus"};
constexpr std::array<std::string_view, 2> kContextHedges = {"do not", "does not"};
constexpr std::array<std::string_view, 11> kNoAnswerPhrases = {
    "no specific information",
    "no information related",
    "no information about",
    "knowledge base looks empty",
    "want me to search the public",
    "search the public internet",
    "additional information or a different source",
    "if you have further details",
    "if you have specific",
    "might be some confusion",
    "confusion regarding"};

Json stats_json(std::int64_t entries, std::int64_t hits, std::string message) {
  Json out = Json::object();
  out["entryCount"] = entries;
  out["totalHits"] = hits;
  out["message"] = std::move(message);
  return out;
}

std::int64_t count_or_zero(sql::Connection& db, const char* query, const std::string& project_id) {
  try {
    auto st = db.prepare(query);
    st.bind(1, project_id);
    return st.step() ? st.get_int(0).value_or(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::string normalize_question(std::string_view text) {
  std::string lower = text::to_lower(text);
  std::string replaced;
  replaced.reserve(lower.size());
  for (std::size_t pos = 0; pos < lower.size();) {
    std::size_t start = pos;
    char32_t c = text::next_char(lower, pos);
    if (is_letter_or_number(c) || text::is_space(c) || c == '-' || c == '_')
      replaced.append(lower, start, pos - start);
    else
      replaced.push_back(' ');
  }
  std::string out;
  for (std::string_view piece : text::split_whitespace(replaced)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::string question_hash(std::string_view normalized) { return content_hash(normalized); }

Task<std::string> knowledge_fingerprint(App& app, std::string project_id) {
  DbPool pool;
  try {
    pool = co_await get_pool(app);
  } catch (const std::exception&) {
    co_return std::string("unknown");
  }
  auto read = [&project_id](sql::Connection& db) {
    std::int64_t count = count_or_zero(db, "SELECT COUNT(*) FROM rag_chunks WHERE project_id = $1", project_id);
    std::string latest;
    try {
      auto st = db.prepare("SELECT MAX(updated_at) as latest FROM rag_chunks WHERE project_id = $1");
      st.bind(1, project_id);
      if (st.step()) latest = st.text_or(0);
    } catch (const std::exception&) {
    }
    return content_hash(fmt::format("{}:{}:{}", project_id, count, latest));
  };
  try {
    co_return co_await pool.with(std::move(read));
  } catch (const std::exception&) {
    // The pool could not lend a connection: both reads count as failed.
  }
  co_return content_hash(project_id + ":0:");
}

bool is_unhelpful_cached_answer(std::string_view answer) {
  std::string lower = text::to_lower(answer);
  if (contains_any(lower, kFailurePhrases)) return true;
  if (lower.find("retrieved knowledge excerpts") != std::string::npos && contains_any(lower, kExcerptHedges))
    return true;
  if (lower.find("retrieved knowledge context") != std::string::npos && contains_any(lower, kContextHedges))
    return true;
  return contains_any(lower, kNoAnswerPhrases);
}

Task<void> store_qa_cache(App& app, std::string project_id, std::string question, std::string answer) {
  std::string norm = normalize_question(question);
  std::string_view trimmed_answer = text::trim(answer);
  if (text::char_count(norm) < kMinQuestionChars || text::char_count(trimmed_answer) < kMinAnswerChars ||
      is_unhelpful_cached_answer(answer))
    co_return;
  DbPool pool = co_await get_pool(app);
  std::string fingerprint = co_await knowledge_fingerprint(app, project_id);
  std::string hash = question_hash(norm);
  std::string now = rfc3339_now();
  std::string id = uuid_v4();
  std::string stored_question(text::trim(question));
  std::string stored_answer(trimmed_answer);
  auto upsert = [&](sql::Connection& db) {
    db.prepare(
          "INSERT INTO qa_cache (id, project_id, question, question_norm, question_hash, answer, "
          "knowledge_fingerprint, hit_count, created_at, updated_at) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, 0, $8, $8) "
          "ON CONFLICT(project_id, question_hash, knowledge_fingerprint) DO UPDATE SET "
          "answer = excluded.answer, question = excluded.question, "
          "question_norm = excluded.question_norm, updated_at = excluded.updated_at")
        .bind_all(id, project_id, stored_question, norm, hash, stored_answer, fingerprint, now)
        .run();
  };
  co_await pool.with(std::move(upsert));
}

Task<void> bump_hit_count(DbPool pool, std::string id) {
  auto bump = [&id](sql::Connection& db) {
    db.prepare("UPDATE qa_cache SET hit_count = hit_count + 1, updated_at = $1 WHERE id = $2")
        .bind_all(rfc3339_now(), id)
        .run();
  };
  try {
    co_await pool.with(std::move(bump));
  } catch (const std::exception&) {
    // A lost hit count only changes the order of the list.
  }
}

Task<std::int64_t> invalidate_qa_cache_for_project(App& app, std::string project_id) {
  DbPool pool = co_await get_pool(app);
  auto remove = [&project_id](sql::Connection& db) {
    return db.prepare("DELETE FROM qa_cache WHERE project_id = $1").bind_all(project_id).run();
  };
  co_return co_await pool.with(std::move(remove));
}

namespace {

Task<Json> get_qa_cache_stats_command(App& app, const Args& args) {
  std::string project_id = args.text("projectId");
  DbPool pool = co_await get_pool(app);
  co_await check_project_org(app, project_id);
  auto read = [&project_id](sql::Connection& db) {
    return std::pair{count_or_zero(db, "SELECT COUNT(*) FROM qa_cache WHERE project_id = $1", project_id),
                     count_or_zero(db, "SELECT COALESCE(SUM(hit_count), 0) FROM qa_cache WHERE project_id = $1",
                                   project_id)};
  };
  auto [entries, hits] = co_await pool.with(std::move(read));
  std::string message = entries == 0 ? std::string("No cached answers yet. Ask a question once to cache it.")
                                     : fmt::format("{} cached answer(s), reused {} time(s).", entries, hits);
  co_return stats_json(entries, hits, std::move(message));
}

Task<Json> clear_qa_cache_command(App& app, const Args& args) {
  std::string project_id = args.text("projectId");
  co_await get_pool(app);
  co_await check_project_org(app, project_id);
  std::int64_t deleted = co_await invalidate_qa_cache_for_project(app, std::move(project_id));
  co_return stats_json(0, 0, fmt::format("Cleared {} cached Q&A entr{}.", deleted, deleted == 1 ? "y" : "ies"));
}

Task<Json> list_qa_cache_command(App& app, const Args& args) {
  std::string project_id = args.text("projectId");
  DbPool pool = co_await get_pool(app);
  co_await check_project_org(app, project_id);
  auto read = [&project_id](sql::Connection& db) {
    auto st = db.prepare(
        "SELECT id, project_id, question, answer, hit_count, created_at, updated_at FROM qa_cache "
        "WHERE project_id = $1 ORDER BY hit_count DESC, updated_at DESC LIMIT $2");
    st.bind_all(project_id, kListedEntries);
    Json out = Json::array();
    while (st.step()) {
      Json entry = Json::object();
      entry["id"] = st.text_or(0);
      entry["projectId"] = st.text_or(1);
      entry["question"] = st.text_or(2);
      entry["answer"] = st.text_or(3);
      entry["hitCount"] = st.get_int(4).value_or(0);
      entry["createdAt"] = st.text_or(5);
      entry["updatedAt"] = st.text_or(6);
      out.push_back(std::move(entry));
    }
    return out;
  };
  co_return co_await pool.with(std::move(read));
}

}  // namespace

CommandList qa_cache_commands() {
  return {
      {"get_qa_cache_stats", {arg::text("projectId")}, get_qa_cache_stats_command},
      {"clear_qa_cache", {arg::text("projectId")}, clear_qa_cache_command},
      {"list_qa_cache", {arg::text("projectId")}, list_qa_cache_command},
  };
}

}  // namespace quenza
