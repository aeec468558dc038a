/*
 * Checks the command table, the argument reader and the dispatcher as one contract with the page.
 * A call goes by exact name to a table row, its JSON arguments are checked and normalised against
 * that row, and then the handler runs; a failure at any of these steps comes back as text in a
 * CallOutcome instead of an exception. The first tests look at the table and the reader directly,
 * and the later ones go through a Dispatcher with stub handlers that count calls or record what
 * they were given. Error texts are compared word for word in most places, so rewording one in the
 * library means changing it here too.
 */
#include "commands/registry.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dispatch.hpp"
#include "shell/app.hpp"
#include "support/process_run.hpp"
#include "support/async.hpp"
#include "support/test_paths.hpp"

using namespace quenza;
using quenza::testing::run_sync;

namespace {

// The page's command vocabulary, written out independently of the table in
// the library: name(key:type[?] ...) in dispatcher order.
const std::vector<std::string> kExpected = {
      "get_collab_sync_cursor()",
      "project_collab_knowledge(input:CollabProjectInput)",
      "resolve_contexts_for_query(query:text)",
      "strengthen_context_from_usage(contextId:text)",
      "save_chat_to_context(projectId:text conversationId:text userText:text assistantText:text contextId:text?)",
      "rename_context(contextId:text name:text)",
      "reject_context_link(linkId:text)",
      "confirm_context_link(linkId:text)",
      "list_pending_context_links()",
      "list_context_artifacts(contextId:text)",
      "list_contexts()",
      "read_journal_text_file(path:text)",
      "list_journal_vault_assets(projectId:text)",
      "read_journal_image_data_url(path:text)",
      "update_journal_entry(input:UpdateJournalInput)",
      "clear_practice_strategies(projectId:text)",
      "delete_practice_strategy(projectId:text strategyId:text)",
      "get_active_practice_strategy(projectId:text)",
      "list_practice_strategies(projectId:text)",
      "upsert_practice_strategy(input:UpsertStrategyInput)",
      "update_playbook_assist_outcome(assistId:text outcome:text)",
      "list_playbook_assists(projectId:text limit:int?)",
      "evaluate_playbook_assist(input:PlaybookAssistInput)",
      "fetch_market_quotes(symbols:[text])",
      "fetch_market_quote(symbol:text)",
      "find_similar_journal_entries(projectId:text tags:[text]? query:text? domain:text? excludeId:text? limit:int?)",
      "get_journal_scorecard(projectId:text)",
      "get_journal_patterns(projectId:text minSamples:int?)",
      "get_journal_stats(projectId:text)",
      "delete_journal_entry(entryId:text)",
      "update_journal_outcome(entryId:text outcome:text)",
      "list_journal_entries(projectId:text domain:text? limit:int?)",
      "create_journal_entry(input:CreateJournalInput)",
      "fetch_provider_usage()",
      "search_web(query:text)",
      "update_project_kb_folder(projectId:text kbFolderPath:text?)",
      "get_qa_cache_stats(projectId:text)",
      "clear_qa_cache(projectId:text)",
      "list_qa_cache(projectId:text)",
      "get_rag_status(projectId:text)",
      "reindex_rag(projectId:text)",
      "get_kb_reuse_status(projectId:text)",
      "import_kb_to_memory(projectId:text)",
      "publish_note_to_kb(projectId:text title:text noteType:text content:text)",
      "publish_memory_to_kb(projectId:text)",
      "delete_kb_files(relativePaths:[text])",
      "read_kb_file(relativePath:text)",
      "list_kb_files(folderPrefix:text?)",
      "get_kb_sync_status()",
      "clear_knowledge_repo()",
      "sync_knowledge_repo()",
      "ensure_company_kb_workspace()",
      "initialize_knowledge_base()",
      "detect_feed_intent(prompt:text)",
      "feed_local_files(conversationId:text projectId:text? paths:[text] note:text? onDuplicate:text?)",
      "cancel_feed_map(conversationId:text)",
      "confirm_feed_map(conversationId:text sourceUrl:text choiceFolder:text? choiceProjectId:text? createNew:bool)",
      "feed_knowledge_source(conversationId:text prompt:text projectId:text?)",
      "run_agent_task(conversationId:text projectId:text? prompt:text)",
      "realtime_ask_knowledge(projectId:text question:text)",
      "realtime_ws_stop()",
      "realtime_ws_seed_context(turns:[RealtimeContextTurn])",
      "realtime_ws_interrupt()",
      "realtime_ws_append_audio(audioBase64:text)",
      "realtime_ws_start(projectId:text? voice:text? idleSecs:uint? maxMins:uint?)",
      "transcribe_audio(audioBase64:text mimeType:text?)",
      "stop_speaking()",
      "speak_text(text:text gender:text fast:bool? engine:text?)",
      "list_available_models()",
      "detect_available_agents()",
      "save_setting(key:text value:text)",
      "get_settings()",
      "save_file_bytes(path:text bytesBase64:text)",
      "save_temp_upload(bytesBase64:text filename:text)",
      "import_knowledge_files(projectId:text sourcePaths:[text] onDuplicate:text?)",
      "check_knowledge_duplicates(projectId:text sourcePaths:[text])",
      "read_knowledge_file(filepath:text)",
      "list_knowledge_files(projectId:text)",
      "cancel_project_analysis(projectId:text)",
      "analyze_project(projectId:text)",
      "chat_with_claude(projectId:text conversationId:text prompt:text planningMode:bool? voiceMode:bool? recentTurns:[[text,text]]?)",
      "save_message(message:Message)",
      "list_messages(conversationId:text)",
      "update_conversation_title(id:text title:text)",
      "delete_conversation(id:text)",
      "create_conversation(projectId:text title:text)",
      "list_conversations(projectId:text)",
      "update_project_status(id:text status:text)",
      "delete_project(id:text)",
      "clear_active_org()",
      "set_active_org(orgId:text segment:text? userId:text? role:text?)",
      "add_project(project:NewProject)",
      "list_projects(orgId:text?)",
};

// Writes one entry of the table's JSON in the notation of kExpected: an optional bool argument
// named fast becomes "fast:bool?", and a command without arguments ends in "()". Arguments keep
// their table order, so swapping two of them fails the comparison.
std::string render(const Json& command) {
  std::string out = command["name"].get<std::string>() + "(";
  bool first = true;
  for (const Json& a : command["args"]) {
    if (!first) out += " ";
    first = false;
    out += a["key"].get<std::string>() + ":" + a["type"].get<std::string>() +
           (a["optional"].get<bool>() ? "?" : "");
  }
  return out + ")";
}

// Runs one call to its end on the test's own thread of control and hands back the outcome. Name
// and arguments are taken by value and moved on, which RecordArgumentsReachTheHandlerUncopied
// depends on: a copy here would change the address it compares.
CallOutcome call_on(const Dispatcher& d, std::string name, Json args) {
  // Built on the first call and shared by the later ones in this process, so a handler that
  // changed it would be seen by other tests. The stub handlers here leave it alone.
  static App app;
  return run_sync(d.call(app, std::move(name), std::move(args)));
}

// Takes name and handler pairs. A null handler is allowed and stands for a command that is in the
// table but has not been built.
Dispatcher with_handlers(const std::vector<std::pair<std::string_view, Handler>>& handlers) {
  return quenza::testing::dispatcher_with(handlers);
}

}  // namespace

TEST(Registry, TableMatchesContract) {
  Json table = command_table_json();
  // An assertion rather than an expectation, because the loop indexes the table by the positions
  // of kExpected and would run past the end of a shorter one.
  ASSERT_EQ(table.size(), kExpected.size());
  for (std::size_t i = 0; i < kExpected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(render(table[i]), kExpected[i]);
    const CommandSpec* spec = find_command(table[i]["name"].get<std::string>());
    ASSERT_NE(spec, nullptr);
    // Comparing addresses shows that the lookup lands on row i itself and that the JSON follows
    // the table's order. It also rules out duplicate names: two rows with one name would both find
    // the same row, and one of them would fail here.
    EXPECT_EQ(spec, &command_table()[i]);
    // The limits are exact for the present table: "speak_text" has 10 characters and
    // "update_playbook_assist_outcome" has 30. A shorter or longer name needs these numbers
    // changed.
    EXPECT_GE(spec->name.size(), 10u);
    EXPECT_LE(spec->name.size(), 30u);
  }
}

TEST(Registry, RecordArgumentsHaveForms) {
  for (const CommandSpec& c : command_table())
    for (const ArgSpec& a : c.args)
      if (a.type == ArgType::Record || a.type == ArgType::RecordList) {
        SCOPED_TRACE(a.record);
        EXPECT_NE(find_record(a.record), nullptr);
      }
}

// Calls check_args without a dispatcher. Null counts as absent for an optional argument, so
// {"orgId": null} passes, but it is a type error for a required one. Unknown keys are ignored,
// both beside the arguments ("extra") and inside a record ("other" in a Message).
TEST(Registry, ArgumentReader) {
  struct Case {
    const char* command;
    // Kept as JSON text so that the way a number is written reaches the parser: 1 and 1.0 are
    // different kinds here, and 9223372036854775808 is more than a signed 64-bit integer holds.
    const char* args;
    std::optional<std::string> error;  // nullopt: accepted
  };
  const std::string prefix_msgs = "invalid args `conversationId` for command `list_messages`: ";
  // Integer limits are tested at their edges: 18446744073709551615 (2^64 - 1) fits the unsigned
  // idleSecs, 9223372036854775807 (2^63 - 1) fits the signed limit, and one more is refused. The
  // wording separates two failures: a number out of range is an "invalid value", a wrong kind of
  // JSON an "invalid type". A fault inside a record or list is reported under the name of the
  // outer argument, so a Message without content is blamed on `message`.
  const Case cases[] = {
      {"list_messages", "{}",
       "invalid args `conversationId` for command `list_messages`: command list_messages "
       "missing required key conversationId"},
      {"list_messages", R"({"conversationId": 5})",
       prefix_msgs + "invalid type: integer `5`, expected a string"},
      {"list_messages", R"({"conversationId": null})",
       prefix_msgs + "invalid type: null, expected a string"},
      {"list_messages", R"({"conversationId": "c1", "extra": [1, 2]})", std::nullopt},
      {"list_projects", "{}", std::nullopt},
      {"list_projects", R"({"orgId": null})", std::nullopt},
      {"list_projects", R"({"orgId": true})",
       "invalid args `orgId` for command `list_projects`: invalid type: boolean `true`, "
       "expected a string"},
      {"realtime_ws_start", R"({"idleSecs": -5})",
       "invalid args `idleSecs` for command `realtime_ws_start`: invalid value: integer `-5`, "
       "expected u64"},
      {"realtime_ws_start", R"({"idleSecs": 1.5})",
       "invalid args `idleSecs` for command `realtime_ws_start`: invalid type: floating point "
       "`1.5`, expected u64"},
      {"realtime_ws_start", R"({"idleSecs": 1.0})",
       "invalid args `idleSecs` for command `realtime_ws_start`: invalid type: floating point "
       "`1.0`, expected u64"},
      {"realtime_ws_start", R"({"idleSecs": 18446744073709551615, "maxMins": 0})", std::nullopt},
      {"list_playbook_assists", R"({"projectId": "p", "limit": -9223372036854775808})",
       std::nullopt},
      {"list_playbook_assists", R"({"projectId": "p", "limit": 9223372036854775807})",
       std::nullopt},
      {"list_playbook_assists", R"({"projectId": "p", "limit": 9223372036854775808})",
       "invalid args `limit` for command `list_playbook_assists`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"list_playbook_assists", R"({"projectId": "p", "limit": "3"})",
       "invalid args `limit` for command `list_playbook_assists`: invalid type: string \"3\", "
       "expected i64"},
      {"confirm_feed_map", R"({"conversationId": "c", "sourceUrl": "u", "createNew": 1})",
       "invalid args `createNew` for command `confirm_feed_map`: invalid type: integer `1`, "
       "expected a boolean"},
      {"fetch_market_quotes", R"({"symbols": ["A", 2]})",
       "invalid args `symbols` for command `fetch_market_quotes`: invalid type: integer `2`, "
       "expected a string"},
      {"chat_with_claude",
       R"({"projectId": "p", "conversationId": "c", "prompt": "x", "recentTurns": [["user", "hi"]],
           "planningMode": null, "more": 1})",
       std::nullopt},
      {"chat_with_claude",
       R"({"projectId": "p", "conversationId": "c", "prompt": "x", "recentTurns": [["user"]]})",
       "invalid args `recentTurns` for command `chat_with_claude`: invalid length 1, expected a "
       "tuple of size 2"},
      {"chat_with_claude",
       R"({"projectId": "p", "conversationId": "c", "prompt": "x", "recentTurns": [["a", "b", "c"]]})",
       "invalid args `recentTurns` for command `chat_with_claude`: invalid length 3, expected a "
       "tuple of size 2"},
      // Arguments are read in table order: the first failing one is named.
      {"chat_with_claude", R"({"prompt": 1})",
       "invalid args `projectId` for command `chat_with_claude`: command chat_with_claude missing "
       "required key projectId"},
      {"save_message",
       R"({"message": {"id": "m", "conversationId": "c", "role": "user", "content": "x",
           "createdAt": "t", "modelLabel": null, "other": 3}})",
       std::nullopt},
      {"save_message",
       R"({"message": {"id": "m", "conversationId": "c", "role": "user", "createdAt": "t"}})",
       "invalid args `message` for command `save_message`: missing field `content`"},
      {"save_message",
       R"({"message": {"id": "m", "conversationId": "c", "role": "user", "content": "x",
           "createdAt": "t", "modelLabel": 4}})",
       "invalid args `message` for command `save_message`: invalid type: integer `4`, expected a "
       "string"},
      {"save_message", R"({"message": "m"})",
       "invalid args `message` for command `save_message`: invalid type: string \"m\", expected "
       "struct Message"},
      {"add_project", R"({"project": {"name": "n"}})",
       "invalid args `project` for command `add_project`: missing field `type`"},
      {"realtime_ws_seed_context", R"({"turns": [{"role": "user", "text": "t"}]})", std::nullopt},
      {"realtime_ws_seed_context", R"({"turns": [{"role": "user"}]})",
       "invalid args `turns` for command `realtime_ws_seed_context`: missing field `text`"},
      {"create_journal_entry",
       R"({"input": {"projectId": "p", "title": "t", "tags": "x"}})",
       "invalid args `input` for command `create_journal_entry`: invalid type: string \"x\", "
       "expected a sequence"},
      {"create_journal_entry",
       R"({"input": {"projectId": "p", "title": "t", "mediaSlots": [{"path": "a", "role": "r"}]}})",
       "invalid args `input` for command `create_journal_entry`: missing field `label`"},
      {"upsert_practice_strategy",
       R"({"input": ["p", null, "n", null, "r", null, null, null, null, null, null]})", std::nullopt},
      {"upsert_practice_strategy",
       R"({"input": ["p", null, "n", null, null, null, null, null, null, null, null]})",
       "invalid args `input` for command `upsert_practice_strategy`: invalid type: null, expected "
       "a string"},
      {"upsert_practice_strategy", R"({"input": ["p", null, "n", null, "r"]})",
       "invalid args `input` for command `upsert_practice_strategy`: invalid length 5, expected "
       "struct UpsertStrategyInput with 11 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const CommandSpec* spec = find_command(c.command);
    // Stops the test on a misspelt command name, since the next line dereferences the pointer.
    ASSERT_NE(spec, nullptr);
    // Compares an optional with an optional: nullopt demands acceptance, and a text demands
    // exactly that error.
    EXPECT_EQ(check_args(*spec, Json::parse(c.args)), c.error);
  }
}

// Records may come as an object or as an array with the fields in declared order. These rows cover
// both forms, and the media slots nested inside them.
TEST(Registry, JournalRecordForms) {
  const std::string create = "invalid args `input` for command `create_journal_entry`: ";
  const std::string update = "invalid args `input` for command `update_journal_entry`: ";
  // Left without its closing bracket so that a row can end it at exactly twelve elements with "]"
  // or push it to thirteen with ",null]".
  const std::string twelve = R"(["p","t",null,null,null,null,null,null,null,null,null,null)";
  struct Case {
    const char* command;
    // Spliced into the request body as text. A repeated key has to survive up to the marking
    // parser, and a ready-made JSON object could no longer hold both copies.
    std::string input;
    std::optional<std::string> error;
  };
  // Length errors come in two wordings. Too few elements name the struct and its full size, as
  // with 11 of 12, while too many say "expected fewer elements in array". A media slot may stop
  // early: four elements are accepted, three are not, and the message for three still names the
  // full size of 6.
  const Case cases[] = {
      {"update_journal_entry", R"({"entryId":"x"})", std::nullopt},
      {"create_journal_entry", twelve + "]", std::nullopt},
      {"create_journal_entry", R"({"projectId":"p"})", create + "missing field `title`"},
      {"create_journal_entry", R"({"projectId":"p","title":"t","tags":"a"})",
       create + "invalid type: string \"a\", expected a sequence"},
      {"create_journal_entry", R"({"projectId":"p","title":"t","title":"u"})",
       create + "duplicate field `title`"},
      {"update_journal_entry", R"({"entryId":"x","mediaSlots":[{"path":"a","role":"r","label":"l","role":"s"}]})",
       update + "duplicate field `role`"},
      {"create_journal_entry", R"(["p","t",null,null,null,null,null,null,null,null,null])",
       create + "invalid length 11, expected struct CreateJournalInput with 12 elements"},
      {"create_journal_entry", twelve + ",null]",
       create + "invalid length 13, expected fewer elements in array"},
      {"update_journal_entry", R"(["x",null,null,null,null,null,null,null,null,null,null])",
       update + "invalid length 11, expected struct UpdateJournalInput with 12 elements"},
      {"create_journal_entry", R"({"projectId":"p","title":"t","mediaSlots":[["a","r","l"]]})",
       create + "invalid length 3, expected struct JournalMediaSlot with 6 elements"},
      {"create_journal_entry", R"({"projectId":"p","title":"t","mediaSlots":[["a","r","l",null]]})",
       std::nullopt},
      {"create_journal_entry",
       R"({"projectId":"p","title":"t","mediaSlots":[["a","r","l",null,null,null,null]]})",
       create + "invalid length 7, expected fewer elements in array"},
      {"create_journal_entry", R"({"projectId":"p","title":"t","mediaSlots":[{"path":"a"}]})",
       create + "missing field `role`"},
      {"create_journal_entry", R"({"projectId":"p","title":"t","mediaSlots":{}})",
       create + "invalid type: map, expected a sequence"},
      {"create_journal_entry", R"({"projectId":"p","title":"t","mediaSlots":[5]})",
       create + "invalid type: integer `5`, expected struct JournalMediaSlot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    // The bridge's body parse: keys repeated inside a record argument are marked.
    Json body = parse_json_marking_duplicates(R"({"cmd":"x","args":{"input":)" + c.input + "}}", 3);
    EXPECT_EQ(check_args(*spec, body["args"]), c.error);
  }
  // Duplicate top-level argument keys keep their last value.
  Json body = parse_json_marking_duplicates(R"({"args":{"entryId":"a","entryId":"b"}})", 3);
  EXPECT_EQ(check_args(*find_command("delete_journal_entry"), body["args"]), std::nullopt);
  EXPECT_EQ(body["args"]["entryId"], "b");
  // Array forms reach the handler as objects, nested slots included.
  Json args = normalize_args(*find_command("create_journal_entry"),
                             Json::parse(R"({"input":["p","t",null,null,null,null,null,[["a","r","l","T",null]],null,null,null,null]})"));
  // Comparing the dumped text checks the order of the keys as well as their values. The slot was
  // given five elements and comes out with five keys, so a trailing field that was left out is not
  // filled in with null.
  EXPECT_EQ(dump_json(args["input"]["mediaSlots"][0]),
            R"({"path":"a","role":"r","label":"l","title":"T","originalName":null})");
  EXPECT_EQ(args["input"]["title"], "t");
}

// The accessors read by key, so the array form has to pass through normalize_args first: element 0
// becomes projectId and element 4 becomes rules.
TEST(Registry, ArgsAccessorsSeeNormalisedValues) {
  const CommandSpec* spec = find_command("upsert_practice_strategy");
  Args args(normalize_args(
      *spec, Json::parse(R"({"input": ["p", null, "n", null, "r", null, null, null, null, null, null]})")));
  EXPECT_EQ(args.record("input")["projectId"], "p");
  EXPECT_EQ(args.record("input")["rules"], "r");

  // Built straight from JSON with no command behind it, which is why recentTurns and fast can
  // stand side by side here although no single command takes both.
  Args chat(Json::parse(R"({"recentTurns": [["user", "q"], ["assistant", "a"]], "fast": null})"));
  auto turns = chat.turns("recentTurns");
  // Has to hold before the next line reads turns[1].
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1], std::make_pair(std::string("assistant"), std::string("a")));
  // A null optional reads as absent instead of throwing, whereas text() on a missing key throws
  // Error. Handlers can rely on this difference.
  EXPECT_EQ(chat.opt_bool("fast"), std::nullopt);
  EXPECT_THROW(chat.text("prompt"), Error);
}

TEST(Registry, DispatchMatchesNamesExactly) {
  // Atomic, so the count holds even if a handler is resumed on another thread. It is declared
  // before the dispatcher because the handler keeps a reference to it.
  std::atomic<int> calls = 0;
  // A coroutine lambda reaches its captures through the lambda object, not through its own frame,
  // so the stored handler must outlive the task. Here each call is finished before the dispatcher
  // goes out of scope.
  Dispatcher d = with_handlers({{"get_settings", [&](App&, const Args&) -> Task<Json> {
                                   ++calls;
                                   co_return Json{{"theme", "obsidian"}};
                                 }},
                                {"get_collab_sync_cursor", nullptr}});
  auto call = [&](std::string name, Json args) { return call_on(d, std::move(name), std::move(args)); };
  CallOutcome ok = call("get_settings", Json::object());
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, (Json{{"theme", "obsidian"}}));
  // Near misses of a real name: other case, a trailing space, one letter short, and empty. None
  // may be trimmed, folded or completed into get_settings.
  for (const char* name : {"Get_settings", "get_settings ", "get_setting", "", "no_such_command"}) {
    SCOPED_TRACE(name);
    CallOutcome out = call(name, Json::object());
    EXPECT_FALSE(out.ok);
    // The name is echoed untouched, so the trailing space gives "Command get_settings  not found"
    // with two spaces.
    EXPECT_EQ(out.error, std::string("Command ") + name + " not found");
  }
  // Still 1 from the exact call above, so none of the near misses ran the handler.
  EXPECT_EQ(calls, 1);

  // A command of the table whose module has not built it answers the same.
  EXPECT_FALSE(d.dispatchable("get_collab_sync_cursor"));
  EXPECT_EQ(call("get_collab_sync_cursor", Json::object()).error,
            "Command get_collab_sync_cursor not found");
}

TEST(Registry, BadArgumentsNeverReachTheHandler) {
  std::atomic<int> calls = 0;
  Dispatcher d = with_handlers({{"list_messages", [&](App&, const Args& a) -> Task<Json> {
                                   ++calls;
                                   // Returns the argument itself, so the accepted call below also
                                   // shows that the value arrives unchanged.
                                   co_return a.text("conversationId");
                                 }}});
  auto call = [&](std::string name, Json args) { return call_on(d, std::move(name), std::move(args)); };
  EXPECT_EQ(call("list_messages", Json::object()).error,
            "invalid args `conversationId` for command `list_messages`: command list_messages "
            "missing required key conversationId");
  EXPECT_FALSE(call("list_messages", Json::parse(R"({"conversationId": 1})")).ok);
  // The arguments as a whole must be an object; an array is refused here even though a record
  // argument may take array form.
  EXPECT_FALSE(call("list_messages", Json::parse("[1]")).ok);
  EXPECT_EQ(calls, 0);
  // The unknown key x is ignored by the full dispatch path as well, not just by check_args.
  CallOutcome ok = call("list_messages", Json::parse(R"({"conversationId": "c", "x": 1})"));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, "c");
  EXPECT_EQ(calls, 1);
}

// The operating system reads a path only up to a NUL, so "a.md\0x" would
// name a.md: such a path never reaches a handler, whichever command takes it.
TEST(Registry, PathsHoldingANulNeverReachTheHandler) {
  std::atomic<int> calls = 0;
  // One handler serves all ten commands, so a single counter shows whether any of them was
  // reached.
  auto count = [&](App&, const Args&) -> Task<Json> {
    ++calls;
    co_return nullptr;
  };
  Dispatcher d = with_handlers({{"read_kb_file", count},
                                {"delete_kb_files", count},
                                {"read_journal_text_file", count},
                                {"read_knowledge_file", count},
                                {"save_file_bytes", count},
                                {"import_knowledge_files", count},
                                {"check_knowledge_duplicates", count},
                                {"add_project", count},
                                {"list_kb_files", count},
                                {"save_setting", count}});
  auto call = [&](std::string name, Json args) { return call_on(d, std::move(name), std::move(args)); };
  // The length is given because construction from the bare literal would stop at the NUL and leave
  // the ordinary path "docs/hello.md". The 15 are 13 characters of path, the NUL and the x.
  const std::string nul("docs/hello.md\0x", 15);
  struct Case {
    const char* name;
    Json args;
  };
  // The path sits in each place an argument can hold one: a plain text, an optional text, a list
  // and a field of a record. In the delete_kb_files row a good path comes first, so one bad
  // element must refuse the whole call instead of being skipped.
  const Case refused[] = {
      {"read_kb_file", {{"relativePath", nul}}},
      {"delete_kb_files", {{"relativePaths", {"ok.md", nul}}}},
      {"read_journal_text_file", {{"path", nul}}},
      {"read_knowledge_file", {{"filepath", nul}}},
      {"save_file_bytes", {{"path", nul}, {"bytesBase64", "eA=="}}},
      {"import_knowledge_files", {{"projectId", "p"}, {"sourcePaths", {nul}}}},
      {"check_knowledge_duplicates", {{"projectId", "p"}, {"sourcePaths", {nul}}}},
      {"add_project", {{"project", {{"name", "n"}, {"type", "local"}, {"localPath", nul}}}}},
      {"list_kb_files", {{"folderPrefix", nul}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // The answer is this bare text, without the "invalid args" prefix that names the argument and
    // the command.
    EXPECT_EQ(call(c.name, c.args).error, "Path not allowed");
  }
  EXPECT_EQ(calls, 0);
  // Text that is no path may hold any character.
  EXPECT_TRUE(call("save_setting", {{"key", "k"}, {"value", nul}}).ok);
  EXPECT_TRUE(call("read_kb_file", {{"relativePath", "docs/hello.md"}}).ok);
  // The check goes by field and not by record: a NUL in the project's name passes, while the same
  // text in localPath was refused above.
  EXPECT_TRUE(call("add_project", {{"project", {{"name", nul}, {"type", "local"}, {"localPath", "/p"}}}}).ok);
  // One for each of the three accepted calls; the nine refused ones added nothing.
  EXPECT_EQ(calls, 3);
}

TEST(Registry, HandlerFailuresBecomeTheirText) {
  Dispatcher d = with_handlers({{"list_contexts", [](App&, const Args&) -> Task<Json> {
                                   throw Error("Sign in to use Context Intelligence");
                                   // Not reached, but it makes the lambda a coroutine. Without it
                                   // the body would be an ordinary function that throws when
                                   // called, before there is a task to carry the failure.
                                   co_return nullptr;
                                 }},
                                {"list_pending_context_links", [](App&, const Args&) -> Task<Json> {
                                   // An int does not derive from std::exception, so a catch for
                                   // that type alone would let it through the dispatcher.
                                   throw 42;
                                   co_return nullptr;
                                 }}});
  auto call = [&](std::string name, Json args) { return call_on(d, std::move(name), std::move(args)); };
  EXPECT_EQ(call("list_contexts", Json::object()).error, "Sign in to use Context Intelligence");
  CallOutcome odd = call("list_pending_context_links", Json::object());
  EXPECT_FALSE(odd.ok);
  // An unknown exception has no text of its own, so the test asks just for some message and leaves
  // the wording free.
  EXPECT_FALSE(odd.error.empty());
}

// The printed table is what the page's command client was generated against.
TEST(Registry, PrintedTableIsTheContract) {
  // Runs the built program itself, so the command line option and its output are covered as well
  // as the table. The binary's path and the source directory come in as macros from the build.
  quenza::testing::ProcessResult printed = quenza::testing::run_process(QUENZA_BINARY, {"--print-command-table"});
  ASSERT_EQ(printed.status, 0);
  std::ifstream in(std::string(QUENZA_SOURCE_DIR) + "/tests/fixtures/command_table.json");
  // Reads the fixture byte for byte; the stream buffer iterators skip no whitespace, so even a
  // final newline counts. The extra parentheses keep the line from being parsed as a function
  // declaration. If the fixture cannot be opened the text is empty, and the comparison fails
  // against any printed table.
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(printed.out, want);
}

// A record argument reaches its handler without a copy of what it holds: an
// upload's tens of MB are moved through the argument reader, in the object
// form and in the array form of the record.
TEST(Registry, RecordArgumentsReachTheHandlerUncopied) {
  // Address of the notes text as the handler saw it. It is compared and never read through, since
  // the arguments may be gone once the call returns.
  const void* seen = nullptr;
  Handler handler = [&seen](App&, const Args& args) -> Task<Json> {
    seen = args.record("input")["notes"].get_ref<const std::string&>().data();
    co_return nullptr;
  };
  Dispatcher d = with_handlers({{"create_journal_entry", handler}});
  // 4 MiB, far beyond any small-string buffer, so the characters live on the heap. Moving the
  // string keeps their address and copying it gives a new one, and that is how a copy is detected.
  const std::string notes(4 * 1024 * 1024, 'n');
  Json object = Json{{"input", {{"projectId", "p"}, {"title", "t"}, {"notes", notes}}}};
  // The array form carries notes as element 3 of twelve. Turning it into an object must move the
  // elements over, not copy them.
  Json array = Json{{"input", Json::array({"p", "t", nullptr, notes, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr})}};
  // Goes through pointers so that the original values are moved from; iterating over the values in
  // braces would already have copied them.
  for (Json* args : {&object, &array}) {
    SCOPED_TRACE(args == &object ? "object" : "array");
    const Json& input = (*args)["input"];
    // Taken before the call, because input refers into the arguments that are moved away on the
    // next line. Both branches are const references to existing values, so the conditional makes
    // no temporary copy whose address would be useless.
    const void* sent = (input.is_array() ? input[3] : input["notes"]).get_ref<const std::string&>().data();
    EXPECT_TRUE(call_on(d, "create_journal_entry", std::move(*args)).ok);
    EXPECT_EQ(seen, sent);
  }
}
