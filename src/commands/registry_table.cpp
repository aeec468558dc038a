// The command vocabulary of the back end and the record forms its arguments
// take. The order is the dispatcher's and is part of the page contract.
#include <vector>

#include "commands/registry.hpp"

namespace quenza {

namespace {

// Short names for the argument types keep each command on one or two lines of the table. They are
// values of the scoped enum ArgType, so a field type such as FT can't be passed to req or opt by
// mistake: it doesn't compile.
constexpr ArgType T = ArgType::Text;
constexpr ArgType B = ArgType::Bool;
// Int and Uint stay apart because Args reads them with different accessors, int64 and uint64. In
// this table both occur only on optional arguments, such as `limit` and `idleSecs`.
constexpr ArgType I = ArgType::Int;
constexpr ArgType U = ArgType::Uint;
constexpr ArgType L = ArgType::TextList;
// A list of [role, content] pairs, read back through Args::turns or opt_turns; the table uses it
// for `recentTurns`.
constexpr ArgType P = ArgType::TurnList;

// Leaves ArgSpec::record empty, so it suits the plain types only. An argument that holds a record
// goes through rec or rec_list, which also store the record's name.
ArgSpec req(std::string_view key, ArgType type) { return ArgSpec{key, type, false}; }
// As req, but a missing or null value counts as absent instead of failing the check. opt("limit",
// I) gives {"limit", Int, true, ""}, and a handler then has to read it with the opt_ accessor and
// cope with nullopt.
ArgSpec opt(std::string_view key, ArgType type) { return ArgSpec{key, type, true}; }
// Ties a required argument to a record form by name. The name isn't checked here: one that
// build_records doesn't list makes find_record return nullptr, and the argument is then accepted
// as any JSON object. A spelling slip therefore loosens the check without an error.
ArgSpec rec(std::string_view key, std::string_view record) {
  return ArgSpec{key, ArgType::Record, false, record};
}
// The list counterpart of rec: `record` names the form of one element, not of the list.
ArgSpec rec_list(std::string_view key, std::string_view record) {
  return ArgSpec{key, ArgType::RecordList, false, record};
}

// Specs hold string_views, so keys and names must outlive the table; string literals do, a
// temporary std::string would leave them dangling. Within an entry the order of arguments matters
// too, since checking stops at the first failing one: a `rename_context` call lacking both
// `contextId` and `name` is rejected for `contextId`. An entry with {} takes no arguments.
std::vector<CommandSpec> build_table() {
  return {
      {"get_collab_sync_cursor", {}},
      {"project_collab_knowledge", {rec("input", "CollabProjectInput")}},
      {"resolve_contexts_for_query", {req("query", T)}},
      {"strengthen_context_from_usage", {req("contextId", T)}},
      {"save_chat_to_context",
       {req("projectId", T), req("conversationId", T), req("userText", T),
        req("assistantText", T), opt("contextId", T)}},
      {"rename_context", {req("contextId", T), req("name", T)}},
      {"reject_context_link", {req("linkId", T)}},
      {"confirm_context_link", {req("linkId", T)}},
      {"list_pending_context_links", {}},
      {"list_context_artifacts", {req("contextId", T)}},
      {"list_contexts", {}},
      {"read_journal_text_file", {req("path", T)}},
      {"list_journal_vault_assets", {req("projectId", T)}},
      {"read_journal_image_data_url", {req("path", T)}},
      {"update_journal_entry", {rec("input", "UpdateJournalInput")}},
      {"clear_practice_strategies", {req("projectId", T)}},
      {"delete_practice_strategy", {req("projectId", T), req("strategyId", T)}},
      {"get_active_practice_strategy", {req("projectId", T)}},
      {"list_practice_strategies", {req("projectId", T)}},
      {"upsert_practice_strategy", {rec("input", "UpsertStrategyInput")}},
      {"update_playbook_assist_outcome", {req("assistId", T), req("outcome", T)}},
      {"list_playbook_assists", {req("projectId", T), opt("limit", I)}},
      {"evaluate_playbook_assist", {rec("input", "PlaybookAssistInput")}},
      {"fetch_market_quotes", {req("symbols", L)}},
      {"fetch_market_quote", {req("symbol", T)}},
      {"find_similar_journal_entries",
       {req("projectId", T), opt("tags", L), opt("query", T), opt("domain", T),
        opt("excludeId", T), opt("limit", I)}},
      {"get_journal_scorecard", {req("projectId", T)}},
      {"get_journal_patterns", {req("projectId", T), opt("minSamples", I)}},
      {"get_journal_stats", {req("projectId", T)}},
      {"delete_journal_entry", {req("entryId", T)}},
      {"update_journal_outcome", {req("entryId", T), req("outcome", T)}},
      {"list_journal_entries", {req("projectId", T), opt("domain", T), opt("limit", I)}},
      {"create_journal_entry", {rec("input", "CreateJournalInput")}},
      {"fetch_provider_usage", {}},
      {"search_web", {req("query", T)}},
      {"update_project_kb_folder", {req("projectId", T), opt("kbFolderPath", T)}},
      {"get_qa_cache_stats", {req("projectId", T)}},
      {"clear_qa_cache", {req("projectId", T)}},
      {"list_qa_cache", {req("projectId", T)}},
      {"get_rag_status", {req("projectId", T)}},
      {"reindex_rag", {req("projectId", T)}},
      {"get_kb_reuse_status", {req("projectId", T)}},
      {"import_kb_to_memory", {req("projectId", T)}},
      {"publish_note_to_kb",
       {req("projectId", T), req("title", T), req("noteType", T), req("content", T)}},
      {"publish_memory_to_kb", {req("projectId", T)}},
      {"delete_kb_files", {req("relativePaths", L)}},
      {"read_kb_file", {req("relativePath", T)}},
      {"list_kb_files", {opt("folderPrefix", T)}},
      {"get_kb_sync_status", {}},
      {"clear_knowledge_repo", {}},
      {"sync_knowledge_repo", {}},
      {"ensure_company_kb_workspace", {}},
      {"initialize_knowledge_base", {}},
      {"detect_feed_intent", {req("prompt", T)}},
      {"feed_local_files",
       {req("conversationId", T), opt("projectId", T), req("paths", L), opt("note", T),
        opt("onDuplicate", T)}},
      {"cancel_feed_map", {req("conversationId", T)}},
      {"confirm_feed_map",
       {req("conversationId", T), req("sourceUrl", T), opt("choiceFolder", T),
        opt("choiceProjectId", T), req("createNew", B)}},
      {"feed_knowledge_source", {req("conversationId", T), req("prompt", T), opt("projectId", T)}},
      {"run_agent_task", {req("conversationId", T), opt("projectId", T), req("prompt", T)}},
      {"realtime_ask_knowledge", {req("projectId", T), req("question", T)}},
      {"realtime_ws_stop", {}},
      {"realtime_ws_seed_context", {rec_list("turns", "RealtimeContextTurn")}},
      {"realtime_ws_interrupt", {}},
      {"realtime_ws_append_audio", {req("audioBase64", T)}},
      {"realtime_ws_start",
       {opt("projectId", T), opt("voice", T), opt("idleSecs", U), opt("maxMins", U)}},
      {"transcribe_audio", {req("audioBase64", T), opt("mimeType", T)}},
      {"stop_speaking", {}},
      {"speak_text", {req("text", T), req("gender", T), opt("fast", B), opt("engine", T)}},
      {"list_available_models", {}},
      {"detect_available_agents", {}},
      {"save_setting", {req("key", T), req("value", T)}},
      {"get_settings", {}},
      {"save_file_bytes", {req("path", T), req("bytesBase64", T)}},
      {"save_temp_upload", {req("bytesBase64", T), req("filename", T)}},
      {"import_knowledge_files",
       {req("projectId", T), req("sourcePaths", L), opt("onDuplicate", T)}},
      {"check_knowledge_duplicates", {req("projectId", T), req("sourcePaths", L)}},
      {"read_knowledge_file", {req("filepath", T)}},
      {"list_knowledge_files", {req("projectId", T)}},
      {"cancel_project_analysis", {req("projectId", T)}},
      {"analyze_project", {req("projectId", T)}},
      {"chat_with_claude",
       {req("projectId", T), req("conversationId", T), req("prompt", T), opt("planningMode", B),
        opt("voiceMode", B), opt("recentTurns", P)}},
      {"save_message", {rec("message", "Message")}},
      {"list_messages", {req("conversationId", T)}},
      {"update_conversation_title", {req("id", T), req("title", T)}},
      {"delete_conversation", {req("id", T)}},
      {"create_conversation", {req("projectId", T), req("title", T)}},
      {"list_conversations", {req("projectId", T)}},
      {"update_project_status", {req("id", T), req("status", T)}},
      {"delete_project", {req("id", T)}},
      {"clear_active_org", {}},
      {"set_active_org", {req("orgId", T), opt("segment", T), opt("userId", T), opt("role", T)}},
      {"add_project", {rec("project", "NewProject")}},
      {"list_projects", {opt("orgId", T)}},
  };
}

// The same kind of short names for members of records. RecordList has none and is spelled out
// below, since it needs the element's record name beside it.
constexpr FieldType FT = FieldType::Text;
constexpr FieldType FB = FieldType::Bool;
// Accepts any JSON number, fractions included, which `confidence` relies on; Int32 would refuse
// 0.5.
constexpr FieldType FN = FieldType::Number;
constexpr FieldType FL = FieldType::TextList;
// An array whose elements are not described any further, unlike TextList or RecordList.
constexpr FieldType FA = FieldType::Array;

// A member that must be present with its type. `record` matters only for Record and RecordList
// members and stays empty for the others.
FieldSpec need(std::string_view key, FieldType type, std::string_view record = {}) {
  return FieldSpec{key, type, false, record};
}
// A member that may be missing or null; when it has a value, that value must still be of the given
// type.
FieldSpec may(std::string_view key, FieldType type, std::string_view record = {}) {
  return FieldSpec{key, type, true, record};
}

// Nested forms refer to each other by name and are looked up only when needed, so their order here
// is free: CollabProjectInput names CollabContextIn, which comes after it. The two journal forms
// differ in what they require: creating needs `projectId` and `title`, while updating needs just
// `entryId` and leaves the rest optional.
std::vector<RecordSpec> build_records() {
  return {
      {"Message",
       {need("id", FT), need("conversationId", FT), need("role", FT), need("content", FT),
        need("createdAt", FT), may("modelLabel", FT)}},
      {"NewProject",
       {need("name", FT), need("type", FT), may("url", FT), may("localPath", FT),
        may("memoryPath", FT), may("orgId", FT)}},
      {"CollabProjectInput",
       {need("projectId", FT), need("contexts", FieldType::RecordList, "CollabContextIn"),
        need("extracts", FieldType::RecordList, "CollabExtractIn")}},
      {"CollabContextIn",
       {need("id", FT), need("name", FT), may("summary", FT), may("confidence", FN)}},
      {"CollabExtractIn",
       {need("id", FT), need("kind", FT), need("title", FT), need("body", FT),
        may("status", FT), may("confidence", FN), may("contextNames", FL)}},
      {"CreateJournalInput",
       {need("projectId", FT), need("title", FT), may("domain", FT), may("notes", FT),
        may("outcome", FT), may("tags", FL), may("mediaPaths", FL),
        may("mediaSlots", FieldType::RecordList, "JournalMediaSlot"), may("strategyId", FT),
        may("expiration", FT), may("tradeWayId", FT), may("entryDate", FT)}},
      {"UpdateJournalInput",
       {need("entryId", FT), may("title", FT), may("domain", FT), may("notes", FT),
        may("outcome", FT), may("tags", FL), may("mediaPaths", FL),
        may("mediaSlots", FieldType::RecordList, "JournalMediaSlot"), may("strategyId", FT),
        may("expiration", FT), may("tradeWayId", FT), may("entryDate", FT)}},
      {"JournalMediaSlot",
       {need("path", FT), need("role", FT), need("label", FT), may("title", FT),
        may("originalName", FT), may("capturedAt", FT)}},
      // The strategy form also arrives as a plain array of its eleven values.
      {"UpsertStrategyInput",
       {need("projectId", FT), may("id", FT), need("name", FT), may("domain", FT),
        need("rules", FT), may("slots", FA), may("timezone", FT), may("sessions", FA),
        may("tradeWays", FA), may("samples", FA), may("active", FB)},
       true},
      {"PlaybookAssistInput",
       {need("projectId", FT), may("query", FT), may("tags", FL), may("domain", FT),
        may("log", FB)}},
      {"RealtimeContextTurn", {need("role", FT), need("text", FT)}},
  };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // Built on the first call and kept until the process ends. Initialisation of a local static is
  // thread-safe, and since the vector is const, references and pointers into it stay valid.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const RecordSpec* find_record(std::string_view name) {
  // Kept static because callers receive pointers into this vector; a local one would leave them
  // dangling on return.
  static const std::vector<RecordSpec> records = build_records();
  // A linear scan is enough for a dozen or so forms. The first match wins, so a second form with
  // the same name would never be reached.
  for (const RecordSpec& r : records)
    if (r.name == name) return &r;
  // Not an error in itself: callers treat it as a record without a known form. An empty name, as
  // plain arguments carry, ends here too.
  return nullptr;
}

}  // namespace quenza
