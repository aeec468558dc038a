/*
 * Decides whether a bridge request may go on, and reads the JSON bodies. admit checks for repeated
 * headers, then Host, then Origin, and only then the secret, so a request from a foreign page
 * cannot redeem a ticket. The result carries the path, a window label where the path needs one,
 * and the file name for model files. The body parsers check the nesting depth before they build a
 * JSON value, and report malformed input in their result.
 */
#include "shell/bridge_request.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "util/json_depth.hpp"
#include "util/json_scan.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

constexpr std::string_view kModelFilesPrefix = "/model-files/";

// "http://host:port" of a development server address, or "".
std::string dev_origin(const std::optional<std::string>& url) {
  if (!url) return "";
  std::string_view u = *url;
  auto scheme = u.find("://");
  if (scheme == std::string_view::npos) return "";
  auto end = u.find_first_of("/?#", scheme + 3);
  return std::string(u.substr(0, end));
}

// Leaves `kind` at its default; only the end of admit sets Allowed.
Admission refuse(int status, std::string text) {
  Admission a;
  a.status = status;
  a.text = std::move(text);
  return a;
}

}  // namespace

namespace {

// The value of `name` in a list of "name=value" items cut by `separator`;
// "" for the name alone.
std::optional<std::string> listed_value(std::string_view list, char separator, std::string_view name) {
  // The first match wins, even with an empty value. Only the first '=' splits, so "a=b=c" gives
  // "b=c" for a. Values are not percent-decoded.
  while (!list.empty()) {
    auto cut = list.find(separator);
    std::string_view item = list.substr(0, cut);
    list = cut == std::string_view::npos ? "" : list.substr(cut + 1);
    auto eq = item.find('=');
    // Cookie lists put a space after each ';', so the name is trimmed before the case-sensitive
    // comparison.
    if (text::trim_spaces_and_tabs(item.substr(0, eq)) == name)
      return std::string(eq == std::string_view::npos ? "" : text::trim_spaces_and_tabs(item.substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  return listed_value(query, '&', name);
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  return listed_value(header, ';', name);
}

RequestGate::RequestGate(std::uint16_t port, const std::optional<std::string>& dev_url)
    : m_port(port), m_dev_origin(dev_origin(dev_url)) {}

bool RequestGate::host_allowed(std::string_view host) const {
  std::string port = fmt::format(":{}", m_port);
  if (host == "127.0.0.1" + port || text::iequals(host, "localhost" + port)) return true;
  if (m_dev_origin.empty()) return false;
  std::string_view dev = m_dev_origin;
  // A non-empty m_dev_origin contains "://", since dev_origin gives "" otherwise, so this find
  // succeeds.
  return text::iequals(host, dev.substr(dev.find("://") + 3));
}

bool RequestGate::origin_allowed(std::string_view origin) const {
  std::string port = fmt::format(":{}", m_port);
  if (origin == "http://127.0.0.1" + port || text::iequals(origin, "http://localhost" + port)) return true;
  return !m_dev_origin.empty() && text::iequals(origin, m_dev_origin);
}

// Browsers share cookies between the ports of one host, so the port in the name keeps two servers
// on the same machine apart.
std::string RequestGate::session_cookie_name() const { return fmt::format("quenza-session-{}", m_port); }

Admission RequestGate::admit(const RequestHead& head, const Lookup& label_for, const Lookup& redeem_ticket,
                             const SessionLookup& page_session) const {
  if (head.host_count > 1) return refuse(400, "Bad Request: repeated Host header");
  if (head.origin_count > 1) return refuse(400, "Bad Request: repeated Origin header");
  if (!host_allowed(head.host)) return refuse(403, "Forbidden: unknown Host");
  if (head.origin && !origin_allowed(*head.origin)) return refuse(403, "Forbidden: foreign Origin");

  std::string_view target = head.target;
  auto q = target.find('?');
  Admission a;
  a.path = std::string(target.substr(0, q));
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  // Stays empty when page_session is not set, so the test for an empty cookie in `credential` also
  // keeps an unset function from being called.
  const std::string cookie =
      page_session ? cookie_value(head.cookies, session_cookie_name()).value_or("") : std::string();
  // A secret, or a page-session key with the cookie it is bound to.
  auto credential = [&](std::string_view presented) -> std::optional<std::string> {
    if (auto label = label_for(presented)) return label;
    if (!cookie.empty()) return page_session(presented, cookie);
    return std::nullopt;
  };

  if (a.path == "/ipc" || a.path == "/events") {
    std::optional<std::string> label;
    // A token header that fails is final: the ticket is tried only when no header came, and only
    // for /events.
    if (!head.token_header.empty())
      label = credential(head.token_header);
    else if (a.path == "/events")
      if (auto ticket = query_value(query, "ticket"); ticket && !ticket->empty())
        label = redeem_ticket(*ticket);
    if (!label) return refuse(401, "Unauthorized: missing or invalid token");
    a.label = std::move(*label);
  } else if (a.path.starts_with(kModelFilesPrefix)) {
    std::string_view rest = std::string_view(a.path).substr(kModelFilesPrefix.size());
    auto slash = rest.find('/');
    std::string_view secret = rest.substr(0, slash);
    std::optional<std::string> label;
    // "/model-files/s1/en/a.bin" gives the secret s1 and the file en/a.bin. Without a slash after
    // the secret the answer is 401.
    if (slash != std::string_view::npos && !secret.empty()) label = credential(secret);
    if (!label) return refuse(401, "Unauthorized: missing or invalid token");
    a.label = std::move(*label);
    a.model_file = std::string(rest.substr(slash + 1));
    // The path is replaced so that the secret does not travel on in it.
    a.path = "/model-files";
  } else if (a.path == "/" || a.path == "/index.html") {
    // The page picks the secret up from its own address; a wrong one is
    // answered here rather than by every call of the page.
    if (auto token = query_value(query, "token"); token && !label_for(*token))
      return refuse(401, "Unauthorized: invalid token");
  }
  // Paths not named above also get here, with no secret asked for and no label set.
  a.kind = Admission::Allowed;
  return a;
}

IpcCall parse_ipc_body(std::string_view body) {
  IpcCall call;
  if (nests_deeper_than(body)) {
    call.error = fmt::format("Request body is nested deeper than {} levels", kJsonDepthLimit);
    return call;
  }
  // The body is depth 1 and `args` depth 2: a key given twice inside an
  // argument's record is marked for the argument reader to refuse, while a
  // repeated top-level key keeps its last value.
  Json parsed = scan_json_marking_duplicates(body, 3);
  if (parsed.is_discarded()) {
    call.error = "Request body is not valid JSON";
  } else if (!parsed.is_object()) {
    call.error = "Request body must be a JSON object {\"cmd\": \"<name>\", \"args\": {…}}";
  } else if (auto cmd = parsed.find("cmd"); cmd == parsed.end() || !cmd->is_string()) {
    call.error = "Field \"cmd\" must be a string";
  } else if (auto args = parsed.find("args"); args != parsed.end() && !args->is_object()) {
    call.error = "Field \"args\" must be a JSON object";
  } else {
    call.cmd = cmd->get<std::string>();
    // A missing "args" becomes {}, while an explicit null was refused above because it is not an
    // object.
    call.args = args == parsed.end() ? Json::object() : std::move(*args);
  }
  return call;
}

// A defect gives nullopt without a reason, unlike parse_ipc_body. A missing "session" keeps the
// default of PageCodeBody; one that is not a boolean refuses the whole body.
std::optional<PageCodeBody> parse_page_code_body(std::string_view body) {
  if (nests_deeper_than(body)) return std::nullopt;
  Json parsed = scan_json_marking_duplicates(body);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto code = parsed.find("code");
  if (code == parsed.end() || !code->is_string()) return std::nullopt;
  PageCodeBody out{code->get<std::string>()};
  if (auto session = parsed.find("session"); session != parsed.end()) {
    if (!session->is_boolean()) return std::nullopt;
    out.session = session->get<bool>();
  }
  return out;
}

}  // namespace quenza
