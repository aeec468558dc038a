#pragma once
// The bridge's bound on the large request bodies it holds at once: each costs
// several times its size while it is parsed and its call runs, so without a
// bound a few clients sending 60 MB bodies side by side hold gigabytes.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "util/runtime.hpp"

namespace quenza {

class BodyBudget {
 public:
  // Bytes held until the lease goes; an empty lease holds none.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    explicit operator bool() const { return m_budget != nullptr; }

   private:
    friend class BodyBudget;
    Lease(BodyBudget* budget, std::size_t bytes) : m_budget(budget), m_bytes(bytes) {}
    BodyBudget* m_budget = nullptr;
    std::size_t m_bytes = 0;
  };

  explicit BodyBudget(std::size_t total) : m_total(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Waits until `bytes` more fit within the total (a request for more than
  // the total waits for all of it), then holds them. An empty lease once the
  // budget is closed.
  Task<Lease> reserve(std::size_t bytes);
  // Wakes every waiting reservation with an empty lease, and refuses later
  // ones: the server is stopping.
  void close();

  std::size_t held() const;
  std::size_t waiting() const;

 private:
  using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void release(std::size_t bytes);

  const std::size_t m_total;
  mutable std::mutex m_mutex;
  std::size_t m_held = 0;
  bool m_closed = false;
  std::vector<std::shared_ptr<Waiter>> m_waiting;
};

}  // namespace quenza
