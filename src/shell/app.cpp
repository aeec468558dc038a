/*
 * Finds the data directory and passes events to a replaceable emitter for the shared application
 * handle. Separate mutexes guard the managed states and the emitter. Events sent before
 * set_emitter are dropped.
 */
#include "shell/app.hpp"

#include <cstdlib>

#include "util/expected.hpp"
#include "util/log.hpp"

namespace quenza {

App::App(std::string identifier) : m_identifier(std::move(identifier)) {}

std::filesystem::path App::data_dir() const {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value is passed over, and HOME is used instead.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg) / m_identifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw Error("unknown path: could not determine the home directory");
  return std::filesystem::path(home) / ".local" / "share" / m_identifier;
}

std::vector<std::type_index> App::state_order() const {
  std::lock_guard lock(m_states_mutex);
  return m_state_order;
}

void App::emit(const std::string& event, const Json& payload) const {
  std::shared_ptr<Emitter> emitter;
  {
    // Only the pointer is copied under the lock, so a running emitter may call set_emitter and
    // stays alive when it is replaced meanwhile.
    std::lock_guard lock(m_emit_mutex);
    emitter = m_emitter;
  }
  if (!emitter) return;
  // An emit failure never reaches the emitting task.
  best_effort(log::get("quenza_lib"), "Sending the event " + event + " to the page",
              [&] { (*emitter)(event, payload); });
}

void App::set_emitter(Emitter emitter) {
  std::lock_guard lock(m_emit_mutex);
  m_emitter = std::make_shared<Emitter>(std::move(emitter));
}

}  // namespace quenza
