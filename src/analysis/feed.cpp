#include "analysis/feed.hpp"

namespace quenza {

// Not built yet: listed for the contract table, answered as unknown.
CommandList feed_commands() {
  return {
      {"detect_feed_intent", {arg::text("prompt")}, nullptr},
      {"feed_local_files",
       {arg::text("conversationId"), arg::opt_text("projectId"), arg::text_list("paths"),
        arg::opt_text("note"), arg::opt_text("onDuplicate")},
       nullptr},
      {"cancel_feed_map", {arg::text("conversationId")}, nullptr},
      {"confirm_feed_map",
       {arg::text("conversationId"), arg::text("sourceUrl"), arg::opt_text("choiceFolder"),
        arg::opt_text("choiceProjectId"), arg::boolean("createNew")},
       nullptr},
      {"feed_knowledge_source",
       {arg::text("conversationId"), arg::text("prompt"), arg::opt_text("projectId")},
       nullptr},
  };
}

}  // namespace quenza
