#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "util/runtime.hpp"

namespace quenza {

// An unbounded queue between tasks and threads. Sending never waits and fails
// only once the receiver is gone; the receiver awaits the next item, or
// nothing once every sender is gone and the queue is drained. Senders are
// copyable; the receiver is one.
template <class T>
class Channel {
 public:
  class Sender;
  class Receiver;

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // The receiver's pending wait. Only ever move-constructed: Boost 1.81
    // overflows the stack when such a handler is move-assigned.
    std::optional<asio::any_completion_handler<void()>> waiter;
    // Where the waiting task runs (its strand, when it has one).
    asio::any_io_executor waiter_executor;
  };

  // Resumes the waiting receiver, if any, on its own executor and releases
  // the lock first.
  static void wake(Shared& shared, std::unique_lock<std::mutex>& lock) {
    if (!shared.waiter) {
      lock.unlock();
      return;
    }
    asio::any_completion_handler<void()> handler(std::move(*shared.waiter));
    shared.waiter.reset();
    asio::any_io_executor executor = shared.waiter_executor;
    lock.unlock();
    asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
  }

 public:
  class Sender {
   public:
    Sender(const Sender& other) : m_shared(other.m_shared) { attach(); }
    Sender(Sender&& other) noexcept : m_shared(std::move(other.m_shared)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(m_shared, other.m_shared);
      return *this;
    }
    ~Sender() { release(); }

    // Queues the item; false (and the item dropped) when the receiver is gone.
    bool send(T item) const {
      std::unique_lock lock(m_shared->mutex);
      if (!m_shared->receiver_alive) return false;
      m_shared->items.push_back(std::move(item));
      wake(*m_shared, lock);
      return true;
    }

    // Whether the receiver still exists.
    bool is_open() const {
      std::lock_guard lock(m_shared->mutex);
      return m_shared->receiver_alive;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) { attach(); }
    void attach() {
      std::lock_guard lock(m_shared->mutex);
      ++m_shared->senders;
    }
    void release() {
      if (!m_shared) return;
      std::unique_lock lock(m_shared->mutex);
      if (--m_shared->senders == 0)
        wake(*m_shared, lock);
      else
        lock.unlock();
      m_shared.reset();
    }
    std::shared_ptr<Shared> m_shared;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next item, or nullopt once the queue is empty and no sender is left.
    // One waiter at a time.
    Task<std::optional<T>> receive() {
      for (;;) {
        if (auto item = try_receive()) co_return item;
        {
          std::lock_guard lock(m_shared->mutex);
          if (m_shared->items.empty() && m_shared->senders == 0) co_return std::nullopt;
        }
        asio::any_io_executor executor = co_await asio::this_coro::executor;
        auto initiation = [shared = m_shared, executor](auto handler) {
          std::unique_lock lock(shared->mutex);
          shared->waiter.emplace(std::move(handler));
          shared->waiter_executor = executor;
          if (!shared->items.empty() || shared->senders == 0) wake(*shared, lock);
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation,
                                                                              asio::use_awaitable);
      }
    }

    // An item already queued, without waiting.
    std::optional<T> try_receive() {
      std::lock_guard lock(m_shared->mutex);
      if (m_shared->items.empty()) return std::nullopt;
      std::optional<T> item(std::move(m_shared->items.front()));
      m_shared->items.pop_front();
      return item;
    }

    // Whether no sender is left (queued items may remain).
    bool senders_gone() const {
      std::lock_guard lock(m_shared->mutex);
      return m_shared->senders == 0;
    }

    // Refuses further sends and drops what is queued.
    void close() {
      if (!m_shared) return;
      std::deque<T> dropped;
      std::lock_guard lock(m_shared->mutex);
      m_shared->receiver_alive = false;
      dropped.swap(m_shared->items);
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
  };
};

}  // namespace quenza
