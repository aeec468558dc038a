#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace quenza {
class App;
}

namespace quenza::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
  std::chrono::steady_clock::time_point at;
};

// Takes the app's emitter for its lifetime and records every event in the
// order the app sent it.
class EventRecorder {
 public:
  explicit EventRecorder(App& app);
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;

  std::vector<RecordedEvent> events() const;
  // The event names, with `suffix` (e.g. "-c1") removed where they end in it.
  std::vector<std::string> names(const std::string& suffix = {}) const;
  // Waits until an event named `name` was recorded; false on time-out.
  bool wait_for(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until `done` holds for the events so far; false on time-out.
  bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void clear();
  // Called for each event as it is recorded (on the emitting thread).
  void set_on_event(std::function<void(const RecordedEvent&)> fn);

 private:
  struct Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedEvent> events;
    std::function<void(const RecordedEvent&)> on_event;
  };
  App& m_app;
  std::shared_ptr<Shared> m_shared;
};

}  // namespace quenza::testing
