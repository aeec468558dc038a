/*
 * Turns the model's tool arguments and the talk's own lookups into text for the model. Arguments
 * are parsed without throwing, and text that is not JSON is taken whole as the query or question.
 * A project named by the model is checked against the database before its knowledge is read, and
 * the talk's own project is used when that check fails or finds nothing. Search failures are
 * caught and worded as text, so the caller has something to hand to the model in either case.
 */
#include "voice/realtime/tools.hpp"

#include <optional>

#include "chat/task_prompt.hpp"
#include "db/pool.hpp"
#include "shell/app.hpp"
#include "sources/web_search.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "voice/realtime/knowledge.hpp"
#include "voice/realtime/rules.hpp"
#include "workspace/projects.hpp"

namespace quenza::voice {

namespace {

namespace rules = voice_rules;

// The model's project when it is a known project: with an organisation
// signed in, one of its projects only, so that a model steered by injected
// text (web results, say) cannot read another organisation's knowledge
// aloud; without one, any project of this device.
Task<std::string> allowed_project(App& app, std::string asked, std::string fallback) {
  // No project named, or the talk's own one, needs no database check.
  if (asked.empty() || asked == fallback) co_return fallback;
  std::optional<std::string> org = active_org_id(app);
  // A failed check keeps the talk on its own project.
  auto opening = get_pool(app);
  std::optional<DbPool> pool = co_await best_effort("Opening the database to check a project", std::move(opening));
  if (!pool) co_return fallback;
  // The lambda captures copies, so the id is still there to be returned after the query has been
  // moved away and run.
  auto query = [asked, org](sql::Connection& c) {
    if (!org) {
      auto st = c.prepare("SELECT 1 FROM projects WHERE id = ?1");
      st.bind_all(asked);
      return st.step();
    }
    auto st = c.prepare("SELECT 1 FROM projects WHERE id = ?1 AND org_id = ?2");
    st.bind_all(asked, *org);
    return st.step();
  };
  auto checking = pool->with(std::move(query));
  // A check that failed and a project that was not found both end as false, and so as the
  // fallback.
  bool known = (co_await best_effort("Checking the model's project", std::move(checking))).value_or(false);
  co_return known ? asked : fallback;
}

}  // namespace

// Also fits the result of a failed parse: a discarded value is not an object, so it yields nullopt
// like a missing key or a member of another type.
std::optional<std::string> string_member(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A talk without a project has nothing to look up. The exclusions come before the question test,
// so a text that is vague or incomplete is turned down even when it looks like a question.
bool should_proactive_knowledge(std::string_view project_id, std::string_view transcript) {
  if (text::is_blank(project_id)) return false;
  if (rules::is_patience_phrase(transcript) || is_casual_chat_prompt(transcript) ||
      rules::is_junk_voice_transcript(transcript) || rules::is_incomplete_voice_ask(transcript) ||
      rules::is_vague_voice_ask(transcript))
    return false;
  return rules::looks_like_spoken_knowledge_question(transcript);
}

Task<std::string> search_web_tool_output(App& app, std::string arguments) {
  Json args = Json::parse(arguments, nullptr, false);
  // The arguments {"query":"tide times"} give tide times, and so does the bare text tide times;
  // valid JSON without a string query gives an empty query.
  std::string query = args.is_discarded() ? std::move(arguments) : string_member(args, "query").value_or("");
  auto searching = sources::run_tavily_search(app, std::move(query));
  Expected<sources::WebSearchResult> result = co_await attempt(std::move(searching));
  if (!result) co_return std::string("Web search failed: ") + result.error().what();
  co_return std::move(result->formatted);
}

Task<std::string> ask_knowledge_tool_output(App& app, std::string talk_project, std::string arguments) {
  // A copy, since talk_project is moved into the project check below, while text that is not JSON
  // skips the check and needs the id as it came.
  std::string project = talk_project;
  std::string question;
  Json args = Json::parse(arguments, nullptr, false);
  if (args.is_discarded()) {
    question = std::move(arguments);
  } else {
    auto asked = string_member(args, "project_id").value_or("");
    project = co_await allowed_project(app, std::move(asked), std::move(talk_project));
    if (auto q = string_member(args, "question")) question = std::move(*q);
  }
  std::string output = co_await ask_knowledge(app, std::move(project), std::move(question));
  co_return output;
}

Task<std::string> proactive_web_lookup(App& app, std::string query) {
  auto searching = sources::run_tavily_search(app, std::move(query));
  Expected<sources::WebSearchResult> result = co_await attempt(std::move(searching));
  // This text enters the conversation as context and not as the output of a call the model made,
  // so it also tells the model how to act on the failure.
  if (!result)
    co_return std::string("# Web search unavailable\n") + result.error().what() +
        "\nTell the user the public web search failed. Do not invent web facts.";
  co_return std::move(result->formatted);
}

}  // namespace quenza::voice
