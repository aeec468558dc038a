#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/expected.hpp"

namespace quenza {

// The one-time import of the older bundle's data (com.quorvane.quenza beside
// the data directory), run by the setup hook on the main thread before
// anything is served. A failed step gives its error (the marker is then not
// written and the next start tries again).
Expected<void> migrate_legacy_data_in(const std::filesystem::path& data_dir);

template <class Handle>
Expected<void> migrate_legacy_app_data(const Handle& app) {
  Expected<std::filesystem::path> data_dir = attempt([&] { return app.data_dir(); });
  if (!data_dir) return data_dir.error();
  return migrate_legacy_data_in(*data_dir);
}

// Copies the folder tree `source` into `target`, following links to folders
// and never replacing anything that exists at a destination. Returns the
// first failure with its own text.
Expected<void> copy_dir_skip_existing(const std::filesystem::path& source,
                                      const std::filesystem::path& target);

}  // namespace quenza
