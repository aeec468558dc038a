#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commands/registry.hpp"
#include "shell/channel.hpp"

namespace quenza {

// What the control commands ask of the running talk.
namespace client_cmd {
struct AppendAudio {
  std::string audio_base64;
};
struct Interrupt {};
struct SeedTurns {
  std::vector<std::pair<std::string, std::string>> turns;  // (role, text)
};
struct Stop {};
}  // namespace client_cmd
using ClientCmd = std::variant<client_cmd::AppendAudio, client_cmd::Interrupt,
                               client_cmd::SeedTurns, client_cmd::Stop>;
using ClientCmdChannel = Channel<ClientCmd>;
// Told once, when a talk's task has ended: a start that replaces the talk
// waits for it, so that the old socket is closed before a new one opens.
using TalkEndChannel = Channel<std::monostate>;

// The command channel of the running realtime talk (none while no talk runs)
// and the number of talks started so far, so that an ending talk clears the
// channel only while no newer talk has started.
struct RealtimeState {
  std::mutex mutex;
  std::optional<ClientCmdChannel::Sender> sender;
  // The registered talk's end, and a sender of it for the bound of the wait.
  std::optional<TalkEndChannel::Receiver> talk_end;
  std::optional<TalkEndChannel::Sender> talk_end_bound;
  // Set when a holder failed under the lock; every later use is refused.
  bool poisoned = false;
  std::atomic<std::uint64_t> generation{0};
};

// Runs `fn(sender slot)` under the state's lock. Fails with
// "poisoned lock: another task failed inside" when an earlier holder failed,
// and poisons the lock when `fn` throws.
void with_realtime_sender(RealtimeState& state,
                          const std::function<void(std::optional<ClientCmdChannel::Sender>&)>& fn);

// The module's commands, for the dispatcher.
CommandList realtime_commands();

}  // namespace quenza
