/*
 * Makes a lock per key out of a channel with one place: a message in it is the hold, and the
 * guard's destructor takes it out again. Both ways of locking go through the same slot lookup, so
 * they compete for that one place.
 */
#include "util/keyed_lock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace quenza {

// A channel with room for one message: sending takes the lock (waiting while
// it is full), receiving gives it back.
struct KeyedLock::Slot {
  explicit Slot(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

KeyedLock::Guard::~Guard() {
  // A moved-from guard has a null slot and releases nothing. If a sender is waiting, this receive
  // lets its message in, so the hold passes straight to it.
  if (m_slot) m_slot->channel.try_receive([](boost::system::error_code) {});
}

std::shared_ptr<KeyedLock::Slot> KeyedLock::slot_of(const std::string& key) {
  std::lock_guard lock(m_mutex);
  auto& entry = m_slots[key];
  if (!entry) entry = std::make_shared<Slot>(Runtime::get().io().get_executor());
  return entry;
}

std::optional<KeyedLock::Guard> KeyedLock::try_lock(const std::string& key) {
  std::shared_ptr<Slot> slot = slot_of(key);
  if (!slot->channel.try_send(boost::system::error_code{})) return std::nullopt;
  return Guard(std::move(slot));
}

Task<KeyedLock::Guard> KeyedLock::lock(std::string key) {
  std::shared_ptr<Slot> slot = slot_of(key);
  co_await slot->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(std::move(slot));
}

}  // namespace quenza
