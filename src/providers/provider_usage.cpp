/*
 * Checks the keys of four providers and reports each as one JSON row for the
 * `fetch_provider_usage` command. Each check loads its key from the settings first; without one it
 * answers with unset_row() and sends nothing. OpenAI and Tavily are then asked over HTTP through
 * bearer_get() and send_for_row(), while Anthropic and Google get a fixed row as soon as a key is
 * present. Failed requests and statuses outside 2xx travel as text in a row with ok false, so that
 * one provider's trouble does not stop the other checks.
 */
#include "providers/provider_usage.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "commands/registry.hpp"
#include "workspace/settings.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "providers/models.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

constexpr std::chrono::seconds kCheckTimeout{12};

// OpenAI's billing settings page, written without a scheme in the detail.
constexpr std::string_view kOpenAiBillingPage = "platform.openai.com/settings/organization/billing";


// Sets keySet to true, as the checks call it only once a key is loaded; unset_row() flips it
// afterwards. Figures left out are still written, as null, so each row has the same nine members.
Json row(std::string_view provider, bool ok, std::string summary, std::optional<std::string> detail = {},
         std::optional<double> used = {}, std::optional<double> limit = {}, std::optional<double> remaining = {},
         std::optional<std::string> unit = {}) {
  Json r = Json::object();
  r["provider"] = provider;
  r["keySet"] = true;
  r["ok"] = ok;
  r["summary"] = std::move(summary);
  r["detail"] = json_or_null(detail);
  r["used"] = json_or_null(used);
  r["limit"] = json_or_null(limit);
  r["remaining"] = json_or_null(remaining);
  r["unit"] = json_or_null(unit);
  return r;
}

// The body as text (invalid UTF-8 replaced), cut after `n` characters.
std::string body_start(const std::string& body, std::size_t n) {
  // The repair comes before the cut: take_chars() then counts whole characters, and the row holds
  // text that can be serialised as JSON.
  return std::string(text::take_chars(text::to_valid_utf8(body), n));
}

net::HttpRequest bearer_get(std::string url, const std::string& key) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers.push_back(net::HttpHeader{"Authorization", "Bearer " + key, true});
  request.timeout = kCheckTimeout;
  return request;
}

// Sends a check request; a failure becomes its text (empty on success), since
// every problem of a check ends up as a row, never as an error.
Task<std::string> send_for_row(net::HttpRequest request, net::HttpResponse& response) {
  // The task is a named local, not a temporary inside the co_await expression, for the g++ 12
  // reason given at check_key_only().
  auto sending = net::send(std::move(request), net::BodyFailure::Empty);
  Expected<net::HttpResponse> sent = co_await attempt(std::move(sending));
  if (!sent) co_return std::string(sent.error().what());
  response = std::move(*sent);
  co_return std::string();
}

// The provider key, or nullopt when it is not set. Unreadable settings: the
// key counts as not set, and the check shows its row as such.
Task<std::optional<std::string>> load_key(App& app, const char* setting) {
  auto reading = read_provider_key(app, setting);
  // Two layers of optional: the outer one is empty when reading failed, the inner one when no key
  // is stored. Both end as nullopt for the caller.
  std::optional<std::optional<std::string>> key =
      co_await best_effort("Reading the settings for a provider key", std::move(reading));
  co_return key ? std::move(*key) : std::nullopt;
}

// Listing the models serves as the key test: a 2xx status is enough, and the body is not read on
// success. The row then has no figures, only a pointer to the billing page.
Task<Json> check_openai(App& app) {
  std::optional<std::string> key = co_await load_key(app, setting_key::openai_api_key);
  if (!key) co_return unset_row("openai");
  net::HttpRequest request = bearer_get(net::endpoints().openai + "/v1/models", *key);
  net::HttpResponse response;
  std::string failure = co_await send_for_row(std::move(request), response);
  if (!failure.empty()) co_return row("openai", false, fmt::format("Key check failed: {}", failure));
  if (response.is_success())
    co_return row("openai", true, "Key valid — remaining $ not available via this key type",
                  fmt::format("OpenAI only exposes spend/usage via an Admin API key (org owners). Check balance at {}.",
                              kOpenAiBillingPage));
  co_return row("openai", false, fmt::format("Key check failed ({})", net::status_text(response.status)),
                body_start(response.body, 240));
}

// Takes literals only: g++ 12 destroys string temporaries of a co_await
// expression twice, and these are written inside one below.
Task<Json> check_key_only(App& app, const char* provider, const char* setting, const char* summary,
                          const char* detail) {
  std::optional<std::string> key = co_await load_key(app, setting);
  if (!key) co_return unset_row(provider);
  co_return row(provider, true, summary, detail);
}

// Unlike the OpenAI check, this one needs the reply's body: a 2xx answer goes on to
// tavily_usage_row(), another status becomes a row with the first 200 characters as detail.
Task<Json> check_tavily(App& app) {
  std::optional<std::string> key = co_await load_key(app, setting_key::tavily_api_key);
  if (!key) co_return unset_row("tavily");
  net::HttpRequest request = bearer_get(net::endpoints().tavily + "/usage", *key);
  net::HttpResponse response;
  std::string failure = co_await send_for_row(std::move(request), response);
  if (!failure.empty()) co_return row("tavily", false, fmt::format("Usage request failed: {}", failure));
  if (!response.is_success())
    co_return row("tavily", false, fmt::format("Usage API {}", net::status_text(response.status)),
                  body_start(response.body, 200));
  // Repaired before parsing, because the JSON parser rejects invalid UTF-8 and a single bad byte
  // would cost all the figures.
  co_return tavily_usage_row(text::to_valid_utf8(response.body));
}

// The pointer leads into `parent`, so it is valid only while `parent` lives unchanged. A missing
// key and a value that is not an object both give nullptr.
const Json* object_member(const Json& parent, const char* key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() ? &*it : nullptr;
}

// Accepts the nullptr of object_member(), so lookups chain without a test in between. A JSON null
// counts as no number, which is how a null limit comes to read as "unlimited".
std::optional<double> number_member(const Json* object, const char* key) {
  if (!object) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

Json unset_row(std::string_view provider) {
  Json r = row(provider, false, "No key configured");
  r["keySet"] = false;
  return r;
}

// Takes each figure from `key` first and from `account` when it is missing there, separately for
// usage and limit. With key.usage 150, key.limit null and account.plan_limit 1000, the row says
// "850 credits left (150 / 1000 used · plan)". The row is ok whatever the body holds, since the
// 2xx status has already shown that the key works.
Json tavily_usage_row(std::string_view body) {
  Json parsed = Json::parse(body, nullptr, false);
  // A body that is not JSON is treated as an empty object and ends in the "Key OK" summary.
  if (parsed.is_discarded()) parsed = Json::object();
  const Json* key = object_member(parsed, "key");
  const Json* account = object_member(parsed, "account");
  std::optional<double> used = number_member(key, "usage");
  if (!used) used = number_member(account, "plan_usage");
  std::optional<double> limit = number_member(key, "limit");
  if (!limit) limit = number_member(account, "plan_limit");
  std::optional<double> remaining;
  // Usage above the limit shows as 0 left, not as a negative number: 1050 used of 1000 gives 0.
  if (used && limit) remaining = std::max(*limit - *used, 0.0);
  std::string plan = "plan";
  if (account) {
    auto it = account->find("current_plan");
    if (it != account->end() && it->is_string()) plan = it->get<std::string>();
  }
  std::string summary;
  // `remaining` is set exactly when both figures are, so it can be dereferenced in this branch. A
  // limit without usage falls through to "Key OK", though the row still carries that limit.
  if (used && limit)
    summary = fmt::format("{:.0f} credits left ({:.0f} / {:.0f} used · {})", *remaining, *used, *limit, plan);
  else if (used)
    summary = fmt::format("{:.0f} credits used this cycle · {} (unlimited)", *used, plan);
  else
    summary = fmt::format("Key OK · {}", plan);
  return row("tavily", true, std::move(summary), std::nullopt, used, limit, remaining, "credits");
}

Task<Json> fetch_provider_usage(App& app) {
  using namespace asio::experimental::awaitable_operators;
  // The && operator waits for all four and yields the results in operand order, whichever finishes
  // first. An exception from one operand would cancel the others, which is why the checks turn
  // request failures into rows. The two HTTP time-outs overlap instead of adding up.
  auto [openai, anthropic, google, tavily] = co_await (
      check_openai(app) &&
      check_key_only(app, "anthropic", setting_key::anthropic_api_key, "Key set — usage only in Anthropic Console",
                     "Anthropic does not expose remaining credits on a standard API key.") &&
      check_key_only(app, "google", setting_key::google_api_key, "Key set — usage only in Google AI Studio / Cloud",
                     "Gemini API keys do not expose remaining quota through a simple usage endpoint.") &&
      check_tavily(app));
  co_return Json::array({std::move(openai), std::move(anthropic), std::move(google), std::move(tavily)});
}

namespace {
Task<Json> fetch_provider_usage_command(App& app, const Args&) { return fetch_provider_usage(app); }
}  // namespace

CommandList provider_usage_commands() {
  return {
      {"fetch_provider_usage", {}, fetch_provider_usage_command},
  };
}

}  // namespace quenza
