// Talks whose turns need a lookup: the model's two tools and the lookups the
// talk starts by itself, against the fake realtime server, the fake web
// search service and chunks in the real database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_http.hpp"
#include "sources/web_search.hpp"
#include "unit/voice/started_talk.hpp"
#include "util/test_seams.hpp"
#include "voice/realtime/messages.hpp"

namespace quenza {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::FakeRealtimeServer;
using testing::StartedTalk;
using testing::TalkEnv;
using testing::completed;
using testing::ev;
using testing::payloads;
using testing::phase;
using namespace std::chrono_literals;

// The title, address and content here must match those in formatted_results, which builds the
// expected text from them.
constexpr const char* kResults = R"({"results":[{"title":"Release 2.0","url":"https://x.test/r","content":"Notes"}]})";
constexpr const char* kAskTheWeb = "Search the web for the latest release notes";

std::string formatted_results(const std::string& query) {
  return sources::format_web_context(query, {{"Release 2.0", "https://x.test/r", "Notes"}});
}

// The arguments travel as a string inside the event, so a test can pass JSON or plain text.
// Without a name the key is left out entirely, not sent as null.
std::string tool_done(const std::string& call_id, const std::optional<std::string>& name, const std::string& arguments) {
  Json event = {{"type", "response.function_call_arguments.done"}, {"call_id", call_id}, {"arguments", arguments}};
  if (name) event["name"] = *name;
  return dump_json(event);
}

// The web search service, switched on with a key before the talk starts
// (unless `web_on` is false).
struct WebEnv {
  explicit WebEnv(FakeAnswer answer = {.body = kResults}) { tavily.on("POST", "/search", std::move(answer)); }
  // The returned callback holds a pointer to this object, so the WebEnv has to stay in place until
  // the callback has run.
  std::function<void(TalkEnv&)> settings(bool web_on = true) {
    return [this, web_on](TalkEnv& env) {
      env.env.set("QUENZA_TAVILY_BASE_URL", tavily.base_url());
      // The address was just put in the environment; the endpoints are reloaded so that searches
      // go to the fake service.
      net::reload_endpoints_for_tests();
      env.set_setting("tavily_api_key", "tv-key");
      if (web_on) env.set_setting("web_search_enabled", "1");
    };
  }
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& r : tavily.requests()) out.push_back(SortedJson::parse(r.body).value("query", "<none>"));
    return out;
  }
  FakeHttpServer tavily;
};

TEST(RealtimeTools, SearchWebCallsReturnTheResultsToTheModel) {
  // The model's arguments may be a JSON object or the bare query text; both must lead to the same
  // search.
  for (const std::string& arguments : {std::string(R"({"query":"latest release notes"})"),
                                       std::string("latest release notes")}) {
    SCOPED_TRACE(arguments);
    WebEnv web;
    FakeRealtimeServer server;
    StartedTalk talk(server, Json::object(), web.settings());
    server.push_text(tool_done("call-1", "search_web", arguments));
    // Once frame 2 is there, frames 0 to 2 can be indexed: the configuration, the tool output and
    // the request for an answer.
    ASSERT_TRUE(server.wait_frame(2));
    EXPECT_EQ(web.queries(), std::vector<std::string>{"latest release notes"});
    EXPECT_EQ(server.frames()[1],
              dump_json(voice::function_call_output_item("call-1", formatted_results("latest release notes"))));
    EXPECT_EQ(server.frames()[2], dump_json(voice::post_tool_response_create()));
    EXPECT_TRUE(talk.wait_events(phase("thinking", "Got it — finishing your answer…")));
    // The start itself leaves two phases, connecting and listening. Skipping them makes index 0
    // the first event of the turn.
    EXPECT_EQ(payloads(talk.recorder, 2)[0], phase("thinking", "Searching the public web…"));
  }
}

TEST(RealtimeTools, AskingForTheWebSearchesBeforeTheAnswer) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string text;  // of the web-results item, with "<q>" for the query
  };
  // A failed search still produces an item and an answer. For the second row the item carries the
  // status 500 and the body "boom", along with the instruction not to invent facts.
  for (const Case& c : std::vector<Case>{
           {"results", {.body = kResults}, "<formatted>"},
           {"failure", {.status = 500, .body = "boom"},
            "# Web search unavailable\nTavily error (500 Internal Server Error): boom\n"
            "Tell the user the public web search failed. Do not invent web facts."},
       }) {
    SCOPED_TRACE(c.name);
    WebEnv web(c.answer);
    FakeRealtimeServer server;
    StartedTalk talk(server, {{"projectId", "p1"}}, web.settings());
    EXPECT_EQ(SortedJson::parse(*server.wait_frame(0))["session"]["tools"].size(), 2u);
    // Only a finished transcript is pushed, with no tool call from the model, so the search has to
    // come from the talk itself.
    server.push_text(completed(kAskTheWeb));
    ASSERT_TRUE(server.wait_frame(2));
    std::string query = sources::extract_search_query(kAskTheWeb, {kAskTheWeb});
    EXPECT_EQ(web.queries(), std::vector<std::string>{query});
    // The expected text depends on the extracted query, so the table holds a placeholder that is
    // resolved here.
    std::string text = c.text == "<formatted>" ? formatted_results(query) : c.text;
    EXPECT_EQ(server.frames()[1], dump_json(voice::web_results_item(text)));
    EXPECT_EQ(server.frames()[2], dump_json(voice::post_tool_response_create()));
    EXPECT_TRUE(talk.wait_events(phase("thinking", "Got web results — answering…")));
    auto events = payloads(talk.recorder, 2);
    // Stops the test before index 2 is read from a list that is too short.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[2], phase("thinking", "Searching the public web: " + query));
  }
}

TEST(RealtimeTools, TheWebStaysOffWhenItWasOffAtTheStart) {
  WebEnv web;
  FakeRealtimeServer server;
  StartedTalk talk(server, Json::object(), web.settings(false));
  EXPECT_EQ(SortedJson::parse(*server.wait_frame(0))["session"]["tools"].size(), 1u);
  // Switching the setting on during the talk must change nothing: the session was configured with
  // one tool, and the turn below goes on without a search.
  talk.set_setting("web_search_enabled", "1");
  server.push_text(completed(kAskTheWeb));
  // Waiting for the reply to the turn comes first; otherwise a request count of zero could just
  // mean that the turn had not been handled yet.
  auto next = server.wait_frame(1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->find("conversation.item.create"), std::string::npos) << *next;
  EXPECT_EQ(web.tavily.request_count(), 0u);
}

// With an organisation signed in, only its projects; without one, any
// project of the device.
TEST(RealtimeTools, AskKnowledgeLooksUpTheNamedProject) {
  // The wanted value is the number of days in the chunk that was found, which identifies the
  // project: 30 is p1, 60 is p2 and 90 is p3.
  struct Case {
    std::string name, event, want;
    bool signed_in = true;
  };
  // The talk belongs to p1, and p1 is the fallback. An empty name, a project of another
  // organisation and the unknown p9 all end at 30 days. The same p3 gives 90 once nobody is signed
  // in. An event without a tool name is still answered as a knowledge question.
  for (const Case& c : std::vector<Case>{
           {"no project named", tool_done("k1", "ask_knowledge", R"({"project_id":"","question":"refund window"})"), "30"},
           {"same organisation", tool_done("k1", "ask_knowledge", R"({"project_id":"p2","question":"refund window"})"), "60"},
           {"other organisation", tool_done("k1", "ask_knowledge", R"({"project_id":"p3","question":"refund window"})"), "30"},
           {"only a done event", tool_done("k1", std::nullopt, R"({"question":"refund window"})"), "30"},
           {"no organisation, another project", tool_done("k1", "ask_knowledge", R"({"project_id":"p3","question":"refund window"})"), "90", false},
           {"no organisation, an unknown project", tool_done("k1", "ask_knowledge", R"({"project_id":"p9","question":"refund window"})"), "30", false},
       }) {
    SCOPED_TRACE(c.name);
    FakeRealtimeServer server;
    StartedTalk talk(server, {{"projectId", "p1"}}, [&c](TalkEnv& env) {
      if (c.signed_in) env.set_org(ActiveOrg{.org_id = "org-a", .segment = "it", .user_id = "u1", .role = "owner"});
      int n = 0;
      // The three chunks differ only in the number of days, so the question matches each of them
      // equally and only the project decides the answer.
      for (auto [project, org, days] : {std::tuple{"p1", "org-a", "30"}, std::tuple{"p2", "org-a", "60"},
                                        std::tuple{"p3", "org-b", "90"}}) {
        // The first parameter is used twice, so the project's id also serves as its name and two
        // bound values are enough.
        auto p = env.db().prepare("INSERT INTO projects (id, name, type, org_id) VALUES (?1, ?1, 'docs', ?2)");
        p.bind_all(std::string(project), std::string(org));
        p.run();
        auto st = env.db().prepare(
            "INSERT INTO rag_chunks (id, project_id, source, source_path, chunk_index, heading, content) "
            "VALUES (?1, ?2, 'docs', 'docs/refunds.md', 0, 'Refunds', ?3)");
        st.bind_all("c" + std::to_string(++n), std::string(project),
                    "The refund window is " + std::string(days) + " days for every refund.");
        st.run();
      }
    });
    server.push_text(c.event);
    auto output = server.wait_frame(1);
    ASSERT_TRUE(output);
    SortedJson item = SortedJson::parse(*output);
    EXPECT_EQ(item["item"]["call_id"], "k1");
    // A missing output becomes an empty string, so the check below fails with a readable message.
    std::string text = item["item"].value("output", "");
    EXPECT_NE(text.find("The refund window is " + c.want + " days"), std::string::npos) << text;
    EXPECT_EQ(server.wait_frame(2), dump_json(voice::post_tool_response_create()));
  }
}

TEST(RealtimeTools, AWaitingLookupKeepsTheTalkQuietAndALateResultIsDropped) {
  // The search is answered only once a second request reaches the service.
  WebEnv web({.body = kResults, .hold_until_requests = 2});
  FakeRealtimeServer server;
  {
    // The inner block ends the talk before the server and the search service declared outside it
    // go away.
    StartedTalk talk(server, Json::object(), web.settings());
    for (const std::string& frame : {
             tool_done("w1", "search_web", R"({"query":"release notes"})"),
             std::string(R"({"type":"response.created"})"),
             std::string(R"({"type":"input_audio_buffer.speech_started"})"),
             completed("..."),
             completed("okay"),
             std::string(R"({"type":"response.done"})"),
             std::string(R"({"type":"input_audio_buffer.speech_stopped"})"),
         })
      server.push_text(frame);
    // Seven frames lead to these five events, so some of them are taken in silently. None of the
    // texts reports a result, because the search is still held.
    EXPECT_EQ(talk.events_after_start(5),
              (std::vector<std::string>{
                  phase("thinking", "Searching the public web…"),
                  ev({{"type", "response_start"}, {"phase", "thinking"}}),
                  phase("thinking", "Still looking that up… hang tight"),
                  phase("thinking", "Still working on your earlier question…"),
                  phase("thinking", "Thinking…"),
              }));
    // Only the configuration has gone out: neither the transcripts nor the end of the response
    // made the talk ask for an answer while the lookup was waiting.
    EXPECT_EQ(server.frames().size(), 1u);
    talk.ok("realtime_ws_stop", Json::object());
    ASSERT_TRUE(server.wait_client_closed());
    // The held search now ends, after its talk.
    talk.call("search_web", {{"query", "another"}});
    // The talks must have ended before the last count, or a late result could still arrive after
    // the check.
    EXPECT_TRUE(TalkEnv::wait_for_talks_to_end());
    // One request is the held search of the talk, the other the direct command that released it.
    EXPECT_EQ(web.tavily.request_count(), 2u);
    EXPECT_EQ(server.frames().size(), 1u);
  }
}

TEST(RealtimeTools, OnlyAnswersTheLoopAskedForAreContinued) {
  // Answers asked for directly and clarifications are never continued.
  struct Case {
    std::string question, request;
  };
  // Each row pairs what the user said with the exact frame it triggers: a plain request for an
  // answer, or the clarification request for a vague question.
  for (const Case& c : std::vector<Case>{
           {"explain the deploy pipeline", R"({"type":"response.create"})"},
           {"What do you have?", dump_json(voice::clarify_voice_response_create())},
       }) {
    SCOPED_TRACE(c.question);
    FakeRealtimeServer server;
    StartedTalk talk(server);
    server.push_text(completed(c.question));
    EXPECT_EQ(server.wait_frame(1), c.request);
    server.push_text(R"({"type":"response.created"})");
    // The transcript breaks off after "and", so the answer looks unfinished and would be a
    // candidate for continuing.
    server.push_text(
        R"({"type":"response.output_audio_transcript.delta","delta":"The pipeline builds the image and then it pushes to the registry and"})");
    server.push_text(R"({"type":"response.done"})");
    // The start's own "listening" phase, then the one after the answer.
    EXPECT_TRUE(talk.wait_events(phase("listening", "Listening… speak naturally"), 2));
    // The configuration and the one request make two frames; a continuation would be a third. The
    // wait above ensures that the end of the answer has been handled by then.
    EXPECT_EQ(server.frames().size(), 2u);
  }
}

}  // namespace
}  // namespace quenza
