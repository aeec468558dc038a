/*
 * Fetches one web page over HTTP and reduces its body to plain text. The base URL and token are
 * read through the database pool first, because together with the page's address they decide
 * whether the request carries the token. The body reaches the markup stripper only after a success
 * status; any other status ends in an Error.
 */
#include "analysis/confluence.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "net/http_client.hpp"
#include "net/url_text.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "workspace/settings.hpp"

namespace quenza {

namespace {

struct ConfluenceSettings {
  std::optional<std::string> base_url;
  std::optional<std::string> token;
};

// A setting the fetch can do without: nothing when it cannot be read.
std::optional<std::string> read_optional_setting(sql::Connection& c, std::string_view key) {
  auto read = [&] { return read_setting(c, key); };
  // best_effort adds a second optional around the setting's own; value_or folds a failed read and
  // an unset setting into the same nullopt.
  return best_effort("Reading the Confluence settings", read).value_or(std::nullopt);
}

}  // namespace

std::string strip_page_markup(std::string_view body) {
  std::string kept;
  kept.reserve(body.size());
  bool in_tag = false;
  for (char c : body) {
    // Byte-wise is exact here: '<' and '>' never occur inside a UTF-8
    // multi-byte sequence.
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
      // The space keeps words on both sides of a tag apart: "<p>Hi</p><p>you</p>" becomes " Hi
      // you " here and "Hi you" after the join below.
      kept += ' ';
    } else if (!in_tag) {
      kept += c;
    }
  }
  std::string out;
  for (std::string_view piece : text::split_whitespace(kept)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

Task<std::string> fetch_confluence_content(App& app, std::string page_url) {
  DbPool pool = co_await get_pool(app);
  auto read = [](sql::Connection& c) {
    ConfluenceSettings s;
    s.base_url = read_optional_setting(c, setting_key::confluence_base_url);
    s.token = read_optional_setting(c, setting_key::confluence_token);
    return s;
  };
  ConfluenceSettings settings = co_await pool.with(std::move(read));

  net::HttpRequest request;
  request.method = "GET";
  request.url = page_url;
  request.timeout = std::chrono::seconds(15);
  // An empty stored token counts as none, and the page is then requested without the header.
  if (settings.base_url && settings.token && !settings.token->empty() &&
      net::same_origin(page_url, *settings.base_url)) {
    request.headers.push_back({"Authorization", "Bearer " + *settings.token, true});
  }
  net::HttpResponse reply = co_await net::send(std::move(request));
  std::string body = net::body_text(reply);
  if (!reply.is_success()) {
    std::string_view head = text::take_chars(body, 200);
    throw Error(fmt::format("HTTP {}: {}", net::status_text(reply.status), head));
  }
  co_return strip_page_markup(body);
}

}  // namespace quenza
