#include "util/memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace quenza {

void return_free_memory() { ::malloc_trim(0); }

void bound_malloc_arenas() {
  // A few arenas still spare the threads most waiting on each other (small
  // blocks come from each thread's own cache); with two, the threads of
  // one large conversion queue up for them.
  constexpr int kArenas = 4;
  // Large blocks (a large file's text, a large project's rows or scores)
  // get pages of their own, given back as they are freed: left to itself
  // the allocator raises this bound to the largest block freed so far, and
  // such blocks then scatter through the arenas between longer-lived ones.
  constexpr int kOwnPagesFrom = 1024 * 1024;
  if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kArenas);
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
}

}  // namespace quenza
