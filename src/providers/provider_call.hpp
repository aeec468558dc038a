#pragma once
// The request-and-reply rules shared by the completion clients and the
// vision requests.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "util/runtime.hpp"
#include "util/json.hpp"

namespace quenza::provider_call {

struct Call {
  std::string url;
  std::vector<net::HttpHeader> headers;  // Content-Type is added
  std::string body;                       // JSON
  std::chrono::milliseconds timeout{0};
  std::string provider;  // "OpenAI", "Anthropic vision", ... for the texts
};

// Addresses and headers of the three APIs (keys marked sensitive).
std::string openai_url(std::string_view path);
std::string anthropic_url(std::string_view path);
// "/v1beta/models/<model, percent-encoded as one segment>:generateContent";
// the key goes in a header, never in the address.
std::string google_generate_url(std::string_view model);
std::vector<net::HttpHeader> openai_headers(const std::string& key);
std::vector<net::HttpHeader> anthropic_headers(const std::string& key);
std::vector<net::HttpHeader> google_headers(const std::string& key);

// POSTs the body and returns the parsed JSON of a 2xx reply. The body is
// parsed before the status is looked at. Throws Error:
// "<provider> request failed: <client text>" without a response,
// the bare client text when the body is unreadable or not JSON,
// "<provider> HTTP <status>: <detail>" for another status.
Task<SortedJson> post(Call call);

// Steps of a reply-path walk: nullptr when the key is missing, the value is
// of the wrong kind or the array is empty.
const SortedJson* member(const SortedJson* value, const char* key);
const SortedJson* first(const SortedJson* value);

// The string at the end of a walk, or throws Error("<provider> returned
// empty content").
std::string reply_text(const SortedJson* value, const std::string& provider);

}  // namespace quenza::provider_call
