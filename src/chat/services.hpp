#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "retrieval/ranking.hpp"
#include "util/hook.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

// Calls of the chat turn into context intelligence, installed by it at
// start-up. Without them a turn has no living pack and records no citation
// use.
struct ChatServices {
  Hook<Task<std::string>(App&, std::string, std::size_t)> build_living_context_pack;
  Hook<Task<void>(App&, std::string, std::vector<RagCitation>)> record_citation_usage;
};

// The organisation's knowledge topics that match the question, as Markdown
// within `limit` characters; the empty text when none matched, no
// organisation is active or nothing is installed. Never fails.
Task<std::string> build_living_context_pack(App& app, std::string question, std::size_t limit);

// Strengthens the topic links of the cited knowledge; nothing when not
// installed. Never fails.
Task<void> record_citation_usage(App& app, std::string project_id, std::vector<RagCitation> citations);

void set_build_living_context_pack(App& app,
                                   std::function<Task<std::string>(App&, std::string, std::size_t)> fn);
void set_record_citation_usage(App& app,
                               std::function<Task<void>(App&, std::string, std::vector<RagCitation>)> fn);

}  // namespace quenza
