// The schema of quenza.db as its released migrations. A released text never
// changes (the history keeps its checksum): add a new version instead.
#pragma once
#include <array>

#include "db/migrations.hpp"

namespace quenza {

inline constexpr std::array<Migration, 23> kMigrations{{
    {1, "create_initial_tables", R"sql(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    url TEXT,
    local_path TEXT,
    memory_path TEXT,
    status TEXT DEFAULT 'pending',
    last_analyzed_at TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    metadata TEXT
);

CREATE TABLE IF NOT EXISTS conversations (
    id TEXT PRIMARY KEY,
    project_id TEXT REFERENCES projects(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT REFERENCES conversations(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS knowledge_files (
    id TEXT PRIMARY KEY,
    project_id TEXT REFERENCES projects(id) ON DELETE CASCADE,
    filename TEXT NOT NULL,
    filepath TEXT NOT NULL,
    category TEXT,
    word_count INTEGER,
    updated_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT
);
)sql"},
    {2, "create_kb_tables", R"sql(
CREATE TABLE IF NOT EXISTS kb_files (
    id TEXT PRIMARY KEY,
    relative_path TEXT NOT NULL UNIQUE,
    filepath TEXT NOT NULL,
    category TEXT,
    word_count INTEGER,
    content_hash TEXT,
    updated_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS kb_sync_state (
    key TEXT PRIMARY KEY,
    value TEXT
);
)sql"},
    {3, "create_rag_chunks", R"sql(
CREATE TABLE IF NOT EXISTS rag_chunks (
    id TEXT PRIMARY KEY,
    project_id TEXT,
    source TEXT NOT NULL,
    source_path TEXT NOT NULL,
    chunk_index INTEGER NOT NULL DEFAULT 0,
    heading TEXT,
    content TEXT NOT NULL,
    content_hash TEXT,
    embedding_json TEXT,
    updated_at TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_rag_chunks_project ON rag_chunks(project_id);
CREATE INDEX IF NOT EXISTS idx_rag_chunks_source ON rag_chunks(source);
)sql"},
    {4, "create_qa_cache", R"sql(
CREATE TABLE IF NOT EXISTS qa_cache (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    question TEXT NOT NULL,
    question_norm TEXT NOT NULL,
    question_hash TEXT NOT NULL,
    answer TEXT NOT NULL,
    knowledge_fingerprint TEXT NOT NULL,
    hit_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now')),
    UNIQUE (project_id, question_hash, knowledge_fingerprint)
);

CREATE INDEX IF NOT EXISTS idx_qa_cache_project ON qa_cache(project_id);
CREATE INDEX IF NOT EXISTS idx_qa_cache_hash ON qa_cache(question_hash);
)sql"},
    {7, "projects_org_id", R"sql(
ALTER TABLE projects ADD COLUMN org_id TEXT;

CREATE INDEX IF NOT EXISTS idx_projects_org ON projects(org_id);
)sql"},
    {8, "messages_model_label", R"sql(
ALTER TABLE messages ADD COLUMN model_label TEXT;
)sql"},
    {9, "create_journal_entries", R"sql(
CREATE TABLE IF NOT EXISTS journal_entries (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    domain TEXT NOT NULL DEFAULT 'general',
    title TEXT NOT NULL,
    notes TEXT NOT NULL DEFAULT '',
    outcome TEXT,
    tags_json TEXT NOT NULL DEFAULT '[]',
    media_paths_json TEXT NOT NULL DEFAULT '[]',
    knowledge_path TEXT NOT NULL DEFAULT '',
    entry_date TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_journal_project_date ON journal_entries(project_id, entry_date DESC);
CREATE INDEX IF NOT EXISTS idx_journal_domain ON journal_entries(project_id, domain);
)sql"},
    {10, "create_playbook_assists", R"sql(
CREATE TABLE IF NOT EXISTS playbook_assists (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    query TEXT NOT NULL DEFAULT '',
    tags_json TEXT NOT NULL DEFAULT '[]',
    confidence TEXT NOT NULL DEFAULT 'insufficient',
    stance TEXT NOT NULL DEFAULT 'observe',
    summary TEXT NOT NULL DEFAULT '',
    sample_total INTEGER NOT NULL DEFAULT 0,
    outcome TEXT,
    payload_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_playbook_project ON playbook_assists(project_id, created_at DESC);
)sql"},
    {11, "practice_strategies_and_journal_slots", R"sql(
CREATE TABLE IF NOT EXISTS practice_strategies (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    name TEXT NOT NULL,
    domain TEXT NOT NULL DEFAULT 'trading',
    rules TEXT NOT NULL DEFAULT '',
    slots_json TEXT NOT NULL DEFAULT '[]',
    active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_practice_strategies_project
    ON practice_strategies(project_id, active DESC, updated_at DESC);

ALTER TABLE journal_entries ADD COLUMN media_slots_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE journal_entries ADD COLUMN strategy_id TEXT;

CREATE INDEX IF NOT EXISTS idx_journal_strategy ON journal_entries(project_id, strategy_id);
)sql"},
    {12, "strategy_sessions_timezone", R"sql(
ALTER TABLE practice_strategies ADD COLUMN timezone TEXT NOT NULL DEFAULT 'Asia/Dubai';
ALTER TABLE practice_strategies ADD COLUMN sessions_json TEXT NOT NULL DEFAULT '[]';
)sql"},
    {13, "strategy_ways_samples_journal_expiration", R"sql(
ALTER TABLE practice_strategies ADD COLUMN trade_ways_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE practice_strategies ADD COLUMN samples_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE journal_entries ADD COLUMN expiration TEXT;
ALTER TABLE journal_entries ADD COLUMN trade_way_id TEXT;
)sql"},
    {14, "conversations_user_id_privacy", R"sql(
ALTER TABLE conversations ADD COLUMN user_id TEXT;

CREATE INDEX IF NOT EXISTS idx_conversations_project_user ON conversations(project_id, user_id);
)sql"},
    {15, "context_intelligence_engine", R"sql(
CREATE TABLE IF NOT EXISTS contexts (
    id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    name TEXT NOT NULL,
    aliases_json TEXT NOT NULL DEFAULT '[]',
    summary TEXT NOT NULL DEFAULT '',
    embedding_json TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    artifact_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_contexts_org ON contexts(org_id);
CREATE INDEX IF NOT EXISTS idx_contexts_org_name ON contexts(org_id, name);

CREATE TABLE IF NOT EXISTS artifacts (
    id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    project_id TEXT,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    source_path TEXT,
    content_preview TEXT NOT NULL DEFAULT '',
    content_hash TEXT,
    embedding_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_artifacts_org ON artifacts(org_id);
CREATE INDEX IF NOT EXISTS idx_artifacts_project ON artifacts(project_id);
CREATE INDEX IF NOT EXISTS idx_artifacts_hash ON artifacts(org_id, content_hash);

CREATE TABLE IF NOT EXISTS context_links (
    id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    context_id TEXT NOT NULL,
    artifact_id TEXT NOT NULL,
    score REAL NOT NULL DEFAULT 0.5,
    link_source TEXT NOT NULL DEFAULT 'auto',
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (context_id, artifact_id)
);

CREATE INDEX IF NOT EXISTS idx_context_links_context ON context_links(context_id);
CREATE INDEX IF NOT EXISTS idx_context_links_artifact ON context_links(artifact_id);
CREATE INDEX IF NOT EXISTS idx_context_links_pending ON context_links(org_id, status)
    WHERE status = 'pending';

CREATE TABLE IF NOT EXISTS context_feedback (
    id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    context_id TEXT,
    artifact_id TEXT,
    event_type TEXT NOT NULL,
    delta REAL NOT NULL DEFAULT 0,
    meta_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_context_feedback_org ON context_feedback(org_id);
)sql"},
    {16, "knowledge_files_added_by_user", R"sql(
ALTER TABLE knowledge_files ADD COLUMN added_by_user_id TEXT;

CREATE INDEX IF NOT EXISTS idx_knowledge_files_added_by
    ON knowledge_files(project_id, added_by_user_id);
)sql"},
    {17, "collab_sync_state", R"sql(
CREATE TABLE IF NOT EXISTS collab_sync_state (
    org_id TEXT PRIMARY KEY,
    last_sync_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql"},
    // The knowledge fingerprint reads a project's newest chunk time on every
    // question: without this index that walks every row past its vector.
    {18, "rag_chunks_project_updated_index", R"sql(
CREATE INDEX IF NOT EXISTS idx_rag_chunks_project_updated ON rag_chunks(project_id, updated_at);
)sql"},
    // A project's count of chunk writes, raised in the writing statement's own
    // transaction by whatever writes: the in-memory ranking index of a project
    // is kept only while this count stays the same. Upserts, because an outer
    // OR REPLACE would otherwise reset the count.
    {19, "rag_chunk_changes", R"sql(
CREATE TABLE IF NOT EXISTS rag_chunk_changes (
    project_id TEXT PRIMARY KEY,
    serial INTEGER NOT NULL
);

CREATE TRIGGER IF NOT EXISTS rag_chunks_inserted AFTER INSERT ON rag_chunks
WHEN NEW.project_id IS NOT NULL
BEGIN
    INSERT INTO rag_chunk_changes (project_id, serial) VALUES (NEW.project_id, 1)
        ON CONFLICT (project_id) DO UPDATE SET serial = serial + 1;
END;

CREATE TRIGGER IF NOT EXISTS rag_chunks_deleted AFTER DELETE ON rag_chunks
WHEN OLD.project_id IS NOT NULL
BEGIN
    INSERT INTO rag_chunk_changes (project_id, serial) VALUES (OLD.project_id, 1)
        ON CONFLICT (project_id) DO UPDATE SET serial = serial + 1;
END;

CREATE TRIGGER IF NOT EXISTS rag_chunks_updated AFTER UPDATE ON rag_chunks
BEGIN
    INSERT INTO rag_chunk_changes (project_id, serial) SELECT NEW.project_id, 1 WHERE NEW.project_id IS NOT NULL
        ON CONFLICT (project_id) DO UPDATE SET serial = serial + 1;
    INSERT INTO rag_chunk_changes (project_id, serial) SELECT OLD.project_id, 1
        WHERE OLD.project_id IS NOT NULL AND OLD.project_id IS NOT NEW.project_id
        ON CONFLICT (project_id) DO UPDATE SET serial = serial + 1;
END;
)sql"},
    // The sources an answer was given, kept with it: the citations of a saved
    // assistant message (gone with the message, and so with its conversation
    // and project), and those of a cached answer, replayed with it.
    {20, "answer_citations", R"sql(
CREATE TABLE IF NOT EXISTS message_citations (
    message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    source TEXT NOT NULL,
    source_path TEXT NOT NULL,
    heading TEXT NOT NULL DEFAULT '',
    score REAL NOT NULL DEFAULT 0,
    PRIMARY KEY (message_id, position)
);

ALTER TABLE qa_cache ADD COLUMN citations_json TEXT NOT NULL DEFAULT '[]';
)sql"},
    // The chunk writers delete and read a project's rows one path at a time:
    // without this index each path walks every row of the project's source.
    {21, "rag_chunks_project_path_index", R"sql(
CREATE INDEX IF NOT EXISTS idx_rag_chunks_project_path ON rag_chunks(project_id, source_path);
)sql"},
    // The count raised by an insert through statements that cannot fail. An
    // upsert's update may abort, and then every single-row insert inside a
    // transaction first copies each page it touches into a statement journal
    // (about fourteen pages a chunk). The count comes out as the upsert made
    // it, whatever conflict clause the inserting statement carries.
    {22, "rag_chunks_inserted_without_upsert", R"sql(
DROP TRIGGER IF EXISTS rag_chunks_inserted;

CREATE TRIGGER rag_chunks_inserted AFTER INSERT ON rag_chunks
WHEN NEW.project_id IS NOT NULL
BEGIN
    INSERT OR FAIL INTO rag_chunk_changes (project_id, serial) SELECT NEW.project_id, 0
        WHERE NOT EXISTS (SELECT 1 FROM rag_chunk_changes WHERE project_id = NEW.project_id);
    UPDATE OR FAIL rag_chunk_changes SET serial = serial + 1 WHERE project_id = NEW.project_id;
END;
)sql"},
    // Each organisation's clone has its own rows: keyed by the clone's folder
    // as well as the path, so that two clones holding the same path with the
    // same text both list it. Earlier rows get the folder their filepath
    // starts with.
    {23, "kb_files_by_clone", R"sql(
CREATE TABLE kb_files_by_clone (
    id TEXT PRIMARY KEY,
    clone_dir TEXT NOT NULL DEFAULT '',
    relative_path TEXT NOT NULL,
    filepath TEXT NOT NULL,
    category TEXT,
    word_count INTEGER,
    content_hash TEXT,
    updated_at TEXT DEFAULT (datetime('now')),
    UNIQUE (clone_dir, relative_path)
);

INSERT INTO kb_files_by_clone (id, clone_dir, relative_path, filepath, category, word_count, content_hash, updated_at)
SELECT id,
       CASE WHEN length(filepath) > length(relative_path)
                 AND substr(replace(filepath, '\', '/'), length(filepath) - length(relative_path) + 1) = relative_path
            THEN substr(filepath, 1, length(filepath) - length(relative_path))
            ELSE '' END,
       relative_path, filepath, category, word_count, content_hash, updated_at
FROM kb_files;

DROP TABLE kb_files;

ALTER TABLE kb_files_by_clone RENAME TO kb_files;
)sql"},
    // Where in its file a chunk lies, so that a source opens at the cited
    // text: the lines it spans, kept with the chunk and with each stored
    // citation, and a code citation's lines themselves. Earlier rows have
    // none (NULL) until their file is indexed again.
    {24, "citation_lines", R"sql(
ALTER TABLE rag_chunks ADD COLUMN start_line INTEGER;
ALTER TABLE rag_chunks ADD COLUMN end_line INTEGER;
ALTER TABLE message_citations ADD COLUMN start_line INTEGER;
ALTER TABLE message_citations ADD COLUMN end_line INTEGER;
ALTER TABLE message_citations ADD COLUMN excerpt TEXT;
)sql"},
    // The listing's registration looks each file's record up by its name:
    // without this index every lookup walks all the project's records, so
    // a large import's listing cost the square of its files.
    {25, "knowledge_files_by_name", R"sql(
CREATE INDEX IF NOT EXISTS idx_knowledge_files_project_name ON knowledge_files(project_id, filename);
)sql"},
}};

}  // namespace quenza
