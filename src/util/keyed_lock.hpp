#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/runtime.hpp"

namespace quenza {

// One holder at a time per key (a project id, say). A task that waits is
// suspended, never its thread. Each need keeps its own instance.
class KeyedLock {
 public:
  struct Slot;

  // Held while it lives; moving it hands the hold on.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<Slot> slot) : m_slot(std::move(slot)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    std::shared_ptr<Slot> m_slot;
  };

  // Waits until no other guard of `key` is alive.
  Task<Guard> lock(std::string key);
  // The hold at once, or nothing when another guard of `key` is alive.
  std::optional<Guard> try_lock(const std::string& key);

 private:
  std::shared_ptr<Slot> slot_of(const std::string& key);
  std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<Slot>> m_slots;
};

}  // namespace quenza
