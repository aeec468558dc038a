#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace quenza {

class BridgeSecrets;

// The answer of POST /page-code, apart from how it is written: 200 with a
// JSON body (and, for a browser tab, the session cookie to set), or a plain
// text refusal (400 for a body that is not a code, 401 for a refused code).
struct PageCodeAnswer {
  int status = 200;
  Json json;                              // when 200
  std::string text;                       // otherwise
  std::optional<std::string> set_cookie;  // a Set-Cookie value, when 200 for a tab
};

// Exchanges the code of `body` ({"code": "<code>"}, with "session": true
// from a browser tab): a tool gets {"secret": ...}, a tab {"session": ...}
// with its half of the page session in the cookie `cookie_name` (kept when
// `cookie_header` already carries one this app gave out). Whenever the
// newest printed code can no longer be used, `announce_fresh` is given its
// replacement before the answer is made.
PageCodeAnswer exchange_page_code(BridgeSecrets& secrets, std::string_view body,
                                  std::string_view cookie_header, const std::string& cookie_name,
                                  const std::function<void(const std::string& code)>& announce_fresh);

}  // namespace quenza
