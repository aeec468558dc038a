#include "knowledge/internal.hpp"

namespace quenza::knowledge_detail {

Task<KeyedLock::Guard> lock_project_imports(std::string project_id) {
  // Never destroyed: an import may still hold it while the process exits.
  static auto* imports = new KeyedLock();
  co_return co_await imports->lock(std::move(project_id));
}

}  // namespace quenza::knowledge_detail
