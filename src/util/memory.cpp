#include "util/memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace quenza {

void return_free_memory() { ::malloc_trim(0); }

void bound_malloc_arenas() {
  // A few arenas still spare the threads most waiting on each other: small
  // blocks come from each thread's own cache.
  constexpr int kArenas = 4;
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  ::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace quenza
