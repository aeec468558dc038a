/*
 * Checks a bounded queue of outgoing frames drained by one writer at a time. push tells its caller
 * whether to start a writer; next takes the number of bytes the writer has just sent and hands
 * over the following frame. An empty answer from next ends that writer.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/event_queue.hpp"

namespace quenza {
namespace {

TEST(EventQueue, FramesLeaveInOrderThroughOneWriter) {
  EventQueue queue(100);
  EXPECT_EQ(queue.push("a"), EventQueue::Push::StartWriter);
  EXPECT_EQ(queue.push("bb"), EventQueue::Push::Queued);
  EXPECT_EQ(queue.next(0), std::optional<std::string>("a"));
  // "a" has been taken but not yet reported as sent, so its writer still runs and no second one
  // may start.
  EXPECT_EQ(queue.push("ccc"), EventQueue::Push::Queued);
  EXPECT_EQ(queue.next(1), std::optional<std::string>("bb"));
  EXPECT_EQ(queue.next(2), std::optional<std::string>("ccc"));
  EXPECT_EQ(queue.next(3), std::nullopt);
  EXPECT_EQ(queue.unread(), 0u);
  // The writer stopped with the queue empty: the next frame starts one.
  EXPECT_EQ(queue.push("d"), EventQueue::Push::StartWriter);
}

TEST(EventQueue, TheFrameBeingWrittenCountsUntilItLeft) {
  EventQueue queue(10);
  EXPECT_EQ(queue.push("123456"), EventQueue::Push::StartWriter);
  ASSERT_TRUE(queue.next(0));
  EXPECT_EQ(queue.unread(), 6u);
  // Six bytes still on their way and five more pass the limit.
  EXPECT_EQ(queue.push("12345"), EventQueue::Push::Overflow);
  // The overflow closed the queue: one byte would have fitted, as 6 + 1 is within 10.
  EXPECT_EQ(queue.push("1"), EventQueue::Push::Closed);
  EXPECT_EQ(queue.next(6), std::nullopt);
}

TEST(EventQueue, ClosingDropsWhatIsQueuedAndWhatComes) {
  EventQueue queue(100);
  EXPECT_EQ(queue.push("a"), EventQueue::Push::StartWriter);
  EXPECT_EQ(queue.push("b"), EventQueue::Push::Queued);
  queue.close();
  EXPECT_EQ(queue.next(0), std::nullopt);
  EXPECT_EQ(queue.push("c"), EventQueue::Push::Closed);
}

TEST(EventQueue, AFailedWriterLetsNoNewOneStartOnAClosedQueue) {
  EventQueue queue(100);
  EXPECT_EQ(queue.push("a"), EventQueue::Push::StartWriter);
  ASSERT_TRUE(queue.next(0));
  queue.close();
  // The writer ends without an empty answer from next; the closed state still decides what push
  // says.
  queue.writer_stopped();
  EXPECT_EQ(queue.push("b"), EventQueue::Push::Closed);
}

}  // namespace
}  // namespace quenza
