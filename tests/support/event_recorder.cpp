/*
 * Hooks into the app's emitter and keeps each event in a state block guarded by one mutex, which
 * the readers copy from and the waiting methods watch through a condition variable. The emitter
 * owns a share of that block.
 */
#include "support/event_recorder.hpp"

#include "shell/app.hpp"

namespace quenza::testing {

EventRecorder::EventRecorder(App& app) : m_app(app), m_shared(std::make_shared<Shared>()) {
  // The lambda holds the block and not the recorder, so a call still running when the recorder
  // goes away has valid memory.
  auto shared = m_shared;
  m_app.set_emitter([shared](const std::string& event, const Json& payload) {
    RecordedEvent recorded{event, payload, std::chrono::steady_clock::now()};
    std::function<void(const RecordedEvent&)> on_event;
    {
      std::lock_guard lock(shared->mutex);
      shared->events.push_back(recorded);
      // Copied under the lock but called after its release, so the callback may itself use
      // events() or clear() without a deadlock.
      on_event = shared->on_event;
      shared->changed.notify_all();
    }
    if (on_event) on_event(recorded);
  });
}

EventRecorder::~EventRecorder() { m_app.set_emitter(nullptr); }

std::vector<RecordedEvent> EventRecorder::events() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->events;
}

std::vector<std::string> EventRecorder::names(const std::string& suffix) const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    std::string name = e.name;
    // With suffix "-c1" the name "done-c1" becomes "done", while "done-c12" stays as it is.
    if (!suffix.empty() && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      name.resize(name.size() - suffix.size());
    out.push_back(std::move(name));
  }
  return out;
}

bool EventRecorder::wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_shared->mutex);
  // `done` runs with the mutex held, so it must not call the recorder's own methods; events
  // recorded before the wait count as well.
  return m_shared->changed.wait_for(lock, timeout, [&] { return done(m_shared->events); });
}

bool EventRecorder::wait_for(const std::string& name, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&name](const std::vector<RecordedEvent>& events) {
        for (const auto& e : events)
          if (e.name == name) return true;
        return false;
      },
      timeout);
}

void EventRecorder::set_on_event(std::function<void(const RecordedEvent&)> fn) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->on_event = std::move(fn);
}

void EventRecorder::clear() {
  std::lock_guard lock(m_shared->mutex);
  m_shared->events.clear();
}

}  // namespace quenza::testing
