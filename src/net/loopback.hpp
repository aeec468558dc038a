#pragma once
#include <string_view>

namespace quenza::net {

// "localhost", "[::1]" or a dotted 127.x address: the hosts that plain http
// and ws may reach.
bool is_loopback_host(std::string_view host);

}  // namespace quenza::net
