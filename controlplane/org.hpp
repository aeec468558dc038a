#pragma once
#include <string_view>

#include "http.hpp"
#include "service.hpp"

namespace quenza::cp {

// /org/members…, /org/invites…, /org/settings and the public invite page
// /invite/<token>.
void add_org_routes(Router& router, Service& service);

// Admins and teachers manage their organisation.
bool is_admin_role(std::string_view role);
// Throws 403 "Admin role required" unless the caller is one.
void require_admin(const Caller& caller);

}  // namespace quenza::cp
