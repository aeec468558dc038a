// What the talk does with each turn of the user's: a barge-in, a transcript
// (junk, patience, a voice control, a question), and the end of an answer.
#include "voice/realtime/talk.hpp"

#include "chat/task_prompt.hpp"
#include "shell/app.hpp"
#include "sources/web_search.hpp"
#include "util/text.hpp"
#include "voice/realtime/events.hpp"
#include "voice/realtime/knowledge.hpp"
#include "voice/realtime/messages.hpp"
#include "voice/realtime/rules.hpp"
#include "voice/realtime/tools.hpp"

namespace quenza::realtime_talk {

namespace {

namespace rules = voice_rules;

constexpr std::size_t kUserTurns = 12;
constexpr std::size_t kAssistantAnswers = 8;

// Keeps the newest entries up to the limit: with a limit of 12, the 13th push drops the first.
void push_limited(std::deque<std::string>& list, std::string value, std::size_t limit) {
  list.push_back(std::move(value));
  while (list.size() > limit) list.pop_front();
}

std::vector<std::string> list(const std::deque<std::string>& items) { return {items.begin(), items.end()}; }

}  // namespace

// Speech during a lookup cancels nothing, because the lookup's result will request an answer of
// its own. Otherwise the page drops the audio it has queued and the running response is cancelled,
// so the talk falls silent while the user speaks.
Task<void> Talk::barge_in() {
  m_user_partial.clear();
  m_response_pending = false;
  activity();
  if (m_lookup_in_flight) {
    phase("thinking", "Still looking that up… hang tight");
    co_return;
  }
  voice::emit_ui(m_app, {.type = "clear_audio"});
  if (m_response_active) {
    co_await cancel();
    m_response_active = false;
  }
  phase("listening", "Hearing you…");
}

// The checks run from cheapest outcome to costliest: junk, patience phrases and voice controls
// return before the text counts as a question, so they enter neither the turn history nor a
// lookup. A real question then takes the first path that fits: web lookup, knowledge lookup, a
// direct answer, or a request to clarify.
Task<void> Talk::on_user_transcript(std::string text) {
  if (rules::is_junk_voice_transcript(text)) {
    if (m_lookup_in_flight) co_return;
    m_response_pending = false;
    if (m_response_active) {
      co_await cancel();
      m_response_active = false;
    }
    phase("listening", "Didn't catch that — try again");
    co_return;
  }
  activity();
  if (rules::is_patience_phrase(text)) {
    // A patience phrase neither cancels nor requests anything; it just picks the status that
    // matches the work still going on.
    if (m_response_active || m_lookup_in_flight || m_response_pending)
      phase("thinking", "Still working on your earlier question…");
    else
      phase("listening", "Listening… ask your question anytime");
    co_return;
  }
  if (auto control = rules::parse_voice_control(text)) {
    m_response_pending = false;
    voice::emit_transcript(m_app, "user", text, true);
    if (*control == "mute") {
      voice::emit_ui(m_app, {.type = "clear_audio"});
      if (m_response_active && !m_lookup_in_flight) {
        co_await cancel();
        m_response_active = false;
      }
    }
    voice::emit_voice_control(m_app, *control);
    phase("listening", *control == "mute" ? "Muted — say “unmute” or “start talking”" : "Unmuted — listening");
    co_return;
  }
  // A question turn.
  voice::emit_transcript(m_app, "user", text, true);
  // Stored before the search query is extracted, so the history handed to extract_search_query
  // ends with the current question.
  push_limited(m_user_turns, text, kUserTurns);
  phase("thinking", "Heard: “" + text + "”");
  // A new question starts afresh: its answer gets its own single continuation.
  m_backend_requested = false;
  m_continuations = 0;
  // The web is searched only when the user allowed it before the talk
  // began: the declared tools and the instructions were chosen then.
  if (m_init.web_search && sources::should_run_web_search(text, list(m_assistant_answers))) {
    std::string query = sources::extract_search_query(text, list(m_user_turns));
    phase("thinking", "Searching the public web: " + query);
    if (m_response_active) {
      co_await cancel();
      m_response_active = false;
    }
    start_lookup(voice::proactive_web_lookup(m_app, std::move(query)), true);
    co_return;
  }
  if (voice::should_proactive_knowledge(m_init.project_id, text)) {
    phase("thinking", "Looking up company knowledge…");
    // A response already running would answer without the excerpts, so it is cancelled; the
    // lookup's result requests the one that has them.
    if (m_response_active) {
      co_await cancel();
      m_response_active = false;
    }
    start_lookup(voice::ask_knowledge(m_app, m_init.project_id, text), false);
    co_return;
  }
  if (is_casual_chat_prompt(text) || rules::is_short_dialog_reply(text) ||
      (!rules::is_vague_voice_ask(text) && !rules::is_incomplete_voice_ask(text) &&
       rules::looks_like_spoken_knowledge_question(text))) {
    // The active flag stays set after this cancel, so no second request goes out while the old
    // response is still ending. Its end reaches end_of_response, which finds the pending flag and
    // sends the request then.
    if (m_response_active) {
      m_response_pending = true;
      if (!m_lookup_in_flight) co_await cancel();
    } else if (m_lookup_in_flight) {
      m_response_pending = true;
    } else {
      m_response_active = true;
      m_response_pending = false;
      SortedJson request = voice::response_create();
      co_await send_or_end(request);
    }
    co_return;
  }
  if (m_response_active) {
    co_await cancel();
    m_response_active = false;
  }
  m_response_active = true;
  m_response_pending = false;
  phase("thinking", "Need a clearer question…");
  SortedJson request = voice::clarify_voice_response_create();
  co_await send_or_end(request);
}

// Closes one answer and decides what follows: the rest of an answer that broke off, a response
// still owed, or listening. The flag for a requested response is read and cleared first, because
// the branches below set it again for the response they request.
Task<void> Talk::end_of_response(bool cancelled) {
  std::string answer(text::trim(m_assistant_partial));
  bool requested = m_backend_requested;
  m_backend_requested = false;
  if (!answer.empty() && !cancelled && !rules::is_junk_voice_transcript(answer) &&
      !rules::is_non_english_voice_junk(answer) && !rules::is_lookup_filler_only(answer)) {
    voice::emit_transcript(m_app, "assistant", answer, true);
    push_limited(m_assistant_answers, answer, kAssistantAnswers);
  }
  m_assistant_partial.clear();
  activity();
  // At most one continuation per question: the first broken-off end finds 0, raises it to 1 and
  // requests the rest; when that part ends, the count is 1 and this branch is passed over.
  if (requested && !cancelled && m_continuations == 0 && rules::looks_truncated_spoken(answer) &&
      !m_lookup_in_flight) {
    ++m_continuations;
    m_backend_requested = true;
    m_response_active = true;
    phase("thinking", "Finishing the rest of that answer…");
    SortedJson request = voice::continue_truncated_response_create();
    co_await send_or_end(request);
    co_return;
  }
  if (m_response_pending) {
    // With a lookup still running nothing is sent and the status stays as it is: the result, when
    // it arrives, requests the answer.
    if (!m_lookup_in_flight) {
      m_response_active = true;
      m_response_pending = false;
      m_backend_requested = true;
      SortedJson request = voice::post_tool_response_create();
      co_await send_or_end(request);
    }
    co_return;
  }
  if (!m_lookup_in_flight) {
    m_continuations = 0;
    phase("listening", "Listening… speak naturally");
  }
}

}  // namespace quenza::realtime_talk
