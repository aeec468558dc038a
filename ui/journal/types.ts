// The practice journal and the trading coach, as the back end sends them.

export interface JournalMediaSlot {
  path: string;
  role: string;
  label: string;
  title: string | null;
  originalName: string | null;
  capturedAt: string | null;
}

export interface JournalEntry {
  id: string;
  projectId: string;
  domain: string;
  title: string;
  notes: string;
  outcome: string | null;
  tags: string[];
  mediaPaths: string[];
  mediaSlots: JournalMediaSlot[];
  strategyId: string | null;
  expiration: string | null;
  tradeWayId: string | null;
  knowledgePath: string;
  entryDate: string;
  createdAt: string;
  updatedAt: string;
}

export interface DomainCount {
  domain: string;
  count: number;
}

export interface JournalStats {
  total: number;
  success: number;
  fail: number;
  mixed: number;
  skip: number;
  unrated: number;
  byDomain: DomainCount[];
  recentTags: string[];
}

export interface PatternStat {
  key: string;
  kind: string;
  total: number;
  success: number;
  fail: number;
  mixed: number;
  skip: number;
  unrated: number;
  hitRate: number | null;
}

export interface PeriodStats {
  label: string;
  startDate: string;
  endDate: string;
  entries: number;
  success: number;
  fail: number;
  mixed: number;
  skip: number;
  unrated: number;
  hitRate: number | null;
}

export interface JournalScorecard {
  thisWeek: PeriodStats;
  lastWeek: PeriodStats;
  streakDays: number;
  bestTag: PatternStat | null;
  worstTag: PatternStat | null;
  habitTips: string[];
  reviewPrompt: string;
}

export interface StrategySlot {
  role: string;
  label: string;
  title: string;
}

export interface SessionWindow {
  label: string;
  start: string;
  end: string;
  priority: number;
}

export interface TradeWay {
  id: string;
  name: string;
  rules: string;
}

export interface StrategySample {
  id: string;
  wayId: string;
  role: string;
  label: string;
  title: string | null;
  path: string;
  note: string | null;
  visionSummary: string | null;
  originalName: string | null;
}

export interface PracticeStrategy {
  id: string;
  projectId: string;
  name: string;
  domain: string;
  rules: string;
  slots: StrategySlot[];
  timezone: string;
  sessions: SessionWindow[];
  tradeWays: TradeWay[];
  samples: StrategySample[];
  active: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface PlaybookAssistResult {
  id: string;
  projectId: string;
  query: string;
  tags: string[];
  confidence: string;
  stance: string;
  lean: string;
  suggestedExpiration: string | null;
  summary: string;
  [key: string]: unknown;
}

export interface MarketQuote {
  symbol: string;
  display: string;
  price: number;
  changePct: number | null;
  [key: string]: unknown;
}
