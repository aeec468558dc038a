// An empty front-end table for the test executables: they serve their own
// asset packs, and a changed page then relinks only the app.
#include "shell/assets.hpp"

namespace quenza {

const AssetTable& embedded_assets() {
  static const AssetTable table{nullptr, {}, {}, {}, {}};
  return table;
}

}  // namespace quenza
