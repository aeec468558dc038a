#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace quenza {

// One window's event frames waiting for its socket, in the order they were
// sent, written one at a time by a single writer. A window that stops
// reading is dropped rather than buffered without bound: `limit` counts
// every byte queued that the window has not read yet, the frame being
// written included. Safe to use from several threads.
class EventQueue {
 public:
  explicit EventQueue(std::size_t limit) : m_limit(limit) {}

  enum class Push {
    Queued,       // a writer is already on it
    StartWriter,  // the caller starts the writer
    Overflow,     // past the limit: the queue is now closed
    Closed,       // dropped: the queue was closed
  };
  Push push(std::string frame);

  // The next frame for the writer, once the previous one (`written` bytes,
  // 0 for none) has left; nullopt when the writer stops (nothing left, or
  // closed).
  std::optional<std::string> next(std::size_t written);
  // The writer failed and stops.
  void writer_stopped();

  // Drops what is queued; later frames are dropped too.
  void close();
  // The bytes queued and not yet read by the window.
  std::size_t unread() const;

 private:
  const std::size_t m_limit;
  mutable std::mutex m_mutex;
  std::deque<std::string> m_frames;
  std::size_t m_queued_bytes = 0;
  bool m_writing = false;
  bool m_closed = false;
};

}  // namespace quenza
