#include "intel/context_intel.hpp"

#include "workspace/projects.hpp"
#include "util/error.hpp"

namespace quenza {

namespace {

// Until context intelligence is built, an ingest fails with a plain text; the
// callers only log it.
Task<IngestOutcome> not_available(App& app) {
  if (!active_org_id(app)) throw Error("Sign in to use Context Intelligence");
  throw Error("Context Intelligence is not available in this build");
  co_return IngestOutcome{};
}

}  // namespace

Task<IngestOutcome> ingest_chat_summary(App& app, std::string, std::string, std::string,
                                        std::string) {
  co_return co_await not_available(app);
}

Task<IngestOutcome> ingest_memory_file(App& app, std::string, std::string) {
  co_return co_await not_available(app);
}

// Not built yet: listed for the contract table, answered as unknown.
CommandList context_intel_commands() {
  return {
      {"resolve_contexts_for_query", {arg::text("query")}, nullptr},
      {"strengthen_context_from_usage", {arg::text("contextId")}, nullptr},
      {"save_chat_to_context",
       {arg::text("projectId"), arg::text("conversationId"), arg::text("userText"),
        arg::text("assistantText"), arg::opt_text("contextId")},
       nullptr},
      {"rename_context", {arg::text("contextId"), arg::text("name")}, nullptr},
      {"reject_context_link", {arg::text("linkId")}, nullptr},
      {"confirm_context_link", {arg::text("linkId")}, nullptr},
      {"list_pending_context_links", {}, nullptr},
      {"list_context_artifacts", {arg::text("contextId")}, nullptr},
      {"list_contexts", {}, nullptr},
  };
}

}  // namespace quenza
