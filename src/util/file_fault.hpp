#pragma once
// The test-only fault switch of util/file, apart from its readers so that a
// test can hold its own read_file helper.
#include <cstddef>
#include <optional>

namespace quenza {

#ifdef QUENZA_TEST_HOOKS
// Every write_all fails with EIO after this many bytes (nullopt: no fault).
void set_write_fault_after(std::optional<std::size_t> bytes);
#endif

}  // namespace quenza
