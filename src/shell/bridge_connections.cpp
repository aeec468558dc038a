/*
 * Keeps a closer for each connection and, under the same mutex, the ids that have shown no secret.
 * Closers run outside the lock. An evicted connection stays registered until untrack, so close_all
 * may run its closer a second time.
 */
#include "shell/bridge_connections.hpp"

#include <utility>

namespace quenza {

BridgeConnections::Id BridgeConnections::track(std::function<void()> closer, bool proven) {
  std::function<void()> evict;
  Id id;
  {
    std::lock_guard lock(m_mutex);
    id = m_next++;
    m_closers.emplace(id, std::move(closer));
    if (!proven) {
      m_unproven.insert(id);
      if (m_unproven.size() > m_unproven_limit) {
        // Ids only grow, so the first is the oldest: with a limit of 2 and 4, 7, 9 unproven, 4 is
        // closed.
        Id oldest = *m_unproven.begin();
        m_unproven.erase(m_unproven.begin());
        evict = m_closers[oldest];
      }
    }
  }
  if (evict) evict();
  return id;
}

void BridgeConnections::prove(Id id) {
  std::lock_guard lock(m_mutex);
  m_unproven.erase(id);
}

void BridgeConnections::untrack(Id id) {
  std::lock_guard lock(m_mutex);
  m_closers.erase(id);
  m_unproven.erase(id);
}

void BridgeConnections::close_all() {
  std::map<Id, std::function<void()>> closers;
  {
    std::lock_guard lock(m_mutex);
    closers = m_closers;
  }
  for (auto& [id, close] : closers) close();
}

}  // namespace quenza
