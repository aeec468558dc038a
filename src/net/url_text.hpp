#pragma once
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace quenza::net {

// Whether both addresses parse and name the same scheme, host and port
// (scheme and host without regard to case, a missing port read as the
// scheme's default). Parsed as the client parses, never by text prefix.
bool same_origin(std::string_view a, std::string_view b);

// The response body as UTF-8 text, decoded from the charset that its
// Content-Type declares (UTF-8 when none or an unknown one), with invalid
// sequences replaced by U+FFFD.
std::string body_text(const HttpResponse& response);

}  // namespace quenza::net
