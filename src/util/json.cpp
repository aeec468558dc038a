#include "util/json.hpp"

#include <memory>
#include <vector>

namespace quenza {

namespace {

// Builds the DOM itself, so it sees every key as it comes. Containers on the
// stack are never moved while they are filled: a parent gets its next member
// only after the child is closed.
class MarkingBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit MarkingBuilder(std::size_t from_depth) : m_from_depth(from_depth) {}

  Json take() { return std::move(m_root); }

  bool null() override { return add(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return add(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return add(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)) != nullptr; }
  bool string(string_t& v) override { return add(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) override { return add(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) override {
    m_stack.push_back(add(Json::object()));
    return true;
  }
  bool end_object() override {
    m_stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    m_stack.push_back(add(Json::array()));
    return true;
  }
  bool end_array() override {
    m_stack.pop_back();
    return true;
  }

  bool key(string_t& k) override {
    Json& object = *m_stack.back();
    m_key_twice = m_stack.size() >= m_from_depth && object.contains(k);
    if (m_key_twice) object[k] = Json::binary({});
    m_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  Json* add(Json v) {
    if (m_stack.empty()) {
      m_root = std::move(v);
      return &m_root;
    }
    Json& top = *m_stack.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    if (m_key_twice) {
      // The repeated value is read and dropped; the key keeps its marker.
      m_dropped.push_back(std::make_unique<Json>(std::move(v)));
      return m_dropped.back().get();
    }
    Json& slot = top[m_key];
    slot = std::move(v);
    return &slot;
  }

  std::size_t m_from_depth;
  Json m_root;
  std::vector<Json*> m_stack;
  std::string m_key;
  bool m_key_twice = false;
  std::vector<std::unique_ptr<Json>> m_dropped;
};

}  // namespace

Json parse_json_marking_duplicates(std::string_view text, std::size_t from_depth) {
  MarkingBuilder builder(from_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) return Json(Json::value_t::discarded);
  return builder.take();
}

}  // namespace quenza
