#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace quenza {

// The bridge's open connections, each with the function that closes it, so
// that stopping the bridge can close them all. An HTTP connection starts out
// unproven until it shows a secret: past `unproven_limit` of those, the
// oldest is closed, so silent connections cannot use up the process's
// descriptors. Safe to use from several threads.
class BridgeConnections {
 public:
  using Id = std::uint64_t;

  explicit BridgeConnections(std::size_t unproven_limit) : m_unproven_limit(unproven_limit) {}

  // Registers a connection; may close the oldest unproven one (outside the
  // lock, so a closer may call back in).
  Id track(std::function<void()> closer, bool proven);
  // The connection showed a secret: it is no longer evicted.
  void prove(Id id);
  void untrack(Id id);
  // Calls the closer of every connection registered now.
  void close_all();

 private:
  const std::size_t m_unproven_limit;
  std::mutex m_mutex;
  Id m_next = 1;
  std::map<Id, std::function<void()>> m_closers;
  // Connections that have not shown a secret yet, oldest first.
  std::set<Id> m_unproven;
};

}  // namespace quenza
