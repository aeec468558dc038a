#pragma once
// Test builds only: stand-ins for the lower subsystems a chat answer asks,
// where a test must see what the chat asked for and in what order. Release
// builds have none of these and always call the subsystems themselves.
#ifdef QUENZA_TEST_HOOKS
#include <cstddef>
#include <optional>
#include <string>

#include "util/hook.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;

struct ChatTestSeams {
  // Each journal and trading block of a prompt, by its name: "strategy",
  // "digest", "scorecard", "similar", "market", "playbook".
  Hook<Task<std::optional<std::string>>(std::string name)> prompt_block;
  // The organisation's living context pack for a question, within `limit`.
  Hook<Task<std::string>(App&, std::string question, std::size_t limit)> living_context_pack;
  // The agent's publish to the shared knowledge repository: its message.
  Hook<Task<std::optional<std::string>>(App&, std::string project_id)> auto_publish;
};

}  // namespace quenza
#endif
