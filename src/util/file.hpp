#pragma once
#include <string>
#include <system_error>

namespace quenza {

// The operating system's text of a failure, as the file-system errors read
// elsewhere in the program: "Permission denied (os error 13)".
std::string os_error_text(const std::error_code& ec);

}  // namespace quenza
