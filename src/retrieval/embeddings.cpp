#include "retrieval/embeddings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "net/http_client.hpp"
#include "providers/models.hpp"
#include "providers/provider_call.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "workspace/settings.hpp"

namespace quenza {

namespace {

constexpr const char* kEmbeddingModel = "text-embedding-3-small";
// Long enough for a batch of 16 chunks on a slow line, short enough that a
// stalled connection cannot hold a rebuild or a chat turn for ever.
constexpr std::chrono::seconds kEmbeddingsTimeout{60};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number at the start of `s`, or 0 when there is none.
std::size_t json_number_length(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return 0;
  if (s[i] == '0') {
    ++i;
  } else if (is_digit(s[i])) {
    while (i < s.size() && is_digit(s[i])) ++i;
  } else {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return i;
}

}  // namespace

Task<std::optional<std::string>> openai_key(App& app) {
  // Only the settings are read: the provider context would give the same
  // key, but it also repairs the search path through the login shell and
  // probes the local runners, which every indexing run and question would
  // then pay for.
  // Unreadable settings: no key, and the text is indexed without vectors.
  auto reading = read_provider_key(app, setting_key::openai_api_key);
  std::optional<std::optional<std::string>> key = co_await best_effort("Reading the embeddings key", std::move(reading));
  co_return key ? std::move(*key) : std::nullopt;
}

Task<std::vector<Embedding>> embed_texts(std::string api_key, std::vector<std::string> texts) {
  if (texts.empty()) co_return std::vector<Embedding>{};
  SortedJson body = SortedJson::object();
  body["input"] = std::move(texts);
  body["model"] = kEmbeddingModel;

  net::HttpRequest request;
  request.method = "POST";
  request.url = provider_call::openai_url("/v1/embeddings");
  request.headers = provider_call::openai_headers(api_key);
  request.headers.push_back(net::HttpHeader{"Content-Type", "application/json"});
  request.body = dump_json(body);
  request.timeout = kEmbeddingsTimeout;
  net::HttpResponse response = co_await net::send(std::move(request), net::BodyFailure::Empty);

  if (!response.is_success())
    throw Error("OpenAI embeddings failed (" + net::status_text(response.status) + "): " + response.body);
  SortedJson reply = SortedJson::parse(response.body, nullptr, false);
  if (reply.is_discarded()) throw net::HttpError::decode();
  const SortedJson* data = provider_call::member(&reply, "data");
  if (!data || !data->is_array()) co_return std::vector<Embedding>{};

  std::vector<std::pair<std::uint64_t, Embedding>> indexed;
  indexed.reserve(data->size());
  for (const SortedJson& item : *data) {
    const SortedJson* index = provider_call::member(&item, "index");
    std::uint64_t position = 0;
    if (index && index->is_number_unsigned()) position = index->get<std::uint64_t>();
    Embedding vector;
    const SortedJson* values = provider_call::member(&item, "embedding");
    if (values && values->is_array()) {
      vector.reserve(values->size());
      for (const SortedJson& v : *values)
        if (v.is_number()) vector.push_back(static_cast<float>(v.get<double>()));
    }
    indexed.emplace_back(position, std::move(vector));
  }
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Embedding> out;
  out.reserve(indexed.size());
  for (auto& [position, vector] : indexed) out.push_back(std::move(vector));
  co_return out;
}

std::string embedding_json(const Embedding& vector) {
  std::string out = "[";
  out.reserve(vector.size() * 12 + 2);
  char buffer[32];
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out.push_back(',');
    float value = vector[i];
    if (!std::isfinite(value)) {
      out += "null";
      continue;
    }
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view number(buffer, static_cast<std::size_t>(end - buffer));
    auto e = number.find('e');
    if (e == std::string_view::npos) {
      out += number;
      if (number.find('.') == std::string_view::npos) out += ".0";
      continue;
    }
    // "1e-07" → "1e-7", "1e+20" → "1e20".
    out += number.substr(0, e + 1);
    std::string_view exponent = number.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      if (exponent[0] == '-') out.push_back('-');
      exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.remove_prefix(1);
    out += exponent;
  }
  out.push_back(']');
  return out;
}

std::optional<Embedding> parse_embedding_json(std::string_view text) {
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() && is_ws(text[i])) ++i;
  };
  skip_ws();
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  Embedding out;
  skip_ws();
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      skip_ws();
      std::size_t length = json_number_length(text.substr(i));
      if (length == 0) return std::nullopt;
      double value = 0;
      auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + i + length, value);
      // A value past the float range would turn into infinity, and its
      // similarity into NaN, which has no place in a score order.
      if (ec != std::errc() || !std::isfinite(static_cast<float>(value))) return std::nullopt;
      out.push_back(static_cast<float>(value));
      i += length;
      skip_ws();
      if (i >= text.size()) return std::nullopt;
      if (text[i] == ',') {
        ++i;
        continue;
      }
      if (text[i] != ']') return std::nullopt;
      ++i;
      break;
    }
  }
  skip_ws();
  if (i != text.size()) return std::nullopt;
  return out;
}

}  // namespace quenza
