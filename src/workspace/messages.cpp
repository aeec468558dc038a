/*
 * Stores and lists the chat messages of a conversation with their citations, and passes longer
 * assistant replies on to an ingest hook. The command functions only unpack arguments; the work is
 * in list_messages and save_message, which both pass the access check before they touch a row and
 * both use a transaction, so that a message and its citations are read and written as one. Once
 * its writes are done, save_message may start suggest_chat_context as a detached task, which reads
 * the project and the latest question back from the database. Reads that may fail without harm to
 * the caller go through best_effort, which turns a failure into an empty optional.
 */
#include "workspace/messages.hpp"

#include <algorithm>
#include <unordered_map>

#include "shell/app.hpp"
#include "workspace/hooks.hpp"
#include "workspace/conversations.hpp"
#include "db/pool.hpp"
#include "db/with_pool.hpp"
#include "commands/registry.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace quenza {

namespace {

constexpr const char* kLogTarget = "quenza_lib::commands::context_intel";

Task<Json> list_messages_command(App& app, const Args& a) {
  auto conversation_id = a.text("conversationId");
  co_return co_await list_messages(app, std::move(conversation_id));
}

Task<Json> save_command(App& app, const Args& a) {
  const Json& record = a.record("message");
  Message message = Message::from_json(record);
  std::optional<Json> citations;
  // Citations travel inside the message record, not as an argument of their own. A missing key and
  // a null both leave the stored citations alone, while an empty array reaches store_citations and
  // clears them.
  if (auto it = record.find("citations"); it != record.end() && !it->is_null()) citations = *it;
  co_await save_message(app, std::move(message), std::move(citations));
  co_return nullptr;
}

// Replaces the message's stored citations by the checked objects given.
void store_citations(sql::Connection& c, const std::string& message_id, const Json& citations) {
  // Deleting first lets positions restart at 0 and leaves no rows behind when the new list is
  // shorter. No transaction is opened here: the caller's one keeps the delete and the inserts
  // together.
  c.prepare("DELETE FROM message_citations WHERE message_id = ?1").bind_all(message_id).run();
  auto insert = c.prepare(
      "INSERT INTO message_citations (message_id, position, source, source_path, heading, score, start_line, "
      "end_line, excerpt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  // Optional members: lines as whole numbers from 1, the excerpt as text.
  auto line = [](const Json& cited, const char* key) -> std::optional<std::int64_t> {
    auto it = cited.find(key);
    if (it == cited.end() || !it->is_number()) return std::nullopt;
    auto n = static_cast<std::int64_t>(it->get<double>());
    return n > 0 ? std::optional<std::int64_t>(n) : std::nullopt;
  };
  // Numbers the citations in array order, which conversation_citations sorts by to give the same
  // order back.
  std::int64_t position = 0;
  for (const Json& cited : citations) {
    // One prepared statement serves the whole list, so it has to be reset before the next set of
    // values is bound.
    insert.reset();
    auto excerpt = cited.find("excerpt");
    std::optional<std::string> text;
    if (excerpt != cited.end() && excerpt->is_string()) text = excerpt->get<std::string>();
    // The four required members are read with at(), which throws when a key is missing; the two
    // lines and the excerpt are bound as empty optionals instead.
    insert.bind_all(message_id, position++, cited.at("source").get<std::string>(),
                    cited.at("sourcePath").get<std::string>(), cited.at("heading").get<std::string>(),
                    cited.at("score").get<double>(), line(cited, "startLine"), line(cited, "endLine"), text);
    insert.run();
  }
}

// The stored citations of a conversation's messages, by message id.
std::unordered_map<std::string, Json> conversation_citations(sql::Connection& c,
                                                             const std::string& conversation_id) {
  // One query covers the whole conversation instead of one per message. The sort by position
  // matters, because the loop appends rows to each message's array as they arrive.
  auto st = c.prepare(
      "SELECT mc.message_id, mc.source, mc.source_path, mc.heading, mc.score, mc.start_line, mc.end_line, "
      "mc.excerpt FROM message_citations mc "
      "JOIN messages m ON m.id = mc.message_id WHERE m.conversation_id = ?1 "
      "ORDER BY mc.message_id, mc.position");
  st.bind_all(conversation_id);
  std::unordered_map<std::string, Json> out;
  while (st.step()) {
    Json cited = Json::object();
    cited["source"] = st.text_or(1);
    cited["sourcePath"] = st.text_or(2);
    cited["heading"] = st.text_or(3);
    cited["score"] = st.get_double(4).value_or(0.0);
    auto start = st.get_int(5);
    auto end = st.get_int(6);
    // The lines are given only as a pair: a row with start 10 and no end gets neither key.
    if (start && end) {
      cited["startLine"] = *start;
      cited["endLine"] = *end;
    }
    if (auto excerpt = st.get_text(7)) cited["excerpt"] = *excerpt;
    // The array is created at a message's first row and found again at the later ones, so three
    // rows of one message give one entry with three elements. A message without citations has no
    // entry at all.
    auto [it, fresh] = out.try_emplace(st.text_or(0), Json::array());
    it->second.push_back(std::move(cited));
  }
  return out;
}

Task<std::vector<std::pair<std::string, std::string>>> read_recent_turns(App& app, std::string conversation_id,
                                                                         std::int64_t limit) {
  using Turns = std::vector<std::pair<std::string, std::string>>;
  DbPool pool = co_await get_pool(app);
  auto read = [conversation_id, limit](sql::Connection& c) {
    // Sorting newest first makes the limit keep the latest turns; the reverse below restores
    // reading order. With messages t1 to t5 and a limit of 3, the rows arrive as t5, t4, t3 and
    // are returned as t3, t4, t5.
    auto st = c.prepare(
        "SELECT role, content FROM messages WHERE conversation_id = ?1 ORDER BY created_at DESC LIMIT ?2");
    st.bind_all(conversation_id, limit);
    Turns turns;
    while (st.step()) {
      std::optional<std::string> role = st.get_text(0);
      std::optional<std::string> content = st.get_text(1);
      // One unreadable row spoils the whole history.
      if (!role || !content) return Turns{};
      turns.emplace_back(std::move(*role), std::move(*content));
    }
    std::reverse(turns.begin(), turns.end());
    return turns;
  };
  co_return co_await pool.with(std::move(read));
}

}  // namespace

// The five required keys are read with at(), so a missing one throws rather than leaving a field
// empty.
Message Message::from_json(const Json& o) {
  Message m;
  m.id = o.at("id").get<std::string>();
  m.conversation_id = o.at("conversationId").get<std::string>();
  m.role = o.at("role").get<std::string>();
  m.content = o.at("content").get<std::string>();
  m.created_at = o.at("createdAt").get<std::string>();
  if (auto it = o.find("modelLabel"); it != o.end() && !it->is_null())
    m.model_label = it->get<std::string>();
  return m;
}

Json Message::to_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["conversationId"] = conversation_id;
  o["role"] = role;
  o["content"] = content;
  o["createdAt"] = created_at;
  if (model_label) o["modelLabel"] = *model_label;
  return o;
}

// Reads by column number, so a statement whose rows come here must select the columns in exactly
// this order.
Message message_from_row(const sql::Statement& row) {
  Message m;
  m.id = row.text_or(0);
  m.conversation_id = row.text_or(1);
  m.role = row.text_or(2);
  m.content = row.text_or(3);
  m.created_at = row.text_or(4);
  // The label alone stays optional: a NULL remains distinct from a text, and to_json then leaves
  // the key out.
  m.model_label = row.get_text(5);
  return m;
}

Task<Json> list_messages(App& app, std::string conversation_id) {
  DbPool pool = co_await get_pool(app);
  // Must come before the read, because the queries below filter by conversation id and check
  // nothing else.
  co_await assert_conversation_access(app, pool, conversation_id);
  // The reference capture holds because this coroutine waits for the job, so the parameter
  // outlives it.
  co_return co_await pool.with([&conversation_id](sql::Connection& c) {
    // One read: the messages and their citations as one save left them.
    return c.transaction([&] {
      auto st = c.prepare(
          "SELECT id, conversation_id, role, content, created_at, model_label FROM messages "
          "WHERE conversation_id = ?1 ORDER BY created_at ASC");
      st.bind_all(conversation_id);
      Json out = Json::array();
      while (st.step()) out.push_back(message_from_row(st).to_json());
      std::unordered_map<std::string, Json> cited = conversation_citations(c, conversation_id);
      for (Json& message : out) {
        auto found = cited.find(message["id"].get<std::string>());
        // Moving out of the map is enough, since message ids are unique and each entry is wanted
        // once.
        if (found != cited.end()) message["citations"] = std::move(found->second);
      }
      return out;
    });
  });
}

Task<void> save_message(App& app, Message m, std::optional<Json> citations) {
  DbPool pool = co_await get_pool(app);
  co_await assert_conversation_access(app, pool, m.conversation_id);
  // The conversation is stamped with the current time, not with created_at, which comes from the
  // caller and may be older.
  std::string now = rfc3339_now();
  co_await pool.with([&m, &now, &citations](sql::Connection& c) {
    // The message and its citations together: a reader never meets an answer
    // with half of its sources.
    c.transaction([&] {
      // A plain INSERT OR REPLACE would let a call move or overwrite a
      // message of another conversation; the upsert replaces only within its
      // own.
      auto changed =
          c.prepare(
               "INSERT INTO messages (id, conversation_id, role, content, created_at, model_label) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET role = excluded.role, "
               "content = excluded.content, created_at = excluded.created_at, "
               "model_label = excluded.model_label "
               "WHERE messages.conversation_id IS excluded.conversation_id")
              .bind_all(m.id, m.conversation_id, m.role, m.content, m.created_at, m.model_label)
              .run();
      // A new id inserts one row and an id of the same conversation updates one, so zero means
      // that the id belongs to another conversation. The throw comes before store_citations, which
      // deletes by message id alone and would otherwise remove that other message's citations.
      if (changed == 0) throw Error("Conversation not found");
      if (citations) store_citations(c, m.id, *citations);
    });
    // Reached only when the transaction ended without a throw, so a refused message does not move
    // the conversation's time.
    c.prepare("UPDATE conversations SET updated_at = ?1 WHERE id = ?2")
        .bind_all(now, m.conversation_id)
        .run();
  });
  // Started after the writes have finished, so the task's own reads can see them. It receives
  // copies of the id and the content, because it may still run when m is gone.
  if (is_substantial_answer(m.role, m.content))
    spawn_detached(suggest_chat_context(app, m.conversation_id, m.content), "chat hand-off");
}

Task<std::vector<std::pair<std::string, std::string>>> load_recent_turns(App& app, std::string conversation_id,
                                                                         std::int64_t limit) {
  using Turns = std::vector<std::pair<std::string, std::string>>;
  // The read is only built here and awaited inside best_effort, so its failure becomes an empty
  // optional and then an empty list. Callers therefore cannot tell a failed read from a
  // conversation without messages.
  Task<Turns> read = read_recent_turns(app, std::move(conversation_id), limit);
  std::string what = "Reading the conversation's recent turns";
  std::optional<Turns> turns = co_await best_effort(std::move(what), std::move(read));
  co_return std::move(turns).value_or(Turns{});
}

// Trimming comes before counting, so padding does not help: 78 letters with ten blanks around them
// count as 78 and fail. Characters are counted, not bytes, so the threshold is the same for text
// outside ASCII.
bool is_substantial_answer(std::string_view role, std::string_view content) {
  return role == "assistant" && text::char_count(text::trim(content)) >= 80;
}

// The match is literal and nothing is trimmed: "Hi there" is caught, "Hi, there" is not, because a
// comma follows the "hi". A reply of 120 bytes passes whatever it says.
bool is_small_talk(std::string_view assistant_text) {
  std::string lower = text::to_lower(assistant_text);
  return lower.size() <= 119 &&
         (lower.find("how's it going") != std::string::npos || lower.starts_with("hi "));
}

Task<void> suggest_chat_context(App& app, std::string conversation_id, std::string reply) {
  auto read_project = [&conversation_id](sql::Connection& c) {
    auto st = c.prepare("SELECT project_id FROM conversations WHERE id = ?1");
    st.bind_all(conversation_id);
    // No such conversation and a conversation without a project both give nothing, and the
    // hand-off ends for both.
    return st.step() ? st.get_text(0) : std::nullopt;
  };
  auto reading_project = with_pool(app, std::move(read_project));
  // best_effort adds an outer optional for failure around the inner one for "no project"; value_or
  // flattens the two into one.
  std::optional<std::string> project_id =
      (co_await best_effort("Reading the conversation's project", std::move(reading_project))).value_or(std::nullopt);
  if (!project_id) co_return;
  // Picks the newest user message at the time this task runs, not the one that was newest when the
  // reply was saved.
  auto read_question = [&conversation_id](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT content FROM messages WHERE conversation_id = ?1 AND role = 'user' "
        "ORDER BY created_at DESC LIMIT 1");
    st.bind_all(conversation_id);
    return st.step() ? st.text_or(0) : std::string();
  };
  // An unread question: the suggestion goes on with the empty text.
  auto reading_question = with_pool(app, std::move(read_question));
  std::string user_text =
      (co_await best_effort("Reading the latest question", std::move(reading_question))).value_or(std::string());
  // The length test is save_message's spawn condition; only greetings are
  // left to refuse here.
  if (is_small_talk(reply)) co_return;
  auto ingest = app.hooks<WorkspaceHooks>().ingest_chat_summary.get();
  if (!ingest) co_return;
  auto logger = log::get(kLogTarget);
  // conversation_id may be moved only here, after both reads that hold a reference to it have
  // finished.
  auto ingesting = ingest(app, std::move(*project_id), std::move(conversation_id), std::move(user_text),
                          std::move(reply));
  std::optional<IngestNotice> outcome =
      co_await best_effort(logger, "CIE chat suggest failed", std::move(ingesting), spdlog::level::warn);
  if (outcome) logger->info("CIE chat suggest: {} — {}", outcome->decision, outcome->message);
}

// The argument names declared here have to match the keys that the command functions ask for, such
// as "conversationId" in list_messages_command.
CommandList message_commands() {
  return {
      {"list_messages", {arg::text("conversationId")}, list_messages_command},
      {"save_message", {arg::record("message", "Message")}, save_command},
  };
}

}  // namespace quenza
