/*
 * Runs a public web search through Tavily for the search_web command and returns the hits both as
 * data and as a text block for a model prompt. run_tavily_search checks the query, the setting and
 * the stored key in that order before it sends the request. hits_from then turns the parsed reply
 * into hits, format_web_context writes the block from them, and to_json shapes the result for the
 * command's caller. Failures surface as exceptions, whereas a reply without usable entries is a
 * normal result with its own text.
 */
#include "sources/web_search.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "providers/models.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "workspace/settings.hpp"

namespace quenza::sources {

namespace {

// Caps the entries read from a reply. The request's max_results asks for the same number, so
// change both together.
constexpr std::size_t kMaxEntries = 5;
constexpr std::size_t kSnippetChars = 500;
constexpr std::string_view kHeading = "# Web search results (external — not company knowledge)";

// The member as text when it is a JSON string, else nullopt.
std::optional<std::string> string_member(const SortedJson& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A reply of an unexpected shape gives an empty list, not an error.
std::vector<WebSearchHit> hits_from(const SortedJson& body) {
  std::vector<WebSearchHit> hits;
  if (!body.is_object()) return hits;
  auto results = body.find("results");
  if (results == body.end() || !results->is_array()) return hits;
  std::size_t looked = 0;
  for (const SortedJson& entry : *results) {
    // Counts the entries looked at, not the hits kept, so a malformed entry uses up a place.
    if (looked++ == kMaxEntries) break;
    if (!entry.is_object()) continue;
    WebSearchHit hit;
    // "Untitled" replaces only a missing or non-text title; an empty string stays empty.
    hit.title = std::string(text::trim(string_member(entry, "title").value_or("Untitled")));
    hit.url = std::string(text::trim(string_member(entry, "url").value_or("")));
    // A present `content` decides even when it is not text; `snippet` is
    // only the stand-in for a missing one.
    const char* text_key = entry.contains("content") ? "content" : "snippet";
    std::string snippet = string_member(entry, text_key).value_or("");
    // Trimmed before the cut, so leading blanks do not use up the 500 characters.
    hit.snippet = std::string(text::take_chars(text::trim(snippet), kSnippetChars));
    // A title alone is not enough to keep an entry.
    if (!hit.url.empty() || !hit.snippet.empty()) hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace

Json to_json(const WebSearchHit& hit) {
  Json out = Json::object();
  out["title"] = hit.title;
  out["url"] = hit.url;
  out["snippet"] = hit.snippet;
  return out;
}

Json to_json(const WebSearchResult& result) {
  Json hits = Json::array();
  for (const WebSearchHit& hit : result.hits) hits.push_back(to_json(hit));
  Json out = Json::object();
  out["query"] = result.query;
  out["hits"] = std::move(hits);
  out["formatted"] = result.formatted;
  return out;
}

Task<WebSearchResult> run_tavily_search(App& app, std::string query_in) {
  std::string query(text::trim(query_in));
  if (query.empty()) throw Error("Search query is empty.");
  if (!co_await quenza::web_search_enabled(app))
    throw Error("Web search is not enabled. Turn it on to search the public web.");
  auto reading = read_provider_key(app, setting_key::tavily_api_key);
  std::optional<std::string> stored = co_await std::move(reading);
  if (!stored) throw Error("Web search needs a Tavily API key. Add it in Settings → Providers.");
  std::string key = std::move(*stored);

  SortedJson body = {{"api_key", key},
                     {"include_answer", false},
                     {"max_results", 5},
                     {"query", query},
                     {"search_depth", "basic"}};
  net::HttpRequest request;
  request.method = "POST";
  request.url = net::endpoints().tavily + "/search";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = dump_json(body);
  request.timeout = std::chrono::seconds(20);

  Task<net::HttpResponse> sending = net::send(std::move(request), net::BodyFailure::Empty);
  // attempt hands a failed send back as a value, so the error can be thrown again with the search
  // prefix.
  Expected<net::HttpResponse> reply = co_await attempt(std::move(sending));
  if (!reply) throw Error("Web search request failed: " + std::string(reply.error().what()));
  if (!reply->is_success())
    throw Error(fmt::format("Tavily error ({}): {}", net::status_text(reply->status), reply->body));
  // With exceptions off, bad JSON comes back as a discarded value. It must be caught before
  // hits_from, which would take it for a reply without results.
  SortedJson parsed = SortedJson::parse(reply->body, nullptr, false);
  if (parsed.is_discarded()) throw net::HttpError::decode();

  WebSearchResult result;
  result.query = std::move(query);
  result.hits = hits_from(parsed);
  // Reads result.query because `query` was moved from above; the hits must be set first as well.
  result.formatted = format_web_context(result.query, result.hits);
  co_return result;
}

std::string format_web_context(const std::string& query, const std::vector<WebSearchHit>& hits) {
  std::string out(kHeading);
  out += "\n\n";
  // No hits still gives a block, so the model is told that the search found nothing instead of
  // getting an empty text.
  if (hits.empty()) {
    out += "Query: " + query + "\n";
    out += "No useful public results. Say so clearly and stay with the knowledge base. Do not invent web facts.";
    return out;
  }
  out += "These are PUBLIC internet results. Label them as web/external. Never treat them as approved company "
         "documentation.\n\n";
  out += "Query: " + query + "\n\n";
  std::size_t n = 0;
  for (const WebSearchHit& hit : hits) {
    // `n` is raised before it is printed, so the headings start at "WEB 1".
    out += fmt::format("### WEB {}: {}\nURL: {}\n{}\n\n", ++n, hit.title, hit.url, hit.snippet);
  }
  return out;
}

}  // namespace quenza::sources

namespace quenza {

namespace {

Task<Json> search_web_command(App& app, const Args& args) {
  std::string query = args.text("query");
  sources::WebSearchResult result = co_await sources::run_tavily_search(app, std::move(query));
  co_return sources::to_json(result);
}

}  // namespace

Task<bool> web_search_enabled(App& app) {
  Task<SettingsMap> load = load_settings_map(app);
  std::string what = "Reading whether web search is enabled";
  std::optional<SettingsMap> settings = co_await best_effort(std::move(what), std::move(load));
  // Unreadable settings count as switched off, which makes run_tavily_search refuse the search.
  if (!settings) co_return false;
  auto it = settings->find(setting_key::web_search_enabled);
  co_return it != settings->end() && setting_is_true(it->second);
}

// The argument name declared here must stay the same as the one search_web_command reads.
CommandList web_search_commands() {
  return {
      {"search_web", {arg::text("query")}, search_web_command},
  };
}

}  // namespace quenza
