#pragma once

namespace quenza {

// Hands the allocator's free memory back to the system. Large work (an
// import, a rebuild) leaves most of its peak free but held in the arenas of
// the threads that did it; without this the process stays near that peak.
void return_free_memory();

// Bounds the allocator's arenas and gives large blocks pages of their own,
// before any thread but the first starts: by default each of the many
// worker threads gets an arena, and each keeps the free memory of the
// largest work it did. MALLOC_ARENA_MAX and MALLOC_MMAP_THRESHOLD_ in the
// environment still decide when set.
void bound_malloc_arenas();

}  // namespace quenza
