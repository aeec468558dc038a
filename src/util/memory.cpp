#include "util/memory.hpp"

#include <malloc.h>

namespace quenza {

void return_free_memory() { ::malloc_trim(0); }

}  // namespace quenza
