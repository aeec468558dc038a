// The practice journal and the trading coach (strategies, playbook, quotes).
import { call, orNull, type Opt } from "../api/call";
import type { JournalEntry, JournalScorecard, JournalStats, MarketQuote, PatternStat, PlaybookAssistResult, PracticeStrategy } from "./types";
import type { JsonRecord } from "../shared/types";

export interface FindSimilarInput {
  projectId: string;
  tags?: string[] | null;
  query?: string | null;
  domain?: string | null;
  excludeId?: string | null;
  limit?: number | null;
}

export const journalCommands = {
  // ---- practice journal
  createJournalEntry: (input: JsonRecord) => call<JournalEntry>("create_journal_entry", { input }),
  updateJournalEntry: (input: JsonRecord) => call<JournalEntry>("update_journal_entry", { input }),
  listJournalEntries: (projectId: string, domain?: Opt<string>, limit?: Opt<number>) =>
    call<JournalEntry[]>("list_journal_entries", { projectId, domain: orNull(domain), limit: orNull(limit) }),
  updateJournalOutcome: (entryId: string, outcome: string) =>
    call<JournalEntry>("update_journal_outcome", { entryId, outcome }),
  deleteJournalEntry: (entryId: string) => call<null>("delete_journal_entry", { entryId }),
  getJournalStats: (projectId: string) => call<JournalStats>("get_journal_stats", { projectId }),
  getJournalScorecard: (projectId: string) => call<JournalScorecard>("get_journal_scorecard", { projectId }),
  listJournalVaultAssets: (projectId: string) => call<JsonRecord[]>("list_journal_vault_assets", { projectId }),
  getJournalPatterns: (projectId: string, minSamples?: Opt<number>) =>
    call<PatternStat[]>("get_journal_patterns", { projectId, minSamples: orNull(minSamples) }),
  readJournalImageDataUrl: (path: string) => call<string>("read_journal_image_data_url", { path }),
  readJournalTextFile: (path: string) => call<string>("read_journal_text_file", { path }),
  findSimilarJournalEntries: (input: FindSimilarInput) =>
    call<JsonRecord[]>("find_similar_journal_entries", {
      projectId: input.projectId,
      tags: orNull(input.tags),
      query: orNull(input.query),
      domain: orNull(input.domain),
      excludeId: orNull(input.excludeId),
      limit: orNull(input.limit),
    }),

  // ---- trading coach
  upsertPracticeStrategy: (input: JsonRecord) => call<PracticeStrategy>("upsert_practice_strategy", { input }),
  evaluatePlaybookAssist: (input: JsonRecord) => call<PlaybookAssistResult>("evaluate_playbook_assist", { input }),
  listPracticeStrategies: (projectId: string) => call<PracticeStrategy[]>("list_practice_strategies", { projectId }),
  getActivePracticeStrategy: (projectId: string) =>
    call<PracticeStrategy | null>("get_active_practice_strategy", { projectId }),
  clearPracticeStrategies: (projectId: string) => call<number>("clear_practice_strategies", { projectId }),
  deletePracticeStrategy: (projectId: string, strategyId: string) =>
    call<null>("delete_practice_strategy", { projectId, strategyId }),
  fetchMarketQuote: (symbol: string) => call<JsonRecord>("fetch_market_quote", { symbol }),
  fetchMarketQuotes: (symbols: string[]) => call<MarketQuote[]>("fetch_market_quotes", { symbols }),
  listPlaybookAssists: (projectId: string, limit?: Opt<number>) =>
    call<JsonRecord[]>("list_playbook_assists", { projectId, limit: orNull(limit) }),
  updatePlaybookAssistOutcome: (assistId: string, outcome: string) =>
    call<null>("update_playbook_assist_outcome", { assistId, outcome }),
};
