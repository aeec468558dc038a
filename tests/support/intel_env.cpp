/*
 * Prepares an app environment whose embedding requests go to a local fake server, with two
 * projects, a signed-in organisation and a log of emitted events. The server must exist before its
 * address is put in the variable, and the endpoints are reloaded after that.
 */
#include "support/intel_env.hpp"

#include "net/endpoints.hpp"
#include "shell/app.hpp"
#include "support/temp_env.hpp"
#include "util/test_seams.hpp"

namespace quenza::testing {

IntelEnv::IntelEnv() : m_server(std::make_unique<FakeHttpServer>()) {
  setenv("QUENZA_OPENAI_BASE_URL", m_server->base_url().c_str(), 1);
  net::reload_endpoints_for_tests();
  answer_embedding({1.0f, 0.0f});
  add_project("p1");
  add_project("p2");
  app().set_emitter([this](const std::string& event, const Json& payload) {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(event, payload);
  });
  sign_in();
}

IntelEnv::~IntelEnv() {
  // The server member outlives this body, so the endpoints leave its address before it stops.
  unsetenv("QUENZA_OPENAI_BASE_URL");
  net::reload_endpoints_for_tests();
}

void IntelEnv::sign_in(const std::string& org) { set_org(ActiveOrg{org, "it", "u1", "owner"}); }

void IntelEnv::answer_embedding(std::vector<float> vector) {
  // Answers one vector at index 0 whatever the request holds; the lambda keeps its own copy.
  m_server->on("POST", "/v1/embeddings", [vector](const RecordedRequest&) {
    SortedJson data = SortedJson::array();
    data.push_back({{"index", 0}, {"embedding", vector}});
    return FakeAnswer{.body = SortedJson{{"data", data}}.dump()};
  });
}

std::vector<std::pair<std::string, Json>> IntelEnv::events() {
  std::lock_guard lock(m_mutex);
  return m_events;
}

KnowledgeContext IntelEnv::topic(const std::string& name, const std::string& summary,
                                 std::optional<Embedding> centroid) {
  DbPool p = pool();
  // Files the topic under "o1" even after sign_in() with another organisation.
  return run_sync(create_context(p, "o1", name, summary, centroid));
}

void IntelEnv::memory_file(const std::string& name, const std::string& content) {
  write_file(default_memory_dir("p1") / name, content);
}

}  // namespace quenza::testing
