/*
 * Sends JSON requests to the OpenAI, Anthropic and Google APIs and extracts the reply text. A
 * ProviderApi bundles a URL builder, a header builder and an answer finder, so request_text can
 * run the same steps for each service: build a Call, post it, find the answer, copy it out.
 * Transport failures, unreadable JSON and error statuses leave post as exceptions. The finders
 * return pointers into the parsed reply, which must therefore outlive them.
 */
#include "providers/provider_call.hpp"

#include <fmt/format.h>

#include "net/endpoints.hpp"

namespace quenza::provider_call {

std::string openai_url(std::string_view path) { return net::endpoints().openai + std::string(path); }
std::string anthropic_url(std::string_view path) { return net::endpoints().anthropic + std::string(path); }

// Here the model is part of the path, so it is encoded as one segment.
std::string google_generate_url(std::string_view model) {
  return net::endpoints().google + "/v1beta/models/" + net::encode_path_segment(model) + ":generateContent";
}

std::vector<net::HttpHeader> openai_headers(const std::string& key) {
  return {net::HttpHeader{"Authorization", "Bearer " + key, true}};
}

// Anthropic's API expects a version header with each request, besides the key.
std::vector<net::HttpHeader> anthropic_headers(const std::string& key) {
  return {net::HttpHeader{"x-api-key", key, true}, net::HttpHeader{"anthropic-version", "2023-06-01"}};
}

std::vector<net::HttpHeader> google_headers(const std::string& key) {
  return {net::HttpHeader{"x-goog-api-key", key, true}};
}

Task<SortedJson> post(Call call) {
  net::HttpRequest request;
  request.method = "POST";
  // Only url, headers and body are moved out of call; provider stays intact for the error texts
  // below.
  request.url = std::move(call.url);
  request.headers = std::move(call.headers);
  request.headers.push_back(net::HttpHeader{"Content-Type", "application/json"});
  request.body = std::move(call.body);
  request.timeout = call.timeout;

  net::HttpResponse response;
  try {
    response = co_await net::send(std::move(request));
  } catch (const net::HttpError& e) {
    // A body that broke off is reported bare; everything that kept the
    // response head from arriving names the provider.
    if (e.kind() == net::HttpError::Kind::Body) throw;
    throw Error(fmt::format("{} request failed: {}", call.provider, e.what()));
  }

  // Parsing comes before the status check because an error reply's JSON supplies the message. The
  // false makes bad JSON a discarded value instead of a parser exception.
  SortedJson json = SortedJson::parse(response.body, nullptr, false);
  if (json.is_discarded()) throw net::HttpError::decode();
  if (!response.is_success()) {
    const SortedJson* message = member(member(&json, "error"), "message");
    // {"error":{"message":"bad key"}} gives "bad key"; {"error":"bad key"} has no nested message,
    // so the whole JSON is quoted.
    std::string detail = message && message->is_string() ? message->get<std::string>() : dump_json(json);
    throw Error(fmt::format("{} HTTP {}: {}", call.provider, net::status_text(response.status), detail));
  }
  co_return json;
}

// Null in gives null out, so lookups can be chained without checks between them. The result points
// into value and owns nothing.
const SortedJson* member(const SortedJson* value, const char* key) {
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

const SortedJson* first(const SortedJson* value) {
  if (!value || !value->is_array() || value->empty()) return nullptr;
  return &value->front();
}

std::string reply_text(const SortedJson* value, const std::string& provider) {
  if (!value || !value->is_string()) throw Error(fmt::format("{} returned empty content", provider));
  return value->get<std::string>();
}

namespace {

// The model is ignored; the parameter only fits the signature ProviderApi needs. The caller's body
// has to name the model.
std::string openai_chat_url(std::string_view) { return openai_url("/v1/chat/completions"); }
std::string anthropic_messages_url(std::string_view) { return anthropic_url("/v1/messages"); }

const SortedJson* openai_answer(const SortedJson& reply) {
  return member(member(first(member(&reply, "choices")), "message"), "content");
}

const SortedJson* anthropic_answer(const SortedJson& reply) {
  return member(first(member(&reply, "content")), "text");
}

// Skips blocks of other types, where anthropic_answer looks at the first block alone. For a
// "thinking" block followed by a "text" block, this finds the text and the other yields null.
const SortedJson* anthropic_first_text(const SortedJson& reply) {
  const SortedJson* content = member(&reply, "content");
  if (!content || !content->is_array()) return nullptr;
  for (const SortedJson& block : *content) {
    const SortedJson* type = member(&block, "type");
    if (type && type->is_string() && type->get<std::string>() == "text") return member(&block, "text");
  }
  return nullptr;
}

const SortedJson* google_answer(const SortedJson& reply) {
  const SortedJson* parts = member(member(first(member(&reply, "candidates")), "content"), "parts");
  return member(first(parts), "text");
}

}  // namespace

const ProviderApi kOpenAiChat{openai_chat_url, openai_headers, openai_answer};
const ProviderApi kAnthropicMessages{anthropic_messages_url, anthropic_headers, anthropic_answer};
const ProviderApi kAnthropicFirstText{anthropic_messages_url, anthropic_headers, anthropic_first_text};
const ProviderApi kGoogleGenerate{google_generate_url, google_headers, google_answer};

// The api reference is used again after the wait, so it must outlive the task, as the constants
// above do. The other arguments are taken by value and live in the coroutine.
Task<std::string> request_text(const ProviderApi& api, std::string key, std::string model, std::string body,
                               std::chrono::milliseconds timeout, std::string provider) {
  Call call{.url = api.url(model),
            .headers = api.headers(key),
            .body = std::move(body),
            .timeout = timeout,
            .provider = provider};
  SortedJson reply = co_await post(std::move(call));
  co_return reply_text(api.answer(reply), provider);
}

}  // namespace quenza::provider_call
