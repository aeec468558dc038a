#include "util/file.hpp"

#include <fmt/format.h>

namespace quenza {

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace quenza
