#pragma once
// The knowledge feed: a link (or local files) dropped in the chat filed under
// one knowledge scope — a folder of the shared knowledge repository joined to
// a workspace project — and brought in as knowledge.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

namespace feed {

// ---- intent and scope mapping (feed_map.cpp) ---------------------------------

// Whether a chat message asks to feed its git or Confluence link.
bool is_feed_intent(std::string_view prompt);

// Lower-cased, then only ASCII letters and digits kept.
std::string normalize(std::string_view text);
// The folder without its leading "projects/" (repeatedly), up to the first "/".
std::string scope_segment(std::string_view folder);
// A readable label of a file path: last part, one known extension dropped,
// "-" and "_" as spaces.
std::string friendly_shared_label(std::string_view path);

// A scope found before scoring.
struct ScopeCandidate {
  std::string folder;
  std::string slug;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
};

// 100, 95, 70, 60 or 0: how well the candidate fits the link's slug.
std::int32_t score_scope(const ScopeCandidate& candidate, std::string_view source_slug,
                         std::string_view source_name);

struct FeedMapCandidate {
  std::string folder;
  std::string slug;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::int32_t score = 0;
  Json to_json() const;
};

struct FeedMapConfirmEvent {
  bool needs_confirm = true;
  std::string source_url;
  std::string source_type;
  std::string source_slug;
  std::string proposed_folder;
  std::int32_t proposed_score = 0;
  std::vector<FeedMapCandidate> candidates;
  std::string create_new_folder;
  Json to_json() const;
};

// The scope a feed will use: a new one, or an existing folder.
struct FeedMapChoice {
  bool create_new = false;
  std::string folder;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
};

struct FeedMapProposal {
  std::string source_type;  // "git" or "confluence"
  std::string source_slug;
  std::string source_name;
  std::string new_folder;
  std::string proposed_folder;
  std::vector<FeedMapCandidate> candidates;
  std::optional<FeedMapChoice> choice;  // only when no confirmation is needed
  std::int32_t proposed_score = 0;
  bool needs_confirm = true;
};

// The project whose stored URL is the same repository or page (trimmed,
// trailing "/" and ".git" dropped, ASCII case ignored); while an organisation
// is active only its projects and those without one. Never fails.
Task<std::optional<std::string>> find_project_by_url(App& app, std::string link);
// Repository folders under projects/, then the organisation's projects.
// Throws Error with the listing's text.
Task<std::vector<ScopeCandidate>> list_scope_candidates(App& app);
// Throws Error with the unsupported-link text or a listing's text.
Task<FeedMapProposal> propose_feed_map(App& app, std::string link, std::optional<std::string> current_project_id);

// ---- the feed of links (feed.cpp) ----------------------------------------------

// Sends the step as agent-step-<conversationId> and then as
// feed-progress-<conversationId>; never fails.
void emit_step(const App& app, const std::string& conversation_id, const std::string& step,
               std::uint32_t progress, std::uint32_t total, const std::string& message);

struct FeedResult {
  std::string project_id;
  std::string project_name;
  std::string kb_folder;
  bool mapped_existing = false;
  std::string source_type;
  std::string source_url;
  std::string message;
  Json to_json() const;
};

// The scope apply_feed_map settled on.
struct AppliedScope {
  std::string project_id;
  std::string project_name;
  std::string folder;
  bool existing = false;
  std::string source_type;
};

// Announces, maps, and either asks for confirmation (nothing) or applies the
// scope and brings the knowledge in. Throws Error with the reason.
Task<std::optional<FeedResult>> run_feed_pipeline(App& app, std::string conversation_id, std::string link,
                                                  std::optional<std::string> current_project_id);
// Creates or updates the project and its repository folder.
Task<AppliedScope> apply_feed_map(App& app, std::string link, std::string source_type, std::string source_slug,
                                  std::string new_folder, std::optional<FeedMapChoice> choice);
// Ingest, import or analysis; publish; reindex; company refresh; summary.
Task<FeedResult> run_feed_after_map(App& app, std::string conversation_id, AppliedScope scope,
                                    std::string link);

// ---- the feed of local files (feed_local.cpp) ---------------------------------

// The handler of feed_local_files: imports the dropped paths into a project
// in the background and narrates it in the chat.
Task<Json> feed_local_files_command(App& app, const Args& args);

}  // namespace feed

// The module's commands, for the dispatcher.
CommandList feed_commands();

}  // namespace quenza
