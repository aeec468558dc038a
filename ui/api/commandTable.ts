// The back end's command vocabulary in dispatcher order: each command's
// argument keys in parameter order, "?" marking an optional one. The client
// methods send exactly these keys; a contract test compares this table with
// the one the app prints.

const RAW: ReadonlyArray<readonly [string, string]> = [
  ["get_collab_sync_cursor", ""],
  ["project_collab_knowledge", "input"],
  ["resolve_contexts_for_query", "query"],
  ["strengthen_context_from_usage", "contextId"],
  ["save_chat_to_context", "projectId conversationId userText assistantText contextId?"],
  ["rename_context", "contextId name"],
  ["reject_context_link", "linkId"],
  ["confirm_context_link", "linkId"],
  ["list_pending_context_links", ""],
  ["list_context_artifacts", "contextId"],
  ["list_contexts", ""],
  ["read_journal_text_file", "path"],
  ["list_journal_vault_assets", "projectId"],
  ["read_journal_image_data_url", "path"],
  ["update_journal_entry", "input"],
  ["clear_practice_strategies", "projectId"],
  ["delete_practice_strategy", "projectId strategyId"],
  ["get_active_practice_strategy", "projectId"],
  ["list_practice_strategies", "projectId"],
  ["upsert_practice_strategy", "input"],
  ["update_playbook_assist_outcome", "assistId outcome"],
  ["list_playbook_assists", "projectId limit?"],
  ["evaluate_playbook_assist", "input"],
  ["fetch_market_quotes", "symbols"],
  ["fetch_market_quote", "symbol"],
  ["find_similar_journal_entries", "projectId tags? query? domain? excludeId? limit?"],
  ["get_journal_scorecard", "projectId"],
  ["get_journal_patterns", "projectId minSamples?"],
  ["get_journal_stats", "projectId"],
  ["delete_journal_entry", "entryId"],
  ["update_journal_outcome", "entryId outcome"],
  ["list_journal_entries", "projectId domain? limit?"],
  ["create_journal_entry", "input"],
  ["fetch_provider_usage", ""],
  ["search_web", "query"],
  ["update_project_kb_folder", "projectId kbFolderPath?"],
  ["get_qa_cache_stats", "projectId"],
  ["clear_qa_cache", "projectId"],
  ["list_qa_cache", "projectId"],
  ["get_rag_status", "projectId"],
  ["reindex_rag", "projectId"],
  ["get_kb_reuse_status", "projectId"],
  ["import_kb_to_memory", "projectId"],
  ["publish_note_to_kb", "projectId title noteType content"],
  ["publish_memory_to_kb", "projectId"],
  ["delete_kb_files", "relativePaths"],
  ["read_kb_file", "relativePath"],
  ["list_kb_files", "folderPrefix?"],
  ["get_kb_sync_status", ""],
  ["clear_knowledge_repo", ""],
  ["sync_knowledge_repo", ""],
  ["ensure_company_kb_workspace", ""],
  ["initialize_knowledge_base", ""],
  ["detect_feed_intent", "prompt"],
  ["feed_local_files", "conversationId projectId? paths note? onDuplicate?"],
  ["cancel_feed_map", "conversationId"],
  ["confirm_feed_map", "conversationId sourceUrl choiceFolder? choiceProjectId? createNew"],
  ["feed_knowledge_source", "conversationId prompt projectId?"],
  ["run_agent_task", "conversationId projectId? prompt"],
  ["realtime_ask_knowledge", "projectId question"],
  ["realtime_ws_stop", ""],
  ["realtime_ws_seed_context", "turns"],
  ["realtime_ws_interrupt", ""],
  ["realtime_ws_append_audio", "audioBase64"],
  ["realtime_ws_start", "projectId? voice? idleSecs? maxMins?"],
  ["transcribe_audio", "audioBase64 mimeType?"],
  ["stop_speaking", ""],
  ["speak_text", "text gender fast? engine?"],
  ["list_available_models", ""],
  ["detect_available_agents", ""],
  ["save_setting", "key value"],
  ["get_settings", ""],
  ["save_file_bytes", "path bytesBase64"],
  ["save_temp_upload", "bytesBase64 filename"],
  ["import_knowledge_files", "projectId sourcePaths onDuplicate?"],
  ["check_knowledge_duplicates", "projectId sourcePaths"],
  ["read_knowledge_file", "filepath"],
  ["list_knowledge_files", "projectId"],
  ["cancel_project_analysis", "projectId"],
  ["analyze_project", "projectId"],
  ["chat_with_claude", "projectId conversationId prompt planningMode? voiceMode? recentTurns?"],
  ["save_message", "message"],
  ["list_messages", "conversationId"],
  ["update_conversation_title", "id title"],
  ["delete_conversation", "id"],
  ["create_conversation", "projectId title"],
  ["list_conversations", "projectId"],
  ["update_project_status", "id status"],
  ["delete_project", "id"],
  ["clear_active_org", ""],
  ["set_active_org", "orgId segment? userId? role?"],
  ["add_project", "project"],
  ["list_projects", "orgId?"],
];

export interface ArgEntry {
  key: string;
  optional: boolean;
}

export interface CommandEntry {
  name: string;
  args: ArgEntry[];
}

export const COMMAND_TABLE: readonly CommandEntry[] = RAW.map(([name, spec]) => ({
  name,
  args: spec
    .split(" ")
    .filter(Boolean)
    .map((word) => ({ key: word.replace(/\?$/, ""), optional: word.endsWith("?") })),
}));

// camelCase method name of a command; one command has a shorter name.
export function methodName(command: string): string {
  if (command === "cancel_project_analysis") return "cancelAnalysis";
  return command.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
}
