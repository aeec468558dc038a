#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace quenza {

// The application handle every command and background task receives.
// It owns the managed state objects (one per type), knows the application
// data directory and sends events to every window.
class App {
 public:
  using Emitter = std::function<void(const std::string& event, const Json& payload)>;

  // `identifier` names the data directory under $XDG_DATA_HOME (or
  // ~/.local/share when that is unset).
  explicit App(std::string identifier = "com.velmora.quenza");

  // The application data directory (not created here). Fails when neither
  // XDG_DATA_HOME nor HOME is set.
  std::filesystem::path data_dir() const;
  const std::string& identifier() const { return m_identifier; }

  // Registers a managed state object; a second object of the same type is
  // ignored, like the shell it stands in for.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(m_states_mutex);
    auto key = std::type_index(typeid(T));
    if (m_states.contains(key)) return;
    m_states.emplace(key, std::static_pointer_cast<void>(std::move(state)));
    m_state_order.push_back(key);
  }

  // The registered state of type T, or nullptr.
  template <class T>
  T* try_state() const {
    std::lock_guard lock(m_states_mutex);
    auto it = m_states.find(std::type_index(typeid(T)));
    return it == m_states.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  T& state() const {
    if (T* s = try_state<T>()) return *s;
    throw Error(std::string("state not managed for field: ") + typeid(T).name());
  }

  // The hooks of type T (a struct of Hook members that a lower subsystem
  // declares), created empty on first use. One object per type and App.
  template <class T>
  T& hooks() {
    std::lock_guard lock(m_hooks_mutex);
    auto key = std::type_index(typeid(T));
    auto it = m_hooks.find(key);
    if (it == m_hooks.end())
      it = m_hooks.emplace(key, std::static_pointer_cast<void>(std::make_shared<T>())).first;
    return *static_cast<T*>(it->second.get());
  }

  // Names of the registered state types in registration order (introspection
  // for tests of the start-up order).
  std::vector<std::type_index> state_order() const;

  // Sends an event to every window. Failures are ignored by the emitter.
  void emit(const std::string& event, const Json& payload) const;
  void set_emitter(Emitter emitter);

 private:
  std::string m_identifier;
  mutable std::mutex m_states_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
  std::vector<std::type_index> m_state_order;
  std::mutex m_hooks_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_hooks;
  mutable std::mutex m_emit_mutex;
  std::shared_ptr<Emitter> m_emitter;
};

}  // namespace quenza
