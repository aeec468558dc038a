/*
 * Keeps at most one writer at work: the push() that finds none returns StartWriter, and that
 * caller then repeats next(), passing the size of the frame just written, until nullopt ends its
 * turn.
 */
#include "shell/event_queue.hpp"

#include <utility>

namespace quenza {

EventQueue::Push EventQueue::push(std::string frame) {
  std::lock_guard lock(m_mutex);
  if (m_closed) return Push::Closed;
  m_queued_bytes += frame.size();
  // With a limit of 100 and 60 bytes unread, a 40-byte frame fits and a 41-byte one closes the
  // queue.
  if (m_queued_bytes > m_limit) {
    m_closed = true;
    m_frames.clear();
    return Push::Overflow;
  }
  m_frames.push_back(std::move(frame));
  if (m_writing) return Push::Queued;
  m_writing = true;
  return Push::StartWriter;
}

std::optional<std::string> EventQueue::next(std::size_t written) {
  std::lock_guard lock(m_mutex);
  // The frame just written has left for the window.
  m_queued_bytes -= written;
  if (m_frames.empty() || m_closed) {
    m_writing = false;
    return std::nullopt;
  }
  std::string frame = std::move(m_frames.front());
  m_frames.pop_front();
  return frame;
}

void EventQueue::writer_stopped() {
  std::lock_guard lock(m_mutex);
  m_writing = false;
}

void EventQueue::close() {
  std::lock_guard lock(m_mutex);
  m_closed = true;
  m_frames.clear();
}

std::size_t EventQueue::unread() const {
  std::lock_guard lock(m_mutex);
  return m_queued_bytes;
}

}  // namespace quenza
