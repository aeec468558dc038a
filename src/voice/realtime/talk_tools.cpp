// The talk's tool calls (the model asks) and lookups (the talk starts one
// itself), each run in the background and handed back through the inbox.
#include "voice/realtime/talk.hpp"

#include "voice/realtime/events.hpp"
#include "voice/realtime/messages.hpp"
#include "voice/realtime/tools.hpp"

namespace quenza::realtime_talk {

using voice::string_member;

// Argument text comes in pieces, so each piece is appended to the entry for its call_id until
// run_tool_call takes that entry out. The pieces {"que and ry":"x"} of one call join to
// {"query":"x"}, and calls that overlap stay apart by their ids. An event with no call_id, or an
// empty one, is dropped.
void Talk::collect_arguments(const Json& event) {
  auto call_id = string_member(event, "call_id");
  if (!call_id || call_id->empty()) return;
  auto it = m_pending_calls.find(*call_id);
  if (it == m_pending_calls.end())
    it = m_pending_calls.emplace(*call_id, std::pair{string_member(event, "name").value_or("ask_knowledge"), std::string()})
             .first;
  if (auto delta = string_member(event, "delta")) it->second.second += *delta;
}

// Starts the work detached and returns at once, so the loop goes on handling speech and audio
// meanwhile. The text comes back through the inbox as a ToolResultItem, which on_tool_result
// passes to the model under the same call_id.
void Talk::run_tool_call(const Json& event) {
  std::string call_id = string_member(event, "call_id").value_or("");
  std::string name = string_member(event, "name").value_or("ask_knowledge");
  std::string arguments = string_member(event, "arguments").value_or("");
  if (auto it = m_pending_calls.find(call_id); it != m_pending_calls.end()) {
    name = it->second.first;
    arguments = it->second.second;
    m_pending_calls.erase(it);
  }
  if (name == "search_web") {
    phase("thinking", "Searching the public web…");
    m_lookup_in_flight = true;
    // Counted here and not in the task: the Running in deliver_tool_output does no more than take
    // the one off again, and a task that has not run yet must count too.
    ++g_running_lookups;
    spawn_detached(deliver_tool_output(*m_inbox_sender, std::move(call_id),
                                       voice::search_web_tool_output(m_app, std::move(arguments))),
                   "realtime web search tool");
  } else if (name == "ask_knowledge") {
    phase("thinking", "Looking up knowledge…");
    m_lookup_in_flight = true;
    ++g_running_lookups;
    spawn_detached(
        deliver_tool_output(*m_inbox_sender, std::move(call_id),
                            voice::ask_knowledge_tool_output(m_app, m_init.project_id, std::move(arguments))),
        "realtime knowledge tool");
  }
}

// The background tasks are never awaited: each hands its one result to
// the inbox, which refuses it once the talk has ended.
Task<void> Talk::deliver_tool_output(Inbox::Sender inbox, std::string call_id, Task<std::string> work) {
  Running running(g_running_lookups);
  std::string output = co_await std::move(work);
  inbox.send(ToolResultItem{std::move(call_id), std::move(output)});
}

Task<void> Talk::deliver_lookup(Inbox::Sender inbox, Task<std::string> work, bool web) {
  Running running(g_running_lookups);
  std::string text = co_await std::move(work);
  if (web)
    inbox.send(WebResultItem{std::move(text)});
  else
    inbox.send(KnowledgeResultItem{std::move(text)});
}

// Unlike a tool call, a lookup has no call_id to answer. on_lookup_result requests the response
// itself once the text is in, so a response owed up to now is dropped here.
void Talk::start_lookup(Task<std::string> work, bool web) {
  m_lookup_in_flight = true;
  m_response_pending = false;
  ++g_running_lookups;
  spawn_detached(deliver_lookup(*m_inbox_sender, std::move(work), web),
                 web ? "realtime web lookup" : "realtime knowledge lookup");
}

Task<void> Talk::on_tool_result(ToolResultItem result) {
  m_lookup_in_flight = false;
  activity();
  // The output has to be in the conversation before a response is requested, or the model would
  // answer without it.
  SortedJson item = voice::function_call_output_item(result.call_id, result.output);
  co_await send_or_end(item);
  // send_or_end sets m_ended when the message is lost; a request after that would go into a dead
  // connection.
  if (m_ended) co_return;
  if (m_response_active) {
    // The running response is the model's own: the owed request, sent
    // when it ends, is the one that may be continued.
    m_response_pending = true;
  } else {
    m_response_active = true;
    m_response_pending = false;
    m_backend_requested = true;
    SortedJson request = voice::post_tool_response_create();
    co_await send_or_end(request);
  }
  phase("thinking", "Got it — finishing your answer…");
}

Task<void> Talk::on_lookup_result(std::string text, bool web) {
  m_lookup_in_flight = false;
  activity();
  SortedJson item = web ? voice::web_results_item(text) : voice::knowledge_excerpts_item(text);
  co_await send_or_end(item);
  if (m_ended) co_return;
  // Marks the coming response as one requested here, which lets end_of_response continue it once
  // when it breaks off.
  m_backend_requested = true;
  m_response_active = true;
  m_response_pending = false;
  SortedJson request = web ? voice::post_tool_response_create() : voice::post_kb_inject_response_create();
  co_await send_or_end(request);
  phase("thinking", web ? "Got web results — answering…" : "Got knowledge — answering…");
}

}  // namespace quenza::realtime_talk
