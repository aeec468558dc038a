#pragma once
#include "http.hpp"
#include "service.hpp"

namespace quenza::cp {

// /health, /auth/…, /me, /me/data-export, /me/delete-account and /privacy.
void add_account_routes(Router& router, Service& service);

// The answer to a sign-up, a sign-in and a finished Google sign-in:
// {token, role, user, org, membersCanViewCompanyKb}.
Json auth_result(Db& db, const std::string& token, const std::string& user_id,
                 const std::string& org_id);

// "admin" for business and IT accounts, "teacher" for schools, "member" for
// personal ones; nullopt for any other account type.
std::optional<std::string> role_for_segment(std::string_view segment);
// Why a new password for the account of `email` (normalized) is refused
// ("Password must be at least 8 characters", "Password must not be only
// blanks or one repeated character", "Password must not be a short pattern
// repeated, like abcabcabc", "Password must not contain the name of your
// email address", "This password is too common — choose another"), or
// nullopt. The name is the part before the @, when it has 3 characters or
// more; case does not matter.
std::optional<std::string> password_problem(std::string_view password, std::string_view email);
// Trimmed and lower-cased.
std::string normalize_email(std::string_view email);
// A request body's text member, or "" when it is absent or not a text.
std::string text_field(const Json& body, const char* key);
bool is_valid_email(std::string_view email);

}  // namespace quenza::cp
