#pragma once

namespace quenza {

// Hands the allocator's free memory back to the system. Large work (an
// import, a rebuild) leaves most of its peak free but held in the arenas of
// the threads that did it; without this the process stays near that peak.
void return_free_memory();

}  // namespace quenza
