/*
 * Builds the JSON chat request of each provider and sends it as one prompt to one model. Each chat
 * function makes its body with the matching provider_bodies function, then passes it to
 * chat_request() with the ProviderApi row that knows the address, the headers and the place of the
 * answer. Status checks, parsing and error texts are left to provider_call::request_text().
 */
#include "providers/providers.hpp"

#include <chrono>

#include "providers/provider_call.hpp"
#include "net/http_client.hpp"
#include "util/json.hpp"

namespace quenza {

namespace {

constexpr std::chrono::seconds kChatTimeout{120};

// Reasoning models of the o-series (o1, o3-mini, o4-mini, ...) refuse
// `temperature` and `max_tokens` on chat completions.
bool is_reasoning_model(std::string_view model) {
  // A digit must follow the 'o': "o3-mini" matches, while "gpt-4o" fails on its first letter and a
  // bare "o" on its length.
  return model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
}

SortedJson user_message(std::string_view prompt) {
  return SortedJson{{"content", prompt}, {"role", "user"}};
}

}  // namespace

namespace provider_bodies {

// The output limit goes under exactly one of two names, chosen by the model, and temperature is
// sent only beside `max_tokens`.
std::string openai_chat(std::string_view model, std::string_view prompt, std::uint32_t max_output_tokens) {
  SortedJson body{{"messages", SortedJson::array({user_message(prompt)})}, {"model", model}};
  if (is_reasoning_model(model)) {
    body["max_completion_tokens"] = max_output_tokens;
  } else {
    body["max_tokens"] = max_output_tokens;
    body["temperature"] = 0.7;
  }
  return dump_json(body);
}

// Here `max_tokens` has one name for every model, as the Messages API requires it.
std::string anthropic_chat(std::string_view model, std::string_view prompt, std::uint32_t max_output_tokens) {
  SortedJson body{{"max_tokens", max_output_tokens},
                  {"messages", SortedJson::array({user_message(prompt)})},
                  {"model", model}};
  return dump_json(body);
}

// Takes no model, because Google's goes into the address. SortedJson::array() spells out the
// one-element lists, which plain braces would leave to the library's guess between array and
// object.
std::string google_chat(std::string_view prompt, std::uint32_t max_output_tokens) {
  SortedJson part{{"text", prompt}};
  SortedJson content{{"parts", SortedJson::array({part})}};
  SortedJson body{{"contents", SortedJson::array({content})},
                  {"generationConfig", SortedJson{{"maxOutputTokens", max_output_tokens}}}};
  return dump_json(body);
}

}  // namespace provider_bodies

namespace {

Task<std::string> chat_request(const provider_call::ProviderApi& api, std::string key, std::string model,
                               std::string body, const char* provider_name) {
  // The name becomes a local string first, so that no string temporary is created inside the
  // co_await expression.
  std::string provider = provider_name;
  co_return co_await provider_call::request_text(api, std::move(key), std::move(model), std::move(body),
                                                 kChatTimeout, std::move(provider));
}

}  // namespace

Task<std::string> chat_openai(std::string key, std::string model, std::string prompt,
                              std::uint32_t max_output_tokens) {
  // The body must be built before the next statement, which moves `model` away; the builder only
  // views it.
  std::string body = provider_bodies::openai_chat(model, prompt, max_output_tokens);
  co_return co_await chat_request(provider_call::kOpenAiChat, std::move(key), std::move(model), std::move(body),
                                  "OpenAI");
}

Task<std::string> chat_anthropic(std::string key, std::string model, std::string prompt,
                                 std::uint32_t max_output_tokens) {
  std::string body = provider_bodies::anthropic_chat(model, prompt, max_output_tokens);
  co_return co_await chat_request(provider_call::kAnthropicMessages, std::move(key), std::move(model),
                                  std::move(body), "Anthropic");
}

Task<std::string> chat_google(std::string key, std::string model, std::string prompt,
                              std::uint32_t max_output_tokens) {
  std::string body = provider_bodies::google_chat(prompt, max_output_tokens);
  co_return co_await chat_request(provider_call::kGoogleGenerate, std::move(key), std::move(model),
                                  std::move(body), "Google");
}

}  // namespace quenza
