#include "shell/page_code_exchange.hpp"

#include <utility>

#include <fmt/format.h>

#include "shell/bridge_request.hpp"
#include "shell/bridge_secrets.hpp"

namespace quenza {

PageCodeAnswer exchange_page_code(BridgeSecrets& secrets, std::string_view body,
                                  std::string_view cookie_header, const std::string& cookie_name,
                                  const std::function<void(const std::string& code)>& announce_fresh) {
  // The terminal's newest address is used up: it gets a working one before
  // this answer goes out.
  auto announce = [&](const std::optional<std::string>& fresh_code) {
    if (fresh_code && announce_fresh) announce_fresh(*fresh_code);
  };
  std::optional<PageCodeBody> parsed = parse_page_code_body(body);
  if (!parsed) return {.status = 400, .text = "Request body must be a JSON object {\"code\": \"<code>\"}"};
  if (parsed->session) {
    // A browser tab: the key for its session storage, the cookie's half set
    // here, where its scripts cannot read it and it ends with the browser.
    const std::string held = cookie_value(cookie_header, cookie_name).value_or("");
    BridgeSecrets::TabExchange exchange = secrets.exchange_page_code_for_tab(parsed->code, held);
    announce(exchange.fresh_code);
    if (!exchange.session) return {.status = 401, .text = std::string(exchange.error)};
    return {.json = Json{{"session", exchange.session->key}},
            .set_cookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name,
                                      exchange.session->cookie)};
  }
  BridgeSecrets::Exchange exchange = secrets.exchange_page_code(parsed->code);
  announce(exchange.fresh_code);
  if (!exchange.secret) return {.status = 401, .text = std::string(exchange.error)};
  return {.json = Json{{"secret", std::move(*exchange.secret)}}};
}

}  // namespace quenza
