#include "util/stop_flag.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace quenza {

// A channel that never carries a message: closing it completes every
// pending and every later receive, which is the wake-up.
struct StopFlag::Wake {
  Wake() : channel(Runtime::get().io().get_executor(), 0) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

StopFlag::StopFlag() : m_wake(std::make_shared<Wake>()) {}
StopFlag::~StopFlag() = default;

void StopFlag::set() {
  m_set.store(true, std::memory_order_seq_cst);
  m_wake->channel.close();
}

Task<void> StopFlag::wait() {
  std::shared_ptr<Wake> wake = m_wake;
  if (is_set()) co_return;
  // The close in set() may come before this receive starts; a closed channel
  // completes it at once, so the wake-up cannot be missed.
  co_await wake->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quenza
