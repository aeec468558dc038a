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

// One row per provider API: where a request goes, how it is signed and where
// the answer's text stands in the reply. A new caller of an API picks its row
// and builds its body; it adds no request function.
struct ProviderApi {
  std::string (*url)(std::string_view model);
  std::vector<net::HttpHeader> (*headers)(const std::string& key);
  // The answer's text in a parsed 2xx reply; nullptr when it is missing.
  const SortedJson* (*answer)(const SortedJson& reply);
};

// OpenAI chat completions: choices[0].message.content.
extern const ProviderApi kOpenAiChat;
// Anthropic messages: content[0].text.
extern const ProviderApi kAnthropicMessages;
// Anthropic messages, the first content block of type "text".
extern const ProviderApi kAnthropicFirstText;
// Google generateContent: candidates[0].content.parts[0].text.
extern const ProviderApi kGoogleGenerate;

// POSTs `body` (JSON) to the row's address for `model`, signed with `key`,
// and returns the answer's text. Errors as post() and reply_text() give them,
// named by `provider` ("OpenAI", "Google vision", ...).
Task<std::string> request_text(const ProviderApi& api, std::string key, std::string model, std::string body,
                               std::chrono::milliseconds timeout, std::string provider);

// Steps of a reply-path walk: nullptr when the key is missing, the value is
// of the wrong kind or the array is empty.
const SortedJson* member(const SortedJson* value, const char* key);
const SortedJson* first(const SortedJson* value);

// The string at the end of a walk, or throws Error("<provider> returned
// empty content").
std::string reply_text(const SortedJson* value, const std::string& provider);

}  // namespace quenza::provider_call
