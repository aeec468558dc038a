#include "shell/bridge_request.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace quenza {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "http://host:port" of a development server address, or "".
std::string dev_origin(const std::optional<std::string>& url) {
  if (!url) return "";
  std::string_view u = *url;
  auto scheme = u.find("://");
  if (scheme == std::string_view::npos) return "";
  auto end = u.find_first_of("/?#", scheme + 3);
  return std::string(u.substr(0, end));
}

template <class F>
void for_each_pair(std::string_view list, char separator, F f) {
  while (!list.empty()) {
    auto cut = list.find(separator);
    std::string_view item = list.substr(0, cut);
    list = cut == std::string_view::npos ? "" : list.substr(cut + 1);
    auto eq = item.find('=');
    f(trim(item.substr(0, eq)), eq == std::string_view::npos ? "" : trim(item.substr(eq + 1)), item);
  }
}

Admission refuse(int status, std::string text) {
  Admission a;
  a.status = status;
  a.text = std::move(text);
  return a;
}

}  // namespace

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  for_each_pair(query, '&', [&](std::string_view key, std::string_view value, std::string_view) {
    if (key == name && !found) found = std::string(value);
  });
  return found;
}

std::string query_without(std::string_view query, std::string_view name) {
  std::string out;
  for_each_pair(query, '&', [&](std::string_view key, std::string_view, std::string_view item) {
    if (key == name || item.empty()) return;
    if (!out.empty()) out += '&';
    out += item;
  });
  return out;
}

std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name) {
  std::optional<std::string> found;
  for_each_pair(cookie_header, ';', [&](std::string_view key, std::string_view value, std::string_view) {
    if (key == name && !found) found = std::string(value);
  });
  return found;
}

RequestGate::RequestGate(std::uint16_t port, const std::optional<std::string>& dev_url)
    : m_port(port), m_dev_origin(dev_origin(dev_url)) {}

std::string RequestGate::cookie_name() const { return fmt::format("quenza_{}", m_port); }

bool RequestGate::host_allowed(std::string_view host) const {
  std::string port = fmt::format(":{}", m_port);
  if (host == "127.0.0.1" + port || iequals(host, "localhost" + port)) return true;
  if (m_dev_origin.empty()) return false;
  std::string_view dev = m_dev_origin;
  return iequals(host, dev.substr(dev.find("://") + 3));
}

bool RequestGate::origin_allowed(std::string_view origin) const {
  std::string port = fmt::format(":{}", m_port);
  if (origin == "http://127.0.0.1" + port || iequals(origin, "http://localhost" + port)) return true;
  return !m_dev_origin.empty() && iequals(origin, m_dev_origin);
}

Admission RequestGate::admit(const RequestHead& head, const SecretLookup& label_for) const {
  if (!host_allowed(head.host)) return refuse(403, "Forbidden: unknown Host");
  if (head.origin && !origin_allowed(*head.origin)) return refuse(403, "Forbidden: foreign Origin");

  std::string_view target = head.target;
  auto q = target.find('?');
  std::string path(target.substr(0, q));
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  bool page = path == "/" || path == "/index.html";

  if (page && (head.method == "GET" || head.method == "HEAD")) {
    if (auto token = query_value(query, "token")) {
      if (!label_for(*token)) return refuse(401, "Unauthorized: invalid token");
      Admission a;
      a.kind = Admission::Redirect;
      std::string rest = query_without(query, "token");
      a.location = (m_dev_origin.empty() ? "" : m_dev_origin) + path + (rest.empty() ? "" : "?" + rest);
      a.cookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name(), *token);
      return a;
    }
  }

  std::string secret = head.token_header;
  if (secret.empty()) secret = cookie_value(head.cookie, cookie_name()).value_or("");
  std::optional<std::string> label = label_for(secret);
  if (!label) return refuse(401, "Unauthorized: missing or invalid token");
  Admission a;
  a.kind = Admission::Allowed;
  a.label = std::move(*label);
  a.path = std::move(path);
  return a;
}

IpcCall parse_ipc_body(std::string_view body) {
  IpcCall call;
  // The body is depth 1 and `args` depth 2: a key given twice inside an
  // argument's record is marked for the argument reader to refuse, while a
  // repeated top-level key keeps its last value.
  Json parsed = parse_json_marking_duplicates(body, 3);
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
    call.args = args == parsed.end() ? Json::object() : std::move(*args);
  }
  return call;
}

}  // namespace quenza
