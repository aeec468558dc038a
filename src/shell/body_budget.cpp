/*
 * Limits the bytes held at once through move-only leases. reserve either books its bytes or queues
 * a waiter; release and close empty that queue and wake all waiters, which look at the state again
 * under the mutex. A lease points back to the budget, which must therefore outlive it.
 */
#include "shell/body_budget.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenza {

BodyBudget::Lease::Lease(Lease&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)), m_bytes(std::exchange(other.m_bytes, 0)) {}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The bytes held so far go back first; overwriting the fields would leave them booked for
    // good.
    if (m_budget) m_budget->release(m_bytes);
    m_budget = std::exchange(other.m_budget, nullptr);
    m_bytes = std::exchange(other.m_bytes, 0);
  }
  return *this;
}

BodyBudget::Lease::~Lease() {
  if (m_budget) m_budget->release(m_bytes);
}

Task<BodyBudget::Lease> BodyBudget::reserve(std::size_t bytes) {
  // Without the cap a request above the total could never fit: with a total of 100, 150 becomes
  // 100 and waits until nothing is held.
  bytes = std::min(bytes, m_total);
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(m_mutex);
      if (m_closed) co_return Lease();
      if (m_held + bytes <= m_total) {
        m_held += bytes;
        co_return Lease(this, bytes);
      }
      // One buffered wake-up: a release between this and the wait below is
      // not lost.
      waiter = std::make_shared<Waiter>(executor, 1);
      m_waiting.push_back(waiter);
    }
    co_await waiter->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

void BodyBudget::release(std::size_t bytes) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(m_mutex);
    m_held -= bytes;
    // Each woken reservation tries again; those that still do not fit wait anew.
    woken.swap(m_waiting);
  }
  // Sent after unlocking, since a woken reservation takes the same mutex. The swap means each
  // waiter is signalled once, which its one-slot buffer can hold.
  for (const auto& waiter : woken) waiter->try_send(boost::system::error_code{});
}

void BodyBudget::close() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    woken.swap(m_waiting);
  }
  for (const auto& waiter : woken) waiter->try_send(boost::system::error_code{});
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(m_mutex);
  return m_held;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(m_mutex);
  return m_waiting.size();
}

}  // namespace quenza
