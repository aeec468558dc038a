#pragma once

namespace quenza {

// Hands the allocator's free memory back to the system. Large work (an
// import, a rebuild) leaves most of its peak free but held in the arenas of
// the threads that did it; without this the process stays near that peak.
void return_free_memory();

// Bounds the allocator's arenas, before any thread but the first starts:
// by default each of the many worker threads gets one of its own, and each
// keeps the free memory of the largest work it did. MALLOC_ARENA_MAX in the
// environment still decides when set.
void bound_malloc_arenas();

}  // namespace quenza
